// The life of a publisher, subscriber or service: taking its session,
// declaring and registering it, undoing a construction that failed, and
// shutting it down.
#pragma once

#include <string>

#include "api/guards.hpp"
#include "api/shutdown_gate.hpp"
#include "api/zenoh_calls.hpp"
#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/log.hpp"

namespace tessmir::api {

// Sets the fields `session` and `managed_session` of a communication object:
// the session it was given (node mode), else the shared one, obtained with
// `config` through `get_session()`, the module's get_session as found at
// call time (standalone mode: the object registers itself). True when
// standalone.
template <typename GetSession>
inline bool take_session(nb::handle self, nb::handle session, nb::handle config,
                         GetSession &&get_session, nb::handle session_field,
                         nb::handle managed_field) {
    const bool standalone = session.is_none();
    rt::set(self, session_field, standalone ? get_session()(config) : nb::borrow(session));
    rt::set(self, managed_field, nb::bool_(standalone));
    return standalone;
}

// A shutdown error that only says the Zenoh entity is already gone; a
// repeated shutdown stays silent about it.
inline bool says_undeclared(nb::handle exc) {
    std::string text = rt::error_text(exc);
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text.find("undeclared") != std::string::npos;
}

// The warning of a failed shutdown step, as `warning_prefix` + its text; an
// error that only says the entity is already undeclared is silent.
inline void warn_unless_undeclared(const rt::ModuleLogger &log, const char *warning_prefix,
                                   nb::handle error) {
    if (!says_undeclared(error))
        log.warning(warning_prefix + rt::error_text(error));
}

// The value of the field `gate` of `self` (its shutdown gate), or an empty
// object when there is none or it cannot be read: the shutdown then goes on
// without it, and reports what fails in its own steps.
inline nb::object gate_field(nb::handle self, nb::handle gate) {
    if (!gate.is_valid())
        return nb::object();
    nb::object value;
    rt::ExitSafeObject error = catch_ordinary([&] { value = rt::find(self, gate); });
    return value;
}

// shutdown() of a publisher, subscriber or service: a standalone object first
// removes its own registry entry (`unregister` of `session_manager()`, with
// the attribute `name`), then the Zenoh entity is undeclared (see
// undeclare_entity). Never raises an ordinary error: one is logged (see
// warn_unless_undeclared). An object with a shutdown gate (the field `gate`)
// closes it first, and its shutdowns take turns (see api/shutdown_gate.hpp).
template <typename SessionManager, typename Undeclare>
inline void shut_down(nb::handle self, nb::handle gate, nb::handle managed_session,
                      SessionManager &&session_manager, const char *unregister, nb::handle name,
                      nb::handle entity, Undeclare &&undeclare, const rt::ModuleLogger &log,
                      const char *warning_prefix) {
    rt::ExitSafeObject error;
    {
        ShutdownScope scope(gate_field(self, gate));
        if (!scope.runs_steps())
            return;
        error = catch_ordinary([&] {
            if (rt::truthy(rt::get(self, managed_session)))
                session_manager().attr(unregister)(rt::get(self, name));
            undeclare_entity(self, entity, undeclare);
        });
    }
    // Logged after the turn: a log sink is user code, and another shutdown
    // of this object may be waiting for the turn.
    if (error.is_valid())
        warn_unless_undeclared(log, warning_prefix, error);
}

// What a construction that failed after obtaining its session leaves behind
// is removed before the error goes on: the Zenoh entity, if it was declared,
// is undeclared, and a standalone object's topic is unregistered. Waiting for
// destruction is not enough: a subscriber or service hands Zenoh its own bound
// handler, and that cycle through Zenoh's object is never collected, so a
// half-made object would stay declared, and keep receiving, until the session
// closes. The entity goes first, so that a broken registry cannot keep it
// declared; each step is guarded like shutdown's and logs like it.
template <typename SessionManager, typename Undeclare>
inline void undo_construction(nb::handle self, nb::handle managed_session,
                              SessionManager &&session_manager, const char *unregister,
                              nb::handle name, nb::handle entity, Undeclare &&undeclare,
                              const rt::ModuleLogger &log, const char *warning_prefix) {
    auto warn = [&](nb::handle error) { warn_unless_undeclared(log, warning_prefix, error); };
    guarded([&] { undeclare_entity(self, entity, undeclare); }, warn);
    guarded(
        [&] {
            if (rt::truthy(rt::get(self, managed_session)))
                session_manager().attr(unregister)(rt::get(self, name));
        },
        warn);
}

// The guarded last step of constructing a publisher, subscriber or service:
// `declare()` gives the Zenoh entity, stored in the attribute `entity`; a
// standalone object then registers itself (`register_with` of
// `session_manager()`, under `name`). An ordinary error is logged as
// `failure_prefix` + the quoted name + its text, `undo()` removes what was
// done, and the error goes on unchanged.
template <typename SessionManager, typename Declare, typename Undo>
inline void declare_and_register(nb::handle self, nb::handle entity, nb::handle managed_session,
                                 SessionManager &&session_manager, const char *register_with,
                                 nb::handle name, Declare &&declare, Undo &&undo,
                                 const rt::ModuleLogger &log, const char *failure_prefix) {
    rt::ExitSafeObject error = catch_ordinary([&] {
        rt::set(self, entity, declare());
        if (rt::truthy(rt::get(self, managed_session)))
            session_manager().attr(register_with)(name, self);
    });
    if (error.is_valid()) {
        log.error(failure_prefix + rt::quoted(name) + ": " + rt::error_text(error));
        undo();
        reraise(std::move(error));
    }
}

}  // namespace tessmir::api

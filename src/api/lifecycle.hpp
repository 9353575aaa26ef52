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
#include "runtime/module_globals.hpp"

namespace tessmir::api {

// One class of communication object (publisher, subscriber, service) as its
// life sees it: the fields it keeps, the session manager's registry it
// joins, how its Zenoh entity is undeclared, and its texts. Each class has
// one, filled in when its module loads.
struct ObjectDescription {
    const rt::ModuleLogger *log;
    const rt::ModuleGlobals *globals;    // where get_session and get_session_manager are
                                         // looked up, at call time
    nb::handle name;                     // the field of its topic or service name
    nb::handle session;                  // the field of the session it uses
    nb::handle managed_session;          // the field that says it is standalone
    nb::handle entity;                   // the field of its Zenoh entity
    nb::handle gate;                     // the field of its shutdown gate, or none
    const char *register_with;           // the session manager's method that registers it,
    const char *unregister;              // and the one that takes it out again
    void (*undeclare)(nb::handle self);  // undeclares its Zenoh entity
    const char *failure_prefix;  // a failed construction's error line, before the quoted name
    const char *warning_prefix;  // a failed shutdown step's warning, before the error's text
};

inline nb::object session_manager_of(const ObjectDescription &object) {
    return (*object.globals)["get_session_manager"]();
}

// Sets the object's session fields: the session it was given (node mode),
// else the shared one, obtained with `config` through the module's
// get_session as found at call time (standalone mode: the object registers
// itself). True when standalone.
inline bool take_session(const ObjectDescription &object, nb::handle self, nb::handle session,
                         nb::handle config) {
    const bool standalone = session.is_none();
    rt::set(self, object.session,
            standalone ? (*object.globals)["get_session"](config) : nb::borrow(session));
    rt::set(self, object.managed_session, nb::bool_(standalone));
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

// The warning of a failed shutdown step; an error that only says the entity
// is already undeclared is silent.
inline void warn_unless_undeclared(const ObjectDescription &object, nb::handle error) {
    if (!says_undeclared(error))
        object.log->warning(object.warning_prefix + rt::error_text(error));
}

// The object's entity undeclared when it was declared (see undeclare_entity).
inline void undeclare_declared(const ObjectDescription &object, nb::handle self) {
    undeclare_entity(self, object.entity, [&] { object.undeclare(self); });
}

// A standalone object's registry entry taken out. An object whose
// construction failed before it took a session (its arguments refused, the
// session not to be had) has none, and nothing else to release: its
// destruction says nothing beside the error its caller already got.
inline void unregister_standalone(const ObjectDescription &object, nb::handle self) {
    nb::object standalone = rt::find(self, object.managed_session);
    if (standalone.is_valid() && rt::truthy(standalone))
        session_manager_of(object).attr(object.unregister)(rt::get(self, object.name));
}

// The value of the object's shutdown gate field, or an empty object when it
// has none or it cannot be read: the shutdown then goes on without it, and
// reports what fails in its own steps.
inline nb::object gate_field(const ObjectDescription &object, nb::handle self) {
    if (!object.gate.is_valid())
        return nb::object();
    nb::object value;
    rt::ExitSafeObject error = catch_ordinary([&] { value = rt::find(self, object.gate); });
    return value;
}

// shutdown() of a publisher, subscriber or service: a standalone object first
// removes its own registry entry, then the Zenoh entity is undeclared (see
// undeclare_entity). Never raises an ordinary error: one is logged (see
// warn_unless_undeclared). An object with a shutdown gate closes it first,
// and its shutdowns take turns (see api/shutdown_gate.hpp).
inline void shut_down(const ObjectDescription &object, nb::handle self) {
    rt::ExitSafeObject error;
    {
        ShutdownScope scope(gate_field(object, self));
        if (!scope.runs_steps())
            return;
        error = catch_ordinary([&] {
            unregister_standalone(object, self);
            undeclare_declared(object, self);
        });
    }
    // Logged after the turn: a log sink is user code, and another shutdown
    // of this object may be waiting for the turn.
    if (error.is_valid())
        warn_unless_undeclared(object, error);
}

// What a construction that failed after obtaining its session leaves behind
// is removed before the error goes on: the Zenoh entity, if it was declared,
// is undeclared, and a standalone object's topic is unregistered. Waiting for
// destruction is not enough: a subscriber or service hands Zenoh its own bound
// handler, and that cycle through Zenoh's object is never collected, so a
// half-made object would stay declared, and keep receiving, until the session
// closes. The entity goes first, so that a broken registry cannot keep it
// declared; each step is guarded like shutdown's and logs like it.
inline void undo_construction(const ObjectDescription &object, nb::handle self) {
    auto warn = [&](nb::handle error) { warn_unless_undeclared(object, error); };
    guarded([&] { undeclare_declared(object, self); }, warn);
    guarded([&] { unregister_standalone(object, self); }, warn);
}

// The guarded last step of constructing a publisher, subscriber or service:
// `declare()` gives the Zenoh entity, kept in its field; a standalone object
// then registers itself under `name`. An ordinary error is logged as the
// failure line with the quoted name and its text, what was done is undone
// (see undo_construction), and the error goes on unchanged.
template <typename Declare>
inline void declare_and_register(const ObjectDescription &object, nb::handle self, nb::handle name,
                                 Declare &&declare) {
    rt::ExitSafeObject error = catch_ordinary([&] {
        rt::set(self, object.entity, declare());
        if (rt::truthy(rt::get(self, object.managed_session)))
            session_manager_of(object).attr(object.register_with)(name, self);
    });
    if (error.is_valid()) {
        object.log->error(object.failure_prefix + rt::quoted(name) + ": " + rt::error_text(error));
        undo_construction(object, self);
        reraise(std::move(error));
    }
}

}  // namespace tessmir::api

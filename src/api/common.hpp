// Small helpers shared by the communication objects (publisher, subscriber,
// service): clocks and statistics, the codec fast paths, error handling, the
// shutdown contract and the class plumbing.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>

#include "api/shutdown_gate.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"
#include "serialization/base.hpp"

namespace tessmir::api {

// time.time_ns(): wall-clock nanoseconds since the epoch.
inline nb::object wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return rt::checked(PyLong_FromLongLong(ns));
}

// time.time(): wall-clock seconds since the epoch.
inline double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One more event (a publication, a request, a call) in an object's
// statistics: under its lock, `count` goes up by one and `time_ns` takes the
// wall clock. The fields are read directly (see rt::Fields), afresh when
// taking the lock let other threads run. With a shutdown gate, an event that
// comes once shutdown has begun is not counted, and counting is a pass
// through the gate where it runs no code of the object's own (see
// HandlerPass); false when it was not counted. The values the fields held
// before are released after the lock.
inline bool count_event(rt::FieldLayout &layout, nb::handle self, nb::handle lock, nb::handle count,
                        nb::handle time_ns, ShutdownGate *gate = nullptr) {
    rt::Fields fields(layout, self);
    nb::object previous_count, previous_time;
    rt::PyLockGuard guard(fields.get(lock));
    if (guard.waited())
        fields = rt::Fields(layout, self);
    if (shutdown_begun(gate))
        return false;
    previous_count = fields.get(count);
    previous_time = fields.get(time_ns);
    nb::object now = wall_clock_ns();
    if (fields.direct() && PyLong_CheckExact(previous_count.ptr())) {
        nb::object next = rt::checked(PyNumber_Add(previous_count.ptr(), nb::int_(1).ptr()));
        HandlerPass pass(gate);
        if (!pass)
            return false;
        fields.set(count, next);
        fields.set(time_ns, now);
        return true;
    }
    // Counted through the object's own code, which may wait for shutdown's
    // caller: no pass for shutdown to wait for.
    fields.increment(count);
    fields.set(time_ns, now);
    return true;
}

// A codec argument as the object keeps it: UNSET selects the automatic codec
// `automatic`, looked up in the module's namespace at call time; anything
// else (None included) is kept as given.
inline nb::object codec_or_auto(nb::handle given, const rt::ModuleGlobals &globals,
                                const char *automatic) {
    return given.is(core::unset()) ? globals[automatic] : nb::borrow(given);
}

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

// codec(value). The automatic codec's own functions run natively, without a
// Python call; any other codec (a substitute, a user's) is called. Either
// may run Python code, so a thread unwound there at exit parks (see
// rt::park_if_unwound).
inline nb::object encode_with(nb::handle serializer, nb::handle value) {
    if (serializer.is(serialization::serialize_auto_function())) {
        nb::handle no_hint = Py_None;
        return rt::park_if_unwound([&] { return serialization::serialize_auto(value, no_hint); });
    }
    return rt::call_parking(serializer, value);
}

inline nb::object decode_with(nb::handle deserializer, nb::handle data) {
    if (deserializer.is(serialization::deserialize_auto_function()))
        return rt::park_if_unwound([&] { return serialization::deserialize_auto(data); });
    return rt::call_parking(deserializer, data);
}

// ---- Zenoh calls ---------------------------------------------------------------

// The error text Zenoh gives a put on an undeclared publisher: a put
// refused at exit fails as a put after shutdown does.
inline constexpr const char *kUndeclaredPublisher = "Undeclared publisher";

// operation(), a call into Zenoh, once the exit gate admits it; a refused one
// raises Zenoh's error `refusal`.
template <typename Operation>
inline decltype(auto) zenoh_call(Operation &&operation, const char *refusal = rt::kSessionClosed) {
    rt::ZenohCall admitted;
    if (!admitted)
        rt::refuse_zenoh_call(refusal);
    return std::forward<Operation>(operation)();
}

// declare(), the declaration of a subscriber or queryable with a callback,
// through the exit gate. Declared from a daemon thread, the entity gets a
// daemon callback thread, which is kept for the clean-up at exit to wait for
// (see rt::keep_callback_thread): the threads started meanwhile that Zenoh's
// binding started for its callbacks (named after its closures), also when
// the declaration fails (it may fail after the thread started, as the
// session closes). The admission lasts until they are kept, so that the
// clean-up sees them.
template <typename Declare>
inline nb::object declare_with_callback(Declare &&declare) {
    static nb::handle current_thread = rt::cached_attr("threading", "current_thread");
    static nb::handle enumerate = rt::cached_attr("threading", "enumerate");
    static nb::handle daemon = rt::intern("daemon");
    static nb::handle name = rt::intern("name");
    rt::ZenohCall admitted;
    if (!admitted)
        rt::refuse_zenoh_call(rt::kSessionClosed);
    if (!rt::truthy(rt::get(rt::call(current_thread), daemon)))
        return std::forward<Declare>(declare)();
    nb::set before(rt::call(enumerate));
    auto keep_new_callback_threads = [&] {
        for (nb::handle thread : rt::call(enumerate)) {
            if (before.contains(thread) || !rt::truthy(rt::get(thread, daemon)))
                continue;
            nb::object thread_name = rt::get(thread, name);
            if (nb::borrow<nb::str>(thread_name).attr("endswith")("(pyo3-closure)").is(Py_True))
                rt::keep_callback_thread(thread);
        }
    };
    nb::object declared;
    try {
        declared = std::forward<Declare>(declare)();
    } catch (nb::python_error &) {
        keep_new_callback_threads();
        throw;
    }
    keep_new_callback_threads();
    return declared;
}

// Runs `body` and returns the ordinary error (the Exception family) it
// raised, as the exception object, or an empty object when it succeeded;
// KeyboardInterrupt, SystemExit and the like pass through untouched.
//
// The caught nb::python_error is emptied before anything else runs: one that
// is still alive while Python code runs would, if a daemon thread is unwound
// at exit (runtime/exit_parking.hpp), try to take the GIL in its destructor and
// abort the process. For the same reason the exception object comes back in
// an rt::ExitSafeObject: callers log it while holding its only reference.
template <typename Body>
inline rt::ExitSafeObject catch_ordinary(Body &&body) {
    try {
        body();
        return rt::ExitSafeObject();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e))
            throw;
        e.restore();
        return rt::ExitSafeObject(nb::steal(PyErr_GetRaisedException()));
    }
}

// As catch_ordinary, but for every exception, KeyboardInterrupt and
// SystemExit included: for clean-up that must run on every path before the
// exception goes on.
template <typename Body>
inline rt::ExitSafeObject catch_any(Body &&body) {
    try {
        body();
        return rt::ExitSafeObject();
    } catch (nb::python_error &e) {
        e.restore();
        return rt::ExitSafeObject(nb::steal(PyErr_GetRaisedException()));
    }
}

// Raises `exc` again, traceback and all.
[[noreturn]] inline void reraise(nb::object exc) {
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

// Runs `body`; an ordinary error it raises goes to `on_error` (as the
// exception object) and is swallowed.
template <typename Body, typename OnError>
inline void guarded(Body &&body, OnError &&on_error) {
    rt::ExitSafeObject error = catch_ordinary(std::forward<Body>(body));
    if (error.is_valid())
        on_error(error);
}

// What every communication module imports into its namespace, in the order
// it imports them: the standard facilities, Zenoh, the logger, the core's
// session functions and records, and the serialization package.
inline void bind_module_imports(nb::module_ &m, rt::ModuleLogger &log,
                                std::initializer_list<const char *> typing_names) {
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : typing_names)
        m.attr(name) = typing.attr(name);
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("zenoh") = nb::module_::import_("zenoh");
    log.bind(m);
    m.attr("get_session") = rt::from_import("tessmir.core.session", "get_session");
    m.attr("get_session_manager") = rt::from_import("tessmir.core.session", "get_session_manager");
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    m.attr("UNSET") = rt::from_import("tessmir.core.constants", "UNSET");
    rt::import("tessmir.serialization");
}

// The communication classes under their own names, for the modules that
// make their objects by looking the class up at call time.
inline void bind_api_classes(nb::module_ &m) {
    m.attr("Publisher") = rt::from_import("tessmir.api.publisher", "Publisher");
    m.attr("Subscriber") = rt::from_import("tessmir.api.subscriber", "Subscriber");
    m.attr("Service") = rt::from_import("tessmir.api.service", "Service");
    m.attr("ServiceClient") = rt::from_import("tessmir.api.service", "ServiceClient");
}

// The warning of a failed shutdown step, as `warning_prefix` + its text; an
// error that only says the entity is already undeclared is silent.
inline void warn_unless_undeclared(const rt::ModuleLogger &log, const char *warning_prefix,
                                   nb::handle error) {
    if (!says_undeclared(error))
        log.warning(warning_prefix + rt::error_text(error));
}

// undeclare(), when the Zenoh entity (the attribute `entity`) was declared,
// through the exit gate. An undeclaration refused at exit is skipped: closing
// the session there undeclares the entity. The entity is then kept for the
// rest of the process, since dropping a declared Zenoh entity undeclares it
// inside Zenoh, where this thread may meet finalization.
template <typename Undeclare>
inline void undeclare_entity(nb::handle self, nb::handle entity, Undeclare &&undeclare) {
    if (!rt::has(self, entity))
        return;
    rt::ZenohCall admitted;
    if (admitted)
        undeclare();
    else
        rt::keep_for_process(rt::get(self, entity));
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

// A read-only property returning the attribute `field`.
inline void add_property(rt::ClassBuilder &cls, const char *name, nb::handle field,
                         const char *doc) {
    static nb::handle property =
        rt::keep_for_process(nb::module_::import_("builtins").attr("property"));
    nb::object field_name = nb::borrow(field);
    nb::object getter = cls.function(
        name, [field_name](nb::handle self) { return rt::get(self, field_name); }, nb::arg("self"));
    cls.attr(name, property(getter, nb::none(), nb::none(), doc));
}

// with-statement support: leaving the block calls self.shutdown() (and lets
// an exception of the block go on).
inline void add_enter_exit(rt::ClassBuilder &cls) {
    static nb::handle shutdown = rt::intern("shutdown");
    cls.def(
        "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> Self"), nb::arg("self"), "Context manager entry.");
    cls.def(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { rt::get(self, shutdown)(); },
        nb::sig("def __exit__(self, exc_type: type[BaseException] | None, "
                "exc_val: BaseException | None, exc_tb: TracebackType | None) -> None"),
        nb::arg("self"), nb::arg("exc_type").none(), nb::arg("exc_val").none(),
        nb::arg("exc_tb").none(), "Context manager exit.");
}

// with-statement support and destruction: both end in self.shutdown().
inline void add_context_manager(rt::ClassBuilder &cls) {
    static nb::handle shutdown = rt::intern("shutdown");
    add_enter_exit(cls);
    cls.def(
        "__del__", [](nb::handle self) { rt::get(self, shutdown)(); },
        nb::sig("def __del__(self) -> None"), nb::arg("self"), "Cleanup on deletion.");
}

}  // namespace tessmir::api

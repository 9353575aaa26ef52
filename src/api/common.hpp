// Small helpers shared by the communication objects (publisher, subscriber,
// service): interned attribute names for the hot paths, clocks, truth tests
// and the shutdown error filter.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "runtime/runtime.hpp"
#include "serialization/base.hpp"

namespace tessmir::api {

namespace nb = nanobind;

// An interned attribute name, made once and kept for the process. Hot paths
// (every publication, sample and query) look attributes up through these
// instead of rebuilding a str from a C string each time.
inline nb::handle intern(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s)
        throw nb::python_error();
    return rt::keep(nb::steal(s));
}

// getattr(obj, name)
inline nb::object get(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// setattr(obj, name, value)
inline void set(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// hasattr(obj, name): true or false; other errors than AttributeError raise.
inline bool has(nb::handle obj, nb::handle name) {
    PyObject *r = nullptr;
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r);
    if (found < 0)
        throw nb::python_error();
    Py_XDECREF(r);
    return found == 1;
}

using rt::truthy;

// a < b, a > b, a == b with the interpreter's comparison rules.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// time.time_ns(): wall-clock nanoseconds since the epoch.
inline nb::object wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return nb::steal(PyLong_FromLongLong(ns));
}

// time.time(): wall-clock seconds since the epoch.
inline double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// obj.<name> += 1
inline void increment(nb::handle obj, nb::handle name) {
    nb::object count = get(obj, name);
    PyObject *next = PyNumber_Add(count.ptr(), nb::int_(1).ptr());
    if (!next)
        throw nb::python_error();
    set(obj, name, nb::steal(next));
}

// str(exception) for a log line; never raises.
inline std::string exception_text(nb::handle exc) {
    try {
        return rt::text(exc);
    } catch (nb::python_error &) {
        return "<exception str() failed>";
    }
}

// A shutdown error that only says the Zenoh entity is already gone; a
// repeated shutdown stays silent about it.
inline bool says_undeclared(nb::handle exc) {
    std::string text = exception_text(exc);
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text.find("undeclared") != std::string::npos;
}

// "'" + str(name) + "'"
inline std::string quoted(nb::handle name) { return "'" + rt::text(name) + "'"; }

// codec(value). The automatic codec's own functions run natively, without a
// Python call; any other codec (a substitute, a user's) is called.
inline nb::object encode_with(nb::handle serializer, nb::handle value) {
    if (serializer.is(serialization::serialize_auto_function()))
        return serialization::serialize_auto(value, nb::none());
    return nb::borrow(serializer)(value);
}

inline nb::object decode_with(nb::handle deserializer, nb::handle data) {
    if (deserializer.is(serialization::deserialize_auto_function()))
        return serialization::deserialize_auto(data);
    return nb::borrow(deserializer)(data);
}

// Runs `body` and returns the ordinary error (the Exception family) it
// raised, as the exception object, or an empty object when it succeeded;
// KeyboardInterrupt, SystemExit and the like pass through untouched.
//
// The caught nb::python_error is emptied before anything else runs: one that
// is still alive while Python code runs would, if a daemon thread is unwound
// at exit (runtime/threads.hpp), try to take the GIL in its destructor and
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

// shutdown() of a publisher, subscriber or service: a standalone object first
// removes its own registry entry (`unregister` of `session_manager()`, with
// the attribute `name`), then the Zenoh
// entity, if one was declared, is undeclared. Never raises an ordinary error:
// one that only says the entity is already undeclared is silent, any other is
// logged as `warning_prefix` + its text.
template <typename SessionManager, typename Undeclare>
inline void shut_down(nb::handle self, nb::handle managed_session, SessionManager &&session_manager,
                      const char *unregister, nb::handle name, nb::handle entity,
                      Undeclare &&undeclare, const rt::ModuleLogger &log,
                      const char *warning_prefix) {
    guarded(
        [&] {
            if (truthy(get(self, managed_session)))
                session_manager().attr(unregister)(get(self, name));
            if (has(self, entity))
                undeclare();
        },
        [&](nb::handle error) {
            if (!says_undeclared(error))
                log.warning(warning_prefix + exception_text(error));
        });
}

// A read-only property returning the attribute `field`.
inline void add_property(rt::ClassBuilder &cls, const char *name, nb::handle field,
                         const char *doc) {
    static nb::handle property = rt::keep(nb::module_::import_("builtins").attr("property"));
    nb::object field_name = nb::borrow(field);
    nb::object getter = cls.function(
        name, [field_name](nb::handle self) { return get(self, field_name); }, nb::arg("self"));
    cls.attr(name, property(getter, nb::none(), nb::none(), doc));
}

// with-statement support and destruction: both end in self.shutdown().
inline void add_context_manager(rt::ClassBuilder &cls) {
    static nb::handle shutdown = intern("shutdown");
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); }, nb::arg("self"),
            "Context manager entry.");
    cls.def(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { get(self, shutdown)(); },
        nb::arg("self"), nb::arg("exc_type").none(), nb::arg("exc_val").none(),
        nb::arg("exc_tb").none(), "Context manager exit.");
    cls.def("__del__", [](nb::handle self) { get(self, shutdown)(); }, nb::arg("self"),
            "Cleanup on deletion.");
}

}  // namespace tessmir::api

// Guarded sections: an ordinary error (the Exception family) is caught,
// logged by the caller and swallowed or raised again; KeyboardInterrupt,
// SystemExit and the like pass through untouched.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"

namespace tessmir::api {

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

using rt::reraise;

// Runs `body`; an ordinary error it raises goes to `on_error` (as the
// exception object) and is swallowed.
template <typename Body, typename OnError>
inline void guarded(Body &&body, OnError &&on_error) {
    rt::ExitSafeObject error = catch_ordinary(std::forward<Body>(body));
    if (error.is_valid())
        on_error(error);
}

}  // namespace tessmir::api

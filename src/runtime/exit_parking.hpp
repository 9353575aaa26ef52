// Daemon threads at interpreter exit: parked instead of ended.
//
// Python 3.13 ends a thread that wants the GIL back while the interpreter
// finalizes with pthread_exit, whose unwinding aborts the process when it
// meets a C++ destructor that needs the GIL or a catch-all that does not
// rethrow (nanobind's function dispatch). Where the library itself gives the
// GIL up and takes it back (sleeps, waits), such a thread is parked instead:
// it sleeps until the process ends, as Python 3.14 does with it. Where the
// interpreter retakes the GIL inside a call (the eval loop, a lock, I/O), the
// unwinding cannot be avoided; the guards below only keep it from aborting in
// the library's own destructors and dispatch.
#pragma once

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace tessmir::rt {

// True when this thread must not take the GIL again: the interpreter is
// finalizing and this is not the main thread. Callable without the GIL.
bool must_park();

// Sleeps until the process ends.
[[noreturn]] void park_forever();

// PyEval_RestoreThread(state), parking the thread if Python ends it there.
void retake_gil(PyThreadState *state) noexcept;

// Runs `body`, a call into Python code that may give the GIL up and take it
// back (user code, a codec, a lock, a log sink, starting a thread). If Python
// unwinds the thread there at exit, it parks at once: the unwinding never
// reaches the caller's frames, whose objects it would release without the
// GIL. Only the call belongs in `body`: its arguments and its result are held
// by the caller, since what `body` owns itself is released by the unwinding.
template <typename Body>
decltype(auto) park_if_unwound(Body &&body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        // The forced unwind (abi::__forced_unwind) carries no exception
        // object, so it cannot be caught by type without binding a reference
        // to nothing; std::current_exception() is empty for it, as for every
        // foreign exception, and Python's code raises no other kind.
        if (!std::current_exception())
            park_forever();  // never rethrown: the thread sleeps until the process ends
        throw;
    }
}

// callable(args...) through park_if_unwound. Calls with Python objects only
// (codecs, callbacks, handlers on the message path) go as one vectorcall.
template <typename... Args>
nb::object call_parking(nb::handle callable, Args &&...args) {
    if constexpr ((std::is_convertible_v<Args, nb::handle> && ...)) {
        PyObject *argv[] = {nb::handle(args).ptr()..., nullptr};
        return checked(park_if_unwound(
            [&] { return PyObject_Vectorcall(callable.ptr(), argv, sizeof...(Args), nullptr); }));
    } else {
        return park_if_unwound([&] { return callable(std::forward<Args>(args)...); });
    }
}

// Releases the GIL for a scope, like nb::gil_scoped_release, but never lets
// the end of the scope end the thread: when the interpreter is finalizing,
// the thread parks instead of retaking the GIL, and if finalization starts
// while it waits for the GIL, the unwinding that Python 3.13 starts there is
// caught at once and the thread parks.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() {
        if (must_park())
            park_forever();
        retake_gil(state_);
    }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
};

// An owning reference for objects that only C++ holds (a caught exception)
// while Python code runs, such as a log line: when Python unwinds the thread
// there at exit (see above), the reference is dropped without releasing it,
// since freeing the object without the GIL ends the process.
class ExitSafeObject : public nb::object {
public:
    ExitSafeObject() = default;
    explicit ExitSafeObject(nb::object &&o) : nb::object(std::move(o)) {}
    ExitSafeObject(ExitSafeObject &&) = default;
    ExitSafeObject &operator=(ExitSafeObject &&) = default;
    ~ExitSafeObject() {
        if (is_valid() && must_park())
            (void)release();
    }
};

// Installs the catch for threads that Python 3.13 unwinds at exit (see above):
// one that reaches a tessmir function's dispatch is parked there. Called once
// by the package front.
void install_exit_guard();

}  // namespace tessmir::rt

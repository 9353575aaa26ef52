// Threads and waiting: the library's threads are threading.Thread objects
// (their names and daemon flags are visible), and every wait releases the GIL
// and still reacts to Ctrl-C.
#pragma once

#include "runtime/nb.hpp"

#include <string>
#include <utility>

namespace tessmir::rt {

namespace nb = nanobind;

// threading.Thread(target=target, name=name, daemon=daemon, args=args), started.
nb::object start_thread(nb::handle target, const std::string &name, bool daemon,
                        nb::handle args = nb::handle());

// Sleeps `seconds` with the GIL released, in short slices; on the main thread
// pending signal handlers run between slices, so KeyboardInterrupt arrives
// promptly (raised as nb::python_error). Requires the GIL on entry.
void sleep_interruptible(double seconds);

// Runs signal handlers if this is the main thread; throws what they raise.
void check_signals();

// Daemon threads at interpreter exit. Python 3.13 ends a thread that wants the
// GIL back while the interpreter finalizes with pthread_exit, whose unwinding
// aborts the process when it meets a C++ destructor that needs the GIL or a
// catch-all that does not rethrow (nanobind's function dispatch). Where the
// library itself gives the GIL up and takes it back (sleeps, waits), such a
// thread is parked instead: it sleeps until the process ends, as Python 3.14
// does with it. Where the interpreter retakes the GIL inside a call (the eval
// loop, a lock, I/O), the unwinding cannot be avoided; the guards below only
// keep it from aborting in the library's own destructors and dispatch.

// True when this thread must not take the GIL again: the interpreter is
// finalizing and this is not the main thread. Callable without the GIL.
bool must_park();

// Sleeps until the process ends.
[[noreturn]] void park_forever();

// PyEval_RestoreThread(state), parking the thread if Python ends it there.
void retake_gil(PyThreadState *state) noexcept;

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

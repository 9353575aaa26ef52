// Locks that never deadlock against the GIL.
#pragma once

#include "runtime/nb.hpp"
#include "runtime/threads.hpp"

namespace tessmir::rt {

namespace nb = nanobind;

// Non-reentrant mutex for C++ bookkeeping. A thread waiting for it detaches
// from the interpreter (releases the GIL) while it waits, so it may be taken
// with or without the GIL held. Usable with std::lock_guard / unique_lock.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() { PyMutex_Lock(&m_); }
    void unlock() { PyMutex_Unlock(&m_); }

private:
    PyMutex m_{};
};

// Holds a Python lock object (threading.Lock and the like) for a scope:
// for locks that are part of an object's visible state. Acquiring a
// threading.Lock releases the GIL while it waits.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { call(lock_method(true)); }
    ~PyLockGuard() {
        // A daemon thread unwound at exit holds no GIL here (see threads.hpp).
        if (must_park())
            park_forever();
        try {
            call(lock_method(false));
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("releasing a tessmir lock");
        }
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

private:
    // The interned names "acquire" and "release": guards sit on hot paths
    // (statistics of every publication and sample), so no name is rebuilt.
    static nb::handle lock_method(bool acquire);
    void call(nb::handle method) {
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), method.ptr());
        if (!r)
            throw nb::python_error();
        Py_DECREF(r);
    }

    nb::object lock_;
};

// A new threading.Lock.
nb::object new_py_lock();

}  // namespace tessmir::rt

// Python lock objects held from C++ without deadlocking against the GIL.
#pragma once

#include <atomic>

#include "runtime/nb.hpp"

namespace tessmir::rt {

// Whether `lock` is one of the threading module's lock types (Lock, RLock,
// Semaphore, BoundedSemaphore, exactly, with neither acquire nor release
// replaced on the instance): their acquire(blocking, timeout) says whether
// it took the lock, so a wait for one can be given up. Any other object in a
// lock's field is used as a with statement uses a lock: taken by acquire(),
// whatever that returns, and given back by release().
bool is_threading_lock(nb::handle lock);

// Holds a Python lock object (threading.Lock and the like) for a scope:
// for locks that are part of an object's visible state. Acquiring a
// threading.Lock releases the GIL while it waits.
//
// A handler on Zenoh's thread gives up waiting for a lock of the threading
// module (see the constructor taking a stop flag): a user's thread may keep
// the lock for good, and a callback thread still waiting for it at exit
// keeps the process from ending.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { acquire(nullptr); }
    // Waits for `lock` only while `*stop` is unset and the process is not
    // exiting (looked at every 50 ms, for a lock of the threading module);
    // held() tells whether it was taken.
    PyLockGuard(nb::handle lock, const std::atomic<bool> *stop) : lock_(nb::borrow(lock)) {
        acquire(stop);
    }
    ~PyLockGuard() {
        if (held_)
            release();
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

    bool held() const { return held_; }

    // True when taking the lock may have let other threads run (it was not
    // free, or is not a plain threading.Lock): what was read before may have
    // changed meanwhile.
    bool waited() const { return waited_; }

private:
    // Guards sit on hot paths (the statistics of every publication, sample
    // and query). A free threading.Lock is taken and released directly; a
    // taken one is waited for by the C function behind its `acquire`, without
    // a method lookup; any other lock object through its methods, by
    // interned name.
    void acquire(const std::atomic<bool> *stop);
    void release() noexcept;  // see release_in_destructor

    nb::object lock_;
    bool held_ = false;
    bool waited_ = false;
};

// A new threading.Lock.
nb::object new_py_lock();

}  // namespace tessmir::rt

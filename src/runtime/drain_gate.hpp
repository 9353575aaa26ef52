// A gate that operations pass and that a closer shuts, waiting for the
// operations in flight to drain: the exit gate in front of Zenoh, each
// publisher's gate in front of its puts, and the gate that a subscriber's or
// service's handler looks at once shutdown has begun.
//
// Passing costs two atomic operations and never blocks. The mutex is held
// for bookkeeping only and never while waiting for the GIL: every wait
// releases the GIL first and unlocks before taking it back, so callers must
// hold the GIL, and any thread that holds it may lock the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/nb.hpp"

namespace tessmir::rt {

class DrainGate {
public:
    using clock = std::chrono::steady_clock;

    // Admits one operation, to be ended by leave(), unless the gate is
    // closed; the thread that closed it is admitted (it is the one cleaning
    // up), unless the gate was retired. Does not block. The count goes up
    // before the flag is read, and closing sets the flag before the count is
    // read (both sequentially consistent): an operation either sees the gate
    // closed or is seen in flight by wait_drained() and last_out().
    bool try_enter() noexcept {
        in_flight_.fetch_add(1);
        if (closed_.load() && closer_.load() != PyThread_get_thread_ident()) {
            leave();
            return false;
        }
        return true;
    }

    void leave() noexcept {
        if (in_flight_.fetch_sub(1) == 1 && closed_.load())
            notify_if_drained();
    }

    bool closed() const noexcept { return closed_.load(); }

    // Closes the gate to the operations of other threads. The first thread
    // to close it stays its closer.
    void close() noexcept;

    // Closes the gate for good, to every thread, its caller's included: for
    // a gate whose last step (an undeclaration) must come after the
    // operations in flight, without waiting for them, since one of them may
    // be waiting for the caller.
    void retire() noexcept;

    // True for one caller only: the first to find the retired gate drained.
    // The retirer asks right after retire(); each operation that leaves it,
    // or that it refused, asks after leaving. Whoever is told so takes the
    // gate's last step.
    bool last_out() noexcept {
        return retired_.load() && in_flight_.load() == 0 && !last_step_taken_.exchange(true);
    }

    // Waits until no admitted operation is in flight, at most until
    // `deadline`; true when none is.
    bool wait_drained(clock::time_point deadline);

    // Closers (and the executor's calls) take turns at the gate: takes the
    // turn for this thread, waiting at most `wait` for the thread that has
    // it; false when the wait ran out, or when this thread has the turn
    // already. The turn belongs to the thread that took it.
    bool take_turn(clock::duration wait = clock::duration::max());

    // Ends this thread's turn; does nothing for a thread without it.
    void end_turn();

private:
    void notify_if_drained() noexcept;

    std::atomic<long> in_flight_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> last_step_taken_{false};
    std::atomic<unsigned long> closer_{0};
    std::mutex m_;
    std::condition_variable changed_;
    unsigned long turn_holder_ = 0;  // guarded by m_; 0: nobody's turn
};

// A gate of its own for a Python object's field, in an unnamed capsule (no
// name comparison on hot paths), recognised by its destructor.
nb::object new_gate_capsule();
void delete_gate_capsule(PyObject *capsule);

// The gate in `field`, or null when it holds anything else (a missing or
// replaced field: the object then goes on as it would without a gate). The
// caller keeps `field` alive while it uses the gate.
inline DrainGate *gate_in(nb::handle field) {
    PyObject *obj = field.ptr();
    if (!obj || !PyCapsule_CheckExact(obj) || PyCapsule_GetDestructor(obj) != &delete_gate_capsule)
        return nullptr;
    return static_cast<DrainGate *>(PyCapsule_GetPointer(obj, nullptr));
}

}  // namespace tessmir::rt

// A gate that operations pass and that a closer shuts, waiting for the
// operations in flight to drain: the exit gate in front of Zenoh, each
// publisher's gate in front of its puts, and the gate that a subscriber's or
// service's handler looks at once shutdown has begun.
//
// Passing costs two atomic operations and never blocks while the gate is
// open. The mutex is held for bookkeeping only and never while waiting for
// the GIL: every wait releases the GIL first, so callers must hold it.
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
    // closed; the thread that closed it is always admitted (it is the one
    // cleaning up). Does not block. The count goes up before the flag is
    // read, and close() sets the flag before the count is read (both
    // sequentially consistent): an operation either sees the gate closed or
    // is seen in flight by wait_drained().
    bool try_enter() noexcept {
        in_flight_.fetch_add(1);
        if (closed_.load() && closer_.load() != PyThread_get_thread_ident()) {
            leave();
            return false;
        }
        return true;
    }

    // Admits one operation; while the gate is closed, waits for it to open
    // again. The thread that closed it is admitted at once.
    void enter();

    void leave() noexcept {
        if (in_flight_.fetch_sub(1) == 1 && closed_.load())
            notify_if_drained();
    }

    bool closed() const noexcept { return closed_.load(); }

    // Closes the gate to the operations of other threads and takes the
    // closer's turn: closers take turns, a second one waiting, at most
    // `turn_wait`, for the first to end its turn (after that it goes on
    // regardless, so that a turn that cannot end before this thread returns
    // cannot hang it). The first thread to close the gate stays its closer.
    void close(clock::duration turn_wait = clock::duration::max());

    // Waits until no admitted operation is in flight, at most until
    // `deadline`; true when none is.
    bool wait_drained(clock::time_point deadline);

    // Ends the closer's turn; the gate stays closed.
    void end_turn();

    // Opens the gate again (operations waiting in enter() go on) and ends the
    // closer's turn.
    void open();

private:
    void notify_if_drained() noexcept;

    std::atomic<long> in_flight_{0};
    std::atomic<bool> closed_{false};
    std::atomic<unsigned long> closer_{0};
    std::mutex m_;
    std::condition_variable changed_;
    bool turn_taken_ = false;  // guarded by m_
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

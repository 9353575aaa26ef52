// A gate that operations pass and that is closed for good, with a way to
// wait for the operations in flight to drain: the exit gate in front of
// Zenoh, and each publisher's gate in front of its puts.
//
// Passing costs two atomic operations and never blocks. The mutex is held
// for bookkeeping only and never while waiting for the GIL: a wait releases
// the GIL first and unlocks before taking it back, so callers must hold the
// GIL, and any thread that holds it may lock the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

class DrainGate {
public:
    using clock = std::chrono::steady_clock;

    // Admits one operation, to be ended by leave(), unless the gate is
    // closed. Does not block. The count goes up before the flag is read, and
    // closing sets the flag before the count is read (both sequentially
    // consistent): an operation either sees the gate closed or is seen in
    // flight by whoever then looks (wait_drained(), drained()).
    bool try_enter() noexcept {
        in_flight_.fetch_add(1);
        if (closed_.load()) {
            leave();
            return false;
        }
        return true;
    }

    void leave() noexcept {
        if (in_flight_.fetch_sub(1) == 1 && closed_.load())
            notify_drained();
    }

    // Refuses every later operation, for good.
    void close() noexcept { closed_.store(true); }

    bool closed() const noexcept { return closed_.load(); }

    // Whether no operation is in flight now.
    bool drained() const noexcept { return in_flight_.load() == 0; }

    // Waits until no operation is in flight, at most until `deadline`; true
    // when none is.
    bool wait_drained(clock::time_point deadline);

private:
    void notify_drained() noexcept;

    std::atomic<long> in_flight_{0};
    std::atomic<bool> closed_{false};
    std::mutex m_;
    std::condition_variable drained_;
};

// A gate with a last step (undeclaring what the operations use) that must
// come after every operation in flight, while whoever closes the gate does
// not wait for them, since one of them may be waiting for it. The step is
// taken once, by whoever first finds the gate closed and drained: the closer
// right away when nothing is in flight, else the operation that leaves last.
// Both sides are scoped, so that no path can forget to look.
class LastStepGate {
public:
    // Closes the gate, and takes the last step now if nothing is in flight.
    template <typename Step>
    void close(Step &&step) {
        gate_.close();
        if (claim())
            step();
    }

    bool closed() const noexcept { return gate_.closed(); }

    // An operation's pass through `gate` (none: always admitted). When it
    // ends, admitted or refused (a refused one was in flight for a moment
    // too), it takes the last step if it is the one to find the gate closed
    // and drained. `step` must not throw: it runs in a destructor.
    template <typename Step>
    class Pass {
    public:
        Pass(LastStepGate *gate, Step &step) noexcept
            : gate_(gate), step_(step), admitted_(!gate || gate->gate_.try_enter()) {}
        ~Pass() {
            if (!gate_)
                return;
            if (admitted_)
                gate_->gate_.leave();
            if (gate_->claim())
                step_();
        }
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;

        explicit operator bool() const noexcept { return admitted_; }

    private:
        LastStepGate *gate_;
        Step &step_;
        bool admitted_;
    };

private:
    bool claim() noexcept {
        return gate_.closed() && gate_.drained() && !step_taken_.exchange(true);
    }

    DrainGate gate_;
    std::atomic<bool> step_taken_{false};
};

// ---- gates kept in a Python object's field --------------------------------
//
// A gate of a Python object lives in an unnamed capsule in one of its fields
// (no name comparison on hot paths), recognised by the destructor of its
// type.

template <typename T>
void delete_kept_in_capsule(PyObject *capsule) {
    delete static_cast<T *>(PyCapsule_GetPointer(capsule, nullptr));
}

// A new T in a new capsule.
template <typename T>
nb::object new_capsule_of() {
    auto value = std::make_unique<T>();
    nb::object capsule = checked(PyCapsule_New(value.get(), nullptr, &delete_kept_in_capsule<T>));
    value.release();  // the capsule's now
    return capsule;
}

// The T in `field`, or null when it holds anything else (a missing or
// replaced field: the object then goes on as it would without one). The
// caller keeps `field` alive while it uses the T.
template <typename T>
T *capsule_value(nb::handle field) {
    PyObject *obj = field.ptr();
    if (!obj || !PyCapsule_CheckExact(obj) ||
        PyCapsule_GetDestructor(obj) != &delete_kept_in_capsule<T>)
        return nullptr;
    return static_cast<T *>(PyCapsule_GetPointer(obj, nullptr));
}

}  // namespace tessmir::rt

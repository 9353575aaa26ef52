// The shutdown gate of a subscriber or service: what its handler and its
// shutdown share, kept in the object's `_shutdown_gate` field.
//
// Zenoh hands samples and queries to a handler from a queue of its own that
// outlives the undeclaration, so without a mark the object would go on
// decoding, counting, calling back and answering what was queued after its
// shutdown returned (and the interpreter would wait for all of it at exit).
// Once shutdown has begun, the handler returns at once.
//
// Zenoh's binding also refuses to undeclare an entity while another thread
// is undeclaring it ("Already borrowed"), which shutdowns that meet (two
// threads, a node's spin ending while another thread shuts the node down,
// the clean-up at exit racing a worker) would otherwise log: the shutdowns
// of one object run one after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/runtime.hpp"

namespace tessmir::api {

class ShutdownGate {
public:
    // Whether shutdown has begun: the handler then does nothing more.
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Marks the object as shutting down, then waits (without the GIL) for a
    // shutdown of it that is under way on another thread. The wait is
    // bounded, so that a shutdown which cannot end before this thread goes
    // on cannot hang this one.
    void enter() {
        closed_.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lk(m_);
            if (!running_) {
                running_ = true;
                return;
            }
        }
        rt::GilRelease nogil;
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::seconds(5), [this] { return !running_; });
        running_ = true;
    }

    void leave() {
        {
            std::lock_guard<std::mutex> lk(m_);
            running_ = false;
        }
        cv_.notify_all();
    }

    // The gate in a new capsule, for the object's field.
    static nb::object make() {
        PyObject *capsule = PyCapsule_New(new ShutdownGate(), nullptr, &destroy);
        if (!capsule)
            throw nb::python_error();
        return nb::steal(capsule);
    }

    // The gate in `field`, or null when the field holds something else (a
    // replaced value is no gate: the object then behaves as it would
    // without one).
    static ShutdownGate *in(nb::handle field) {
        PyObject *obj = field.ptr();
        if (!PyCapsule_CheckExact(obj) || PyCapsule_GetDestructor(obj) != &destroy)
            return nullptr;
        return static_cast<ShutdownGate *>(PyCapsule_GetPointer(obj, nullptr));
    }

private:
    static void destroy(PyObject *capsule) {
        delete static_cast<ShutdownGate *>(PyCapsule_GetPointer(capsule, nullptr));
    }

    std::atomic<bool> closed_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool running_ = false;
};

// One shutdown of the object whose gate field holds `holder` (or no gate),
// from entering the gate to leaving it.
class ShutdownScope {
public:
    explicit ShutdownScope(nb::object holder) : holder_(std::move(holder)) {
        if (holder_.is_valid())
            gate_ = ShutdownGate::in(holder_);
        if (gate_)
            gate_->enter();
    }
    ~ShutdownScope() {
        if (gate_)
            gate_->leave();
    }
    ShutdownScope(const ShutdownScope &) = delete;
    ShutdownScope &operator=(const ShutdownScope &) = delete;

private:
    rt::ExitSafeObject holder_;  // keeps the gate alive for the scope
    ShutdownGate *gate_ = nullptr;
};

}  // namespace tessmir::api

#include "runtime/drain_gate.hpp"

#include "runtime/exit_parking.hpp"

namespace tessmir::rt {

void DrainGate::enter() {
    while (!try_enter()) {
        GilRelease unlocked;
        std::unique_lock<std::mutex> lk(m_);
        changed_.wait(lk, [this] { return !closed_.load(); });
    }
}

void DrainGate::notify_if_drained() noexcept {
    std::lock_guard<std::mutex> lk(m_);
    changed_.notify_all();
}

void DrainGate::close(clock::duration turn_wait) {
    std::unique_lock<std::mutex> lk(m_, std::defer_lock);
    if (!lk.try_lock() || turn_taken_) {
        if (lk.owns_lock())
            lk.unlock();
        GilRelease unlocked;
        lk.lock();
        if (turn_wait == clock::duration::max())
            changed_.wait(lk, [this] { return !turn_taken_; });
        else
            changed_.wait_for(lk, turn_wait, [this] { return !turn_taken_; });
    }
    turn_taken_ = true;
    if (!closed_.load())
        closer_.store(PyThread_get_thread_ident());
    closed_.store(true);
}

bool DrainGate::wait_drained(clock::time_point deadline) {
    GilRelease unlocked;
    std::unique_lock<std::mutex> lk(m_);
    return changed_.wait_until(lk, deadline, [this] { return in_flight_.load() == 0; });
}

void DrainGate::end_turn() {
    {
        std::lock_guard<std::mutex> lk(m_);
        turn_taken_ = false;
    }
    changed_.notify_all();
}

void DrainGate::open() {
    {
        std::lock_guard<std::mutex> lk(m_);
        closed_.store(false);
        closer_.store(0);
        turn_taken_ = false;
    }
    changed_.notify_all();
}

void delete_gate_capsule(PyObject *capsule) {
    delete static_cast<DrainGate *>(PyCapsule_GetPointer(capsule, nullptr));
}

nb::object new_gate_capsule() {
    PyObject *capsule = PyCapsule_New(new DrainGate(), nullptr, &delete_gate_capsule);
    if (!capsule)
        throw nb::python_error();
    return nb::steal(capsule);
}

}  // namespace tessmir::rt

#include "runtime/drain_gate.hpp"

#include <memory>

#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

void DrainGate::notify_if_drained() noexcept {
    std::lock_guard<std::mutex> lk(m_);
    changed_.notify_all();
}

void DrainGate::close() noexcept {
    unsigned long none = 0;
    closer_.compare_exchange_strong(none, PyThread_get_thread_ident());
    closed_.store(true);
}

void DrainGate::retire() noexcept {
    closer_.store(0);
    closed_.store(true);
    retired_.store(true);
}

// Each wait below releases the GIL first and locks inside that scope, so
// that the lock is given back before the GIL is taken again.

bool DrainGate::wait_drained(clock::time_point deadline) {
    GilRelease unlocked;
    std::unique_lock<std::mutex> lk(m_);
    return changed_.wait_until(lk, deadline, [this] { return in_flight_.load() == 0; });
}

bool DrainGate::take_turn(clock::duration wait) {
    const unsigned long me = PyThread_get_thread_ident();
    {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (lk.owns_lock() && turn_holder_ == 0) {
            turn_holder_ = me;
            return true;
        }
    }
    GilRelease unlocked;
    std::unique_lock<std::mutex> lk(m_);
    if (turn_holder_ == me)
        return false;
    auto free = [this] { return turn_holder_ == 0; };
    if (wait == clock::duration::max())
        changed_.wait(lk, free);
    else if (!changed_.wait_for(lk, wait, free))
        return false;
    turn_holder_ = me;
    return true;
}

void DrainGate::end_turn() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (turn_holder_ != PyThread_get_thread_ident())
            return;
        turn_holder_ = 0;
    }
    changed_.notify_all();
}

void delete_gate_capsule(PyObject *capsule) {
    delete static_cast<DrainGate *>(PyCapsule_GetPointer(capsule, nullptr));
}

nb::object new_gate_capsule() {
    auto gate = std::make_unique<DrainGate>();
    nb::object capsule = checked(PyCapsule_New(gate.get(), nullptr, &delete_gate_capsule));
    gate.release();  // the capsule's now
    return capsule;
}

}  // namespace tessmir::rt

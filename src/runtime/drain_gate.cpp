#include "runtime/drain_gate.hpp"

#include "runtime/exit_parking.hpp"

namespace tessmir::rt {

void DrainGate::notify_drained() noexcept {
    std::lock_guard<std::mutex> lk(m_);
    drained_.notify_all();
}

bool DrainGate::wait_drained(clock::time_point deadline) {
    // The mutex is taken inside the GIL's release, and so let go before the
    // GIL is taken back.
    GilRelease unlocked;
    std::unique_lock<std::mutex> lk(m_);
    return drained_.wait_until(lk, deadline, [this] { return drained(); });
}

}  // namespace tessmir::rt

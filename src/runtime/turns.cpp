/*
 * Lets one thread at a time hold a turn, identified by its Python thread ident. take first tries
 * the mutex without releasing the GIL; only when that fails does it release the GIL and wait on
 * the condition variable. end clears the holder and wakes every waiter.
 */
#include "runtime/turns.hpp"

#include "runtime/exit_parking.hpp"

namespace tessmir::rt {

Turn Turns::take(clock::duration wait) {
    const unsigned long me = PyThread_get_thread_ident();
    {
        // If the mutex is busy, this fast path is skipped rather than blocking while the GIL is
        // held.
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (lk.owns_lock() && holder_ == 0) {
            holder_ = me;
            return Turn::taken;
        }
        if (lk.owns_lock() && holder_ == me)
            return Turn::already_mine;
    }
    // The mutex is taken inside the GIL's release, and so let go before the
    // GIL is taken back.
    GilRelease unlocked;
    std::unique_lock<std::mutex> lk(m_);
    // Checked again under the full lock, since the try-lock may have failed before this check
    // could run.
    if (holder_ == me)
        return Turn::already_mine;
    auto free = [this] { return holder_ == 0; };
    if (wait == clock::duration::max())
        free_.wait(lk, free);
    else if (!free_.wait_for(lk, wait, free))
        return Turn::timed_out;
    holder_ = me;
    return Turn::taken;
}

void Turns::end() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (holder_ != PyThread_get_thread_ident())
            return;
        holder_ = 0;
    }
    free_.notify_all();
}

}  // namespace tessmir::rt

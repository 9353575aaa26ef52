// Turns: one thread at a time does a piece of work, the others wait (with
// the GIL released) for theirs: the shutdowns of one object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessmir::rt {

// What taking a turn came to.
enum class Turn {
    taken,         // this thread has it now, and ends it
    timed_out,     // another thread still had it when the wait ran out
    already_mine,  // this thread has it already, further up its stack
};

class Turns {
public:
    using clock = std::chrono::steady_clock;

    // Takes the turn for this thread, waiting at most `wait` for the thread
    // that has it. Callers hold the GIL; it is released while waiting and
    // taken back after the mutex is let go, so any thread that holds the GIL
    // may lock the mutex.
    Turn take(clock::duration wait = clock::duration::max());

    // Ends this thread's turn; does nothing for a thread without it.
    void end();

private:
    std::mutex m_;
    std::condition_variable free_;
    unsigned long holder_ = 0;  // guarded by m_; 0: nobody's turn
};

// A turn for a scope: taken on construction, ended when the scope ends if it
// was taken there.
class TurnScope {
public:
    explicit TurnScope(Turns &turns, Turns::clock::duration wait = Turns::clock::duration::max())
        : turns_(turns), turn_(turns.take(wait)) {}
    ~TurnScope() {
        if (turn_ == Turn::taken)
            turns_.end();
    }
    TurnScope(const TurnScope &) = delete;
    TurnScope &operator=(const TurnScope &) = delete;

    Turn turn() const { return turn_; }

private:
    Turns &turns_;
    Turn turn_;
};

}  // namespace tessmir::rt

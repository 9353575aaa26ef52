// The shutdown gate of a subscriber or service (a ShutdownGate in its
// `_shutdown_gate` field): what its handler and its shutdown share.
//
// Zenoh hands samples and queries to a handler from a queue of its own that
// outlives the undeclaration, so without a mark the object would go on
// decoding, counting, calling back and answering what was queued after its
// shutdown returned (and the interpreter would wait for all of it at exit).
// Shutdown closes the gate first; the handler then returns at once.
//
// The handler looks at the gate each time it has taken one of the object's
// visible locks (see HandlerLock), and gives up waiting for one once the
// gate is closed. Shutdown closes it holding the GIL, and a handler writes
// its counts and messages in the same hold of the GIL in which it found the
// gate open, unless the object runs code of its own there (a __setattr__, a
// buffer's methods): so nothing is counted or stored after shutdown returns,
// and shutdown waits for nothing a handler or user code holds.
//
// Zenoh's binding also refuses to undeclare an entity while another thread
// is undeclaring it ("Already borrowed"), which shutdowns that meet (two
// threads, a node's spin ending while another thread shuts the node down,
// the clean-up at exit racing a worker) would otherwise log: the shutdowns
// of one object take turns at the gate.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "runtime/attrs.hpp"
#include "runtime/drain_gate.hpp"  // capsules of gates
#include "runtime/exit_parking.hpp"
#include "runtime/lock.hpp"
#include "runtime/turns.hpp"

namespace tessmir::api {

// What a subscriber's or service's handler and its shutdowns share, kept in
// its `_shutdown_gate` field.
struct ShutdownGate {
    std::atomic<bool> closed{false};  // shutdown has begun
    rt::Turns shutdowns;              // one shutdown at a time runs the steps
};

inline nb::object new_shutdown_gate() { return rt::new_capsule_of<ShutdownGate>(); }

// The gate in `field` (see rt::capsule_value), or null.
inline ShutdownGate *shutdown_gate_in(nb::handle field) {
    return rt::capsule_value<ShutdownGate>(field);
}

// Whether shutdown has begun on the object whose gate is `gate` (none:
// never).
inline bool shutdown_begun(const ShutdownGate *gate) { return gate && gate->closed.load(); }

// One visible lock held by a handler (see rt::PyLockGuard), given up once
// shutdown has begun; `fields` is looked at afresh when taking the lock let
// other threads run. In use (true) when it is held and shutdown has not
// begun.
class HandlerLock {
public:
    HandlerLock(rt::FieldLayout &layout, nb::handle self, rt::Fields &fields, nb::handle lock,
                const ShutdownGate *gate)
        : guard_(fields.get(lock), gate ? &gate->closed : nullptr) {
        if (guard_.held() && guard_.waited())
            fields = rt::Fields(layout, self);
        in_use_ = guard_.held() && !shutdown_begun(gate);
    }
    HandlerLock(const HandlerLock &) = delete;
    HandlerLock &operator=(const HandlerLock &) = delete;

    explicit operator bool() const { return in_use_; }

private:
    rt::PyLockGuard guard_;
    bool in_use_ = false;
};

// How long a shutdown waits for another shutdown of the same object to end
// its steps (a registry entry removed, Zenoh's undeclaration, neither of
// which waits for a callback): bounded all the same, so that a step stuck
// inside Zenoh cannot hang a second shutdown.
inline constexpr auto kShutdownWait = std::chrono::seconds(5);

// One shutdown of the object whose gate field holds `holder` (or no gate),
// from closing the gate for good to the end of its turn. A shutdown that did
// not get its turn (another one still runs after kShutdownWait, or this
// thread is already inside one) leaves the steps to the one that has it.
class ShutdownScope {
public:
    explicit ShutdownScope(nb::object holder)
        : holder_(std::move(holder)), gate_(shutdown_gate_in(holder_)) {
        if (!gate_)
            return;
        gate_->closed.store(true);
        turn_.emplace(gate_->shutdowns, kShutdownWait);
    }
    ShutdownScope(const ShutdownScope &) = delete;
    ShutdownScope &operator=(const ShutdownScope &) = delete;

    // Whether this shutdown runs the steps: it has the turn, or the object
    // has no gate to take turns at.
    bool runs_steps() const { return !gate_ || turn_->turn() == rt::Turn::taken; }

private:
    rt::ExitSafeObject holder_;  // keeps the gate alive for the scope
    ShutdownGate *gate_;
    std::optional<rt::TurnScope> turn_;  // ended before the holder goes
};

}  // namespace tessmir::api

// The shutdown gate of a subscriber or service (a ShutdownGate in its
// `_shutdown_gate` field): what its handler and its shutdown share.
//
// Zenoh hands samples and queries to a handler from a queue of its own that
// outlives the undeclaration, so without a mark the object would go on
// decoding, counting, calling back and answering what was queued after its
// shutdown returned (and the interpreter would wait for all of it at exit).
// Shutdown closes the gate first; the handler then returns at once.
//
// Counting and storing a message is a pass through the gate (see
// HandlerPass), begun once the handler holds the locks it writes under and
// covering those writes only: shutdown waits for the passes under way, and
// so never for a lock or for code of the user's. A message that finds the
// gate closed is neither counted nor stored; one that passed it is, in all
// its places, before shutdown returns.
//
// Zenoh's binding also refuses to undeclare an entity while another thread
// is undeclaring it ("Already borrowed"), which shutdowns that meet (two
// threads, a node's spin ending while another thread shuts the node down,
// the clean-up at exit racing a worker) would otherwise log: the shutdowns
// of one object take turns at the gate.
#pragma once

#include <chrono>
#include <optional>

#include "runtime/attrs.hpp"
#include "runtime/drain_gate.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/lock.hpp"
#include "runtime/turns.hpp"

namespace tessmir::api {

// What a subscriber's or service's handler and its shutdowns share, kept in
// its `_shutdown_gate` field.
struct ShutdownGate {
    rt::DrainGate passes;  // the handler's counting and storing
    rt::Turns shutdowns;   // one shutdown at a time runs the steps
};

inline nb::object new_shutdown_gate() { return rt::new_capsule_of<ShutdownGate>(); }

// The gate in `field` (see rt::capsule_value), or null.
inline ShutdownGate *shutdown_gate_in(nb::handle field) {
    return rt::capsule_value<ShutdownGate>(field);
}

// Whether shutdown has begun on the object whose gate is `gate` (none:
// never).
inline bool shutdown_begun(const ShutdownGate *gate) { return gate && gate->passes.closed(); }

// A handler's counting and storing of one message, as a pass through the
// shutdown gate `gate` (none: always admitted). Begun with the handler's
// locks held, it covers writes that run no Python code: no lock wait, no
// code of the user's, no destructor. False when shutdown has begun.
class HandlerPass : public rt::GatePass {
public:
    explicit HandlerPass(ShutdownGate *gate) noexcept
        : rt::GatePass(gate ? &gate->passes : nullptr) {}
};

// One visible lock held by a handler (see rt::PyLockGuard), given up once
// shutdown has begun; `fields` is looked at afresh when taking the lock let
// other threads run. In use (true) when it is held and shutdown has not
// begun.
class HandlerLock {
public:
    HandlerLock(rt::FieldLayout &layout, nb::handle self, rt::Fields &fields, nb::handle lock,
                const ShutdownGate *gate)
        : guard_(fields.get(lock), gate ? &gate->passes : nullptr) {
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
// which waits for a callback), and for the handler's passes under way (which
// run no Python code): bounded all the same, so that a step stuck inside
// Zenoh cannot hang a second shutdown.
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
        gate_->passes.close();
        gate_->passes.wait_drained(rt::DrainGate::clock::now() + kShutdownWait);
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

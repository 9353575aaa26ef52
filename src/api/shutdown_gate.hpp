// The shutdown gate of a subscriber or service (an rt::DrainGate in its
// `_shutdown_gate` field): what its handler and its shutdown share.
//
// Zenoh hands samples and queries to a handler from a queue of its own that
// outlives the undeclaration, so without a mark the object would go on
// decoding, counting, calling back and answering what was queued after its
// shutdown returned (and the interpreter would wait for all of it at exit).
// Shutdown retires the gate first; the handler then returns at once.
//
// Counting and storing a message is a pass through the gate (see
// HandlerPass), begun once the handler holds the locks it writes under and
// covering those writes only: shutdown waits for the passes under way, and
// so never for a lock or for code of the user's. A message that finds the
// gate retired is neither counted nor stored; one that passed it is, in all
// its places, before shutdown returns.
//
// Zenoh's binding also refuses to undeclare an entity while another thread
// is undeclaring it ("Already borrowed"), which shutdowns that meet (two
// threads, a node's spin ending while another thread shuts the node down,
// the clean-up at exit racing a worker) would otherwise log: the shutdowns
// of one object take turns at the gate.
#pragma once

#include <chrono>

#include "runtime/drain_gate.hpp"
#include "runtime/exit_parking.hpp"

namespace tessmir::api {

// Whether shutdown has begun on the object whose shutdown gate is `gate`
// (none: never).
inline bool gate_closed(const rt::DrainGate *gate) { return gate && gate->closed(); }

// A handler's counting and storing of one message, as a pass through the
// shutdown gate `gate` (none: always admitted). Begun with the handler's
// locks held, it covers writes that run no Python code: no lock wait, no
// code of the user's, no destructor. False when shutdown has begun.
class HandlerPass {
public:
    explicit HandlerPass(rt::DrainGate *gate)
        : gate_(gate), admitted_(!gate || gate->try_enter()) {}
    ~HandlerPass() {
        if (gate_ && admitted_)
            gate_->leave();
    }
    HandlerPass(const HandlerPass &) = delete;
    HandlerPass &operator=(const HandlerPass &) = delete;
    explicit operator bool() const { return admitted_; }

private:
    rt::DrainGate *gate_;
    bool admitted_;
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
    explicit ShutdownScope(nb::object holder) : holder_(std::move(holder)) {
        gate_ = rt::gate_in(holder_);
        if (!gate_)
            return;
        gate_->retire();
        gate_->wait_drained(rt::DrainGate::clock::now() + kShutdownWait);
        has_turn_ = gate_->take_turn(kShutdownWait);
    }
    ~ShutdownScope() {
        if (has_turn_)
            gate_->end_turn();
    }
    ShutdownScope(const ShutdownScope &) = delete;
    ShutdownScope &operator=(const ShutdownScope &) = delete;

    // Whether this shutdown runs the steps: it has the turn, or the object
    // has no gate to take turns at.
    bool runs_steps() const { return !gate_ || has_turn_; }

private:
    rt::ExitSafeObject holder_;  // keeps the gate alive for the scope
    rt::DrainGate *gate_ = nullptr;
    bool has_turn_ = false;
};

}  // namespace tessmir::api

// The shutdown gate of a subscriber or service (an rt::DrainGate in its
// `_shutdown_gate` field): what its handler and its shutdown share.
//
// Zenoh hands samples and queries to a handler from a queue of its own that
// outlives the undeclaration, so without a mark the object would go on
// decoding, counting, calling back and answering what was queued after its
// shutdown returned (and the interpreter would wait for all of it at exit).
// Shutdown closes the gate first; the handler then returns at once.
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

// Whether shutdown has begun on the object whose gate field holds `holder`
// (an empty or replaced field: never).
inline bool shutting_down(nb::handle holder) {
    const rt::DrainGate *gate = rt::gate_in(holder);
    return gate && gate->closed();
}

// How long a shutdown waits for another shutdown of the same object to end:
// bounded, so that one which cannot end before this thread goes on cannot
// hang this one.
inline constexpr auto kShutdownTurnWait = std::chrono::seconds(5);

// One shutdown of the object whose gate field holds `holder` (or no gate),
// from closing the gate to the end of its turn; the gate stays closed.
class ShutdownScope {
public:
    explicit ShutdownScope(nb::object holder) : holder_(std::move(holder)) {
        gate_ = rt::gate_in(holder_);
        if (gate_)
            gate_->close(kShutdownTurnWait);
    }
    ~ShutdownScope() {
        if (gate_)
            gate_->end_turn();
    }
    ShutdownScope(const ShutdownScope &) = delete;
    ShutdownScope &operator=(const ShutdownScope &) = delete;

private:
    rt::ExitSafeObject holder_;  // keeps the gate alive for the scope
    rt::DrainGate *gate_ = nullptr;
};

}  // namespace tessmir::api

// The exit gate that every Zenoh call of the library passes.
//
// Zenoh's binding aborts the process when Python unwinds a thread inside one
// of its calls, and no frame of the library can stop that. So no thread may
// be inside Zenoh when finalization starts: every Zenoh operation of the
// library (opening, declaring, undeclaring, putting, querying, reading
// replies, replying) passes one process-wide gate, which the clean-up at exit
// closes before the interpreter finalizes. From then on only the thread that
// closed it is admitted (it is the one cleaning up); other threads are
// refused, and their operation fails as it would on a closed session. The
// clean-up then ends what is in flight (closing the session ends pending
// queries) and waits for it.
//
// The gate also stands in front of Zenoh in a child forked after Zenoh ran in
// its parent (even once the parent closed its session). Zenoh's threads are
// not in such a child: an open there never returns or gives a session whose
// close never does, a put goes nowhere, a query never ends, and dropping an
// inherited session waits for ever. So the gate's first use registers a fork
// handler that closes the gate in every child forked later, for every thread,
// and marks the child. A call refused there raises a RuntimeError that names
// the fork and the way out, and the library's guards let it through to their
// caller (rt::is_ordinary; a periodic executor's worker has none, and logs it).
// What is refused quietly (an undeclaration, closing the session, a reply)
// keeps what it would have let go, so the child ends holding what it
// inherited, as a child that never used the library does.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::rt {

// One admission for the scope of one Zenoh call. Admission and leaving are
// two atomic operations; neither needs the GIL.
class ZenohCall {
public:
    ZenohCall();
    ~ZenohCall();
    ZenohCall(const ZenohCall &) = delete;
    ZenohCall &operator=(const ZenohCall &) = delete;
    explicit operator bool() const { return admitted_; }

private:
    bool entered_;   // passed the gate (and leaves it)
    bool admitted_;  // passed it, or is the thread that closed it
};

// Refuses every later Zenoh operation of other threads than the caller's (in
// a forked child, where the gate is closed already, of every thread).
void close_zenoh_gate();

// Whether the clean-up at exit has begun (the gate is closed), or this is a
// forked child, where nothing may wait for Zenoh either.
bool exiting() noexcept;

// Whether this process is a child forked after Zenoh ran in its parent.
bool forked_after_zenoh() noexcept;

// Raises the RuntimeError of a refused Zenoh call in such a child, and does
// nothing elsewhere: for a use of Zenoh that must be refused before what it
// would do first (wait for a lock the parent held at the fork, start a thread).
void refuse_in_forked_child();

// Whether `exc` is a Zenoh call's refusal in such a child. Requires the GIL.
bool is_fork_refusal(nb::handle exc) noexcept;

// The error Zenoh raises for an operation on a closed session, which is how
// an operation refused at exit fails.
inline constexpr const char *kSessionClosed = "session closed";

// Raises Zenoh's own error (zenoh.ZError) with `text`: a refused call fails
// as Zenoh fails it. In a forked child it raises the fork's RuntimeError.
[[noreturn]] void refuse_zenoh_call(const char *text);

// Zenoh runs the callbacks of a subscriber or queryable on a thread of its
// own, started by the declaration with the daemon flag of the declaring
// thread. The interpreter joins a non-daemon one at exit, once the clean-up
// has ended it; a daemon one, woken inside Zenoh when the session closes,
// could still be there when finalization starts. So the declarations keep
// such threads here, for the clean-up at exit to wait for. Requires the GIL.
void keep_callback_thread(nb::handle thread);

// Waits, at most `seconds` in all, until no admitted Zenoh call is left on
// another thread (with the GIL released), then until the kept callback
// threads have ended; false when something is still running.
bool wait_for_zenoh_calls(double seconds);

}  // namespace tessmir::rt

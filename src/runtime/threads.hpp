// Threads and waiting: the library's threads are threading.Thread objects
// (their names and daemon flags are visible), and every wait releases the GIL
// and still reacts to Ctrl-C.
#pragma once

#include "runtime/nb.hpp"

#include <string>

namespace tessmir::rt {

// threading.Thread(target=target, name=name, daemon=daemon, args=args), started.
nb::object start_thread(nb::handle target, const std::string &name, bool daemon,
                        nb::handle args = nb::handle());

// Sleeps `seconds` with the GIL released, in short slices (a daemon thread is
// parked at exit instead of ended, see exit_parking.hpp); on the main thread
// pending signal handlers run between slices, so KeyboardInterrupt arrives
// promptly (raised as nb::python_error). Requires the GIL on entry.
void sleep_interruptible(double seconds);

// Runs signal handlers if this is the main thread; throws what they raise.
void check_signals();

}  // namespace tessmir::rt

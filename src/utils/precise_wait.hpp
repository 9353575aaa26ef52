// The clock a limiter's grid runs on, and the wait for its next deadline,
// both through a `time` module looked up by the caller at call time. When its
// clock and sleep are the interpreter's own, the clock is read natively and
// the wait runs with the GIL released (other Python threads and Zenoh's
// delivery threads run meanwhile) while still reacting to Ctrl-C on the main
// thread; when a caller has substituted them (tests do, to drive the grid by
// hand), the substitutes are called instead.
#pragma once

#include "runtime/runtime.hpp"
#include "utils/py_numbers.hpp"

namespace tessmir::utils {

// Remembers the interpreter's own clock and sleep, to tell substitutes from
// them, and the main thread. Called once, by the module body.
void remember_native_time(nb::handle time_mod, nb::handle threading);

// time_mod.perf_counter_ns(), read natively when it is the interpreter's own.
i128 clock_ns_of(nb::handle time_mod);

// Waits `sleep_ns` nanoseconds (a Python int above 0): a thread sleep for all
// but the last 0.5 ms of waits above 2 ms, then a busy-wait.
void precise_wait(nb::handle time_mod, nb::handle sleep_ns);

}  // namespace tessmir::utils

// The clocks of the communication objects, read natively: the wall clock
// for the time stamps users read (time.time() and time.time_ns()), and the
// monotonic clock for every duration, which a step of the wall clock (NTP
// setting a board's clock after boot) must neither cut short nor stretch.
#pragma once

#include <ctime>

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

namespace tessmir::api {

// time.time_ns(): wall-clock nanoseconds since the epoch.
inline nb::object wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return rt::checked(PyLong_FromLongLong(ns));
}

// time.time(): wall-clock seconds since the epoch.
inline double wall_clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// time.monotonic(): seconds on a clock that only moves forward, for
// measuring how long something has taken.
inline double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tessmir::api

// What the rate limiter of tessmir.utils.rate_limiter takes as a rate, for
// those that hand a rate on to one and refuse it before doing anything else
// (RateLimitedPublisher, before it takes a session).
#pragma once

#include "runtime/runtime.hpp"

namespace tessmir::utils {

// `rate_hz` as the float the limiter paces with. What is no real number is
// refused with a TypeError naming `parameter`; a rate out of the limiter's
// range with the limiter's own ValueError.
double accepted_rate(const char *parameter, nb::handle rate_hz);

}  // namespace tessmir::utils

// PeriodicExecutor of tessmir.utils.rate_limiter: a daemon worker that calls
// a function on every deadline of the module's RateLimiter.
#pragma once

#include "runtime/runtime.hpp"

namespace tessmir::utils {

// The class, built in the module `m` (whose logger and namespace are bound).
nb::object build_executor_class(nb::module_ &m);

}  // namespace tessmir::utils

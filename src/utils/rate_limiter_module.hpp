// What the files of tessmir.utils.rate_limiter share: the module's logger and
// its namespace, both bound by the module body (rate_limiter.cpp) before it
// builds a class, the periodic executor's among them.
#pragma once

#include "runtime/runtime.hpp"

namespace tessmir::utils {

// Records name tessmir.utils.rate_limiter, whichever file logs.
extern rt::ModuleLogger rate_limiter_log;

// Read at call time: tests and users replace `time`, `threading`, `median`
// and `RateLimiter` there.
extern rt::ModuleGlobals rate_limiter_globals;

}  // namespace tessmir::utils

// tessmir.utils: rate limiting and periodic execution.
#include "runtime/runtime.hpp"

namespace tessmir::utils {

TESSMIR_MODULE(utils_package, "tessmir.utils", true) {
    m.attr("__doc__") = "Utilities module for tessmir.";
    nb::list all;
    // Each name is imported from tessmir.utils.rate_limiter and listed in __all__, so importing
    // the package imports that module.
    for (const char *name : {"RateLimiter", "AdaptiveRateLimiter", "PeriodicExecutor"}) {
        m.attr(name) = rt::from_import("tessmir.utils.rate_limiter", name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace tessmir::utils

// tessmir.core: the configuration record and the session functions.
#include "runtime/runtime.hpp"

namespace tessmir::core {

// The third macro argument differs from the `false` given by the other modules; this module only
// gathers names imported from its submodules.
TESSMIR_MODULE(core_package, "tessmir.core", true) {
    m.attr("__doc__") = "Core module with configuration and session management.";
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    // Each of these names is re-exported from tessmir.core.session under the same name.
    const char *names[] = {"SessionManager",  "get_session",       "get_session_manager",
                           "cleanup_session", "get_active_topics", "get_active_services"};
    for (const char *name : names)
        m.attr(name) = rt::from_import("tessmir.core.session", name);
    // __all__ is built from the same array after ZenohConfig, so a name added to `names` is both
    // imported and listed.
    nb::list all;
    all.append("ZenohConfig");
    for (const char *name : names)
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace tessmir::core

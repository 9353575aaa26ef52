// What the communication modules import into their namespaces.
#pragma once

#include <initializer_list>

#include "runtime/log.hpp"
#include "runtime/registry.hpp"

namespace tessmir::api {

// What every communication module imports into its namespace, in the order
// it imports them: the standard facilities, Zenoh, the logger, the core's
// session functions and records, and the serialization package.
inline void bind_module_imports(nb::module_ &m, rt::ModuleLogger &log,
                                std::initializer_list<const char *> typing_names) {
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : typing_names)
        m.attr(name) = typing.attr(name);
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("zenoh") = nb::module_::import_("zenoh");
    log.bind(m);
    m.attr("get_session") = rt::from_import("tessmir.core.session", "get_session");
    m.attr("get_session_manager") = rt::from_import("tessmir.core.session", "get_session_manager");
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    m.attr("UNSET") = rt::from_import("tessmir.core.constants", "UNSET");
    rt::import("tessmir.serialization");
}

// The communication classes under their own names, for the modules that
// make their objects by looking the class up at call time.
inline void bind_api_classes(nb::module_ &m) {
    m.attr("Publisher") = rt::from_import("tessmir.api.publisher", "Publisher");
    m.attr("Subscriber") = rt::from_import("tessmir.api.subscriber", "Subscriber");
    m.attr("Service") = rt::from_import("tessmir.api.service", "Service");
    m.attr("ServiceClient") = rt::from_import("tessmir.api.service", "ServiceClient");
}

}  // namespace tessmir::api

// tessmir.patterns: the node (one component's objects under a namespace) and
// the managers (dynamic collections of objects held by name).
#include "runtime/runtime.hpp"

namespace tessmir::patterns {

TESSMIR_MODULE(patterns_package, "tessmir.patterns", true) {
    m.attr("__doc__") =
        "Higher-level communication patterns.\n\n"
        "Node: a component-based pattern; one component's publishers, subscribers,\n"
        "services and service clients under a namespace, created, spun and shut down\n"
        "together.\n"
        "Managers: a collection-based pattern; dynamic sets of topics and services\n"
        "added, used and removed by name.";
    nb::list all;
    m.attr("Node") = rt::from_import("tessmir.patterns.node", "Node");
    all.append("Node");
    for (const char *name : {"PublisherManager", "SubscriberManager", "ServiceManager",
                             "CommunicationManager", "TopicConfig", "ServiceConfig"}) {
        m.attr(name) = rt::from_import("tessmir.patterns.manager", name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace tessmir::patterns

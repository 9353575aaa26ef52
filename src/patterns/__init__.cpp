// tessmir.patterns: the node and the managers.
#include "runtime/runtime.hpp"

namespace tessmir::patterns {

TESSMIR_MODULE(patterns_package, "tessmir.patterns", true) {
    m.attr("__doc__") =
        "Higher-level communication patterns: the node (one component's objects under a\n"
        "namespace) and the managers (dynamic collections of objects held by name).";
    m.attr("__all__") = nb::list();
}

}  // namespace tessmir::patterns

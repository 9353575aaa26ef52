// tessmir.serialization: package body.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_package, "tessmir.serialization", true) {
    m.attr("__doc__") = "Serialization framework of tessmir.";
    m.attr("__all__") = nanobind::list();
}

}  // namespace

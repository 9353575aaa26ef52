// tessmir.serialization.protobuf: package body.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_protobuf_package, "tessmir.serialization.protobuf", true) {
    m.attr("__doc__") = "Protobuf message modules of tessmir.";
    m.attr("__all__") = nanobind::list();
}

}  // namespace

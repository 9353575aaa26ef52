// tessmir.serialization.protobuf: the package of the generated message
// modules; it has no documentation and no names of its own.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_protobuf_package, "tessmir.serialization.protobuf", true) {}

}  // namespace

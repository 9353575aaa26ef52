// Loading a protobuf message module: the schema compiled in at build time is
// registered with the protobuf runtime's default pool and turned into the
// runtime's own message classes, the way protoc's Python output does it.
#pragma once

#include "runtime/nb.hpp"

#include "proto_descriptors.hpp"

namespace tessmir::serialization {

void load_message_module(nanobind::module_ &m, const generated::ProtoFile &file);

}  // namespace tessmir::serialization

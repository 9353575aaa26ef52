// tessmir.serialization.protobuf.lidar2d_pb2: the messages of lidar2d.proto.
#include "serialization/protobuf/message_module.hpp"

#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_protobuf_lidar2d_pb2, "tessmir.serialization.protobuf.lidar2d_pb2",
               false) {
    // Registers lidar2d.proto's compiled-in descriptor with the default pool and builds its
    // message and enum classes as attributes of this module.
    tessmir::serialization::load_message_module(m,
                                                tessmir::serialization::generated::lidar2d_proto);
}

}  // namespace

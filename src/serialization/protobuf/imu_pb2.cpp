// tessmir.serialization.protobuf.imu_pb2: the messages of imu.proto.
#include "serialization/protobuf/message_module.hpp"

#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_protobuf_imu_pb2, "tessmir.serialization.protobuf.imu_pb2", false) {
    // Fills this module with the message classes built from imu.proto's descriptor bytes, which
    // are compiled in at build time.
    tessmir::serialization::load_message_module(m, tessmir::serialization::generated::imu_proto);
}

}  // namespace

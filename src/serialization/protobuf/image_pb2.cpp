// tessmir.serialization.protobuf.image_pb2: the messages of image.proto.
#include "serialization/protobuf/message_module.hpp"

#include "runtime/runtime.hpp"

namespace {

// Builds this module from image.proto's descriptor bytes, compiled in at build time, and fills it
// with the message classes.
TESSMIR_MODULE(serialization_protobuf_image_pb2, "tessmir.serialization.protobuf.image_pb2",
               false) {
    tessmir::serialization::load_message_module(m, tessmir::serialization::generated::image_proto);
}

}  // namespace

// tessmir.serialization.protobuf_generic: codecs for any protobuf message,
// recognised by what it can do (SerializeToString, ParseFromString) rather
// than by its class. Callable from C++; each function behaves exactly as the
// Python function of the same name. All require the GIL.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

nb::object serialize_protobuf(nb::handle message);
nb::object deserialize_protobuf(nb::handle data, nb::handle message_type);
nb::object serialize_protobuf_with_type(nb::handle message, nb::handle type_id);
nb::object deserialize_protobuf_with_type(nb::handle data, nb::handle type_map);

}  // namespace tessmir::serialization

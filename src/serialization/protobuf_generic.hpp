// tessmir.serialization.protobuf_generic: codecs for any protobuf message,
// recognised by what it can do (SerializeToString, ParseFromString) rather
// than by its class. Callable from C++; each function behaves exactly as the
// Python function of the same name. All require the GIL.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

namespace nb = nanobind;

nb::object serialize_protobuf(nb::handle message);
nb::object deserialize_protobuf(nb::handle data, nb::handle message_type);
nb::object serialize_protobuf_with_type(nb::handle message, nb::handle type_id);
nb::object deserialize_protobuf_with_type(nb::handle data, nb::handle type_map);

// The Python function `name` as this module defined it (whatever the module
// namespace holds now), or a null handle while the module is not loaded: for
// callers that look a codec up at call time and call the C++ function
// directly when they find the library's own.
nb::handle protobuf_generic_function(const char *name);

}  // namespace tessmir::serialization

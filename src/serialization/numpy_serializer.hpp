// tessmir.serialization.numpy_serializer: the array codec, callable from C++
// without a trip through Python. Each function behaves exactly as the Python
// function of the same name; all require the GIL.
#pragma once

#include <string_view>

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// The array payload of `array`. `prefix` is written in front of the payload
// in the same byte string (a type byte, for instance), which saves copying
// the payload once more to prepend it.
nb::object serialize_numpy(nb::handle array, bool compress = false, int compression_level = 1,
                           std::string_view prefix = {});

// The array rebuilt from the array payload that starts at byte `offset` of
// `data` (a bytes-like object), as if given `data[offset:]`.
nb::object deserialize_numpy(nb::handle data, Py_ssize_t offset = 0);

nb::object serialize_numpy_with_metadata(nb::handle array, nb::handle metadata,
                                         bool compress = false);
// A tuple (array, metadata).
nb::object deserialize_numpy_with_metadata(nb::handle data);

}  // namespace tessmir::serialization

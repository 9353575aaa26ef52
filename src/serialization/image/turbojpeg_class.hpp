// The native TurboJPEG engine seen from Python: NumPy arrays handed to
// jpeg_engine and back, and the TurboJPEG class whose instance the image
// helpers hold as their shared encoder.
#pragma once

#include <string>

#include "runtime/nb.hpp"
#include "serialization/image/jpeg_engine.hpp"

namespace tessmir::serialization::image {

// Whether `encoder` is an instance of the TurboJPEG class.
bool is_native(nb::handle encoder);

// Compresses an 8-bit image; an invalid object with `error` set when the
// engine refuses it.
nb::object native_encode(nb::handle image, jpeg::Pixels colour, int quality, std::string &error);

enum class Want { BGR, RGB, Gray };

// Decompresses into a new array in the pixel order wanted; nothing, with
// `too_large` or `error` set, when the file cannot be decoded.
nb::object native_decode(nb::handle data, Want want, bool &too_large, std::string &error);

// Defines the TurboJPEG class in `m` and returns an instance of it.
nb::object make_native_encoder(nb::module_ &m);

}  // namespace tessmir::serialization::image

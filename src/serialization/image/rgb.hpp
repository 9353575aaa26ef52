// tessmir.serialization.image.rgb seen from C++ (the automatic codec calls
// the image codec directly when the module's function is the original).
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization::image {

nanobind::object serialize_image(nanobind::handle data, nanobind::handle quality,
                                 nanobind::handle encoding, nanobind::handle format);
nanobind::object deserialize_image(nanobind::handle data, nanobind::handle format);

// The module's own function objects (loading the module if needed).
nanobind::handle serialize_image_function();
nanobind::handle deserialize_image_function();

}  // namespace tessmir::serialization::image

// tessmir.serialization.image.utils seen from C++: the image and depth codecs
// call these directly; Python sees the same functions in the module.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization::image {

struct ParsedInput {
    nb::object array;
    bool has_timestamp = false;
    nb::object timestamp_ns;  // a Python int (0 without a time stamp)
};

ParsedInput parse_input_data(nb::handle data);
nb::object format_return_value(nb::handle array, nb::handle timestamp_ns);
nb::object clean_depth_data(nb::handle depth);

// (image type code, prepared image)
std::pair<int, nb::object> prepare_rgb_for_encoding(nb::handle image, nb::handle encoding,
                                                    nb::handle format);
nb::object encode_jpeg(nb::handle img_bgr, nb::handle quality);
nb::object encode_png(nb::handle img, nb::handle compression_level);
nb::object decode_jpeg(nb::handle jpeg_data, nb::handle img_type, nb::handle format);
nb::object decode_png(nb::handle png_data, nb::handle img_type, nb::handle format);

nb::object encode_depth_png(nb::handle depth, nb::handle scale, nb::handle compression_level);
nb::object encode_depth_tiff(nb::handle depth);
nb::object decode_depth_png(nb::handle png_data, nb::handle scale);
nb::object decode_depth_tiff(nb::handle tiff_data);

// The image codec's shortcut for a colour image in RGB order headed for JPEG:
// when the shared encoder is the native one, the RGB pixels go to it as
// they are (the same picture, without a full-frame conversion to BGR).
// Returns an invalid object when that path does not apply or fails; the
// caller then prepares the image the ordinary way.
nb::object try_encode_rgb_jpeg(nb::handle uint8_rgb_image, nb::handle quality);

}  // namespace tessmir::serialization::image

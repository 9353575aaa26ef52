// tessmir.serialization.image.rgb: the image codec (RGBImage messages).
#include "serialization/image/rgb.hpp"

#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"
#include "serialization/image/ndarray.hpp"
#include "serialization/image/utils.hpp"
#include "serialization/protobuf/messages.hpp"

namespace tessmir::serialization::image {

namespace {

// Bound to the module at initialisation, so warnings are logged under its name.
rt::ModuleLogger log;
// Set when the module initialises. All of these are used only after that.
nb::handle rgb_image_class;
// The module's own bound functions, handed out by serialize_image_function and
// deserialize_image_function.
nb::handle native_serialize, native_deserialize;

// min(9, max(0, quality // 10))
nb::object png_level(nb::handle quality) {
    // Floor division is done by Python, so any number it accepts works. Quality 95 gives 9, 45
    // gives 4, -5 gives -1 and is raised to 0, and 150 gives 15 and is lowered to 9.
    nb::object level = rt::checked(PyNumber_FloorDivide(quality.ptr(), nb::int_(10).ptr()));
    nb::object zero = nb::int_(0), nine = nb::int_(9);
    if (level < zero)  // max(0, level) keeps level unless 0 is larger
        level = zero;
    if (nine < level)
        level = nine;
    return level;
}

// A colour image in RGB order that can go to TurboJPEG as it is.
bool rgb_uint8_colour(nb::handle array) {
    // The view may copy a non-contiguous array just to answer this.
    ArrayView view(array);
    return view.code() == 'B' && view.ndim() == 3 && view.dim(2) == 3;
}

}  // namespace

nb::object serialize_image(nb::handle data, nb::handle quality, nb::handle encoding,
                           nb::handle format) {
    ParsedInput input = parse_input_data(data);
    // Height and width are taken from the array as given, before any preparation changes it.
    nb::object shape = input.array.attr("shape");

    int type_code = 0;
    nb::object file;
    // The direct path is taken only for JPEG, a colour order other than BGR, and a uint8 H x W x 3
    // array. type_code stays 0, so the message is marked RGB.
    if (rt::is_text(encoding, "jpeg") && !rt::is_text(format, "bgr") &&
        rgb_uint8_colour(input.array))
        file = try_encode_rgb_jpeg(input.array, quality);
    // An invalid result from try_encode_rgb_jpeg sends the array through the general path instead.
    if (!file.is_valid()) {
        // A returned code of 0 marks the message RGB; any other code marks it GRAYSCALE.
        auto [code, prepared] = prepare_rgb_for_encoding(input.array, encoding, format);
        type_code = code;
        if (rt::is_text(encoding, "jpeg"))
            file = encode_jpeg(prepared, quality);
        else if (rt::is_text(encoding, "png"))
            file = encode_png(prepared, png_level(quality));
        else
            rt::raise(PyExc_ValueError, "Unsupported encoding: " + rt::text(encoding));
    }

    nb::object message = nb::borrow(rgb_image_class)();
    message.attr("type") = nb::borrow(rgb_image_class).attr(type_code == 0 ? "RGB" : "GRAYSCALE");
    message.attr("height") = shape[0];
    message.attr("width") = shape[1];
    message.attr("data") = file;
    message.attr("encoding") = encoding;
    // timestamp_ns stays unset when no timestamp came in, which deserialize_image tells apart with
    // has_field.
    if (input.has_timestamp)
        message.attr("timestamp_ns") = input.timestamp_ns;
    return message.attr("SerializeToString")();
}

nb::object deserialize_image(nb::handle data, nb::handle format) {
    nb::object message = parse_message(rgb_image_class, data);
    nb::object rgb = nb::borrow(rgb_image_class).attr("RGB");
    // Any type other than RGB, GRAYSCALE or an unknown value, is decoded as code 1.
    int type_code = rt::compare(message.attr("type"), rgb, Py_EQ) ? 0 : 1;
    // A message without an encoding field is treated as JPEG.
    nb::object encoding = has_field(message, "encoding") ? nb::object(message.attr("encoding"))
                                                         : nb::object(nb::str("jpeg"));
    nb::object file = message.attr("data");
    nb::object code = nb::int_(type_code);

    nb::object img;
    if (rt::is_text(encoding, "jpeg")) {
        img = decode_jpeg(file, code, format);
    } else if (rt::is_text(encoding, "png")) {
        img = decode_png(file, code, format);
    } else {
        log.warning("Unknown encoding '" + rt::text(encoding) + "', trying JPEG");
        img = decode_jpeg(file, code, format);
    }
    // The decoders signal failure by returning None.
    if (img.is_none())
        rt::raise(PyExc_ValueError,
                  "Failed to decode image data with encoding: " + rt::text(encoding));

    nb::object expected = nb::make_tuple(message.attr("height"), message.attr("width"));
    // Compares (height, width) from the message with img.shape[:2]; a mismatch only logs a warning
    // and the picture is still returned.
    nb::object got = img.attr("shape")[nb::slice(nb::none(), nb::int_(2), nb::none())];
    if (!rt::compare(expected, got, Py_EQ))
        log.warning("Image size mismatch: expected " + rt::text(expected) + ", got " +
                    rt::text(got));

    nb::object timestamp =
        has_field(message, "timestamp_ns") ? nb::object(message.attr("timestamp_ns")) : nb::none();
    return format_return_value(img, timestamp);
}

nb::handle serialize_image_function() {
    // Importing the module runs its initialisation, which sets the handle.
    if (!native_serialize.is_valid())
        rt::import("tessmir.serialization.image.rgb");
    return native_serialize;
}

nb::handle deserialize_image_function() {
    if (!native_deserialize.is_valid())
        rt::import("tessmir.serialization.image.rgb");
    return native_deserialize;
}

TESSMIR_MODULE(serialization_image_rgb, "tessmir.serialization.image.rgb", false) {
    m.attr("__doc__") = "Image serialization using protobuf (RGB/BGR/Grayscale).";
    m.attr("image_pb2") = rt::import("tessmir.serialization.protobuf.image_pb2");
    log.bind(m);
    // Helpers from the Python utils module are re-exported as attributes of this module.
    for (const char *name : {"decode_jpeg", "decode_png", "encode_jpeg", "encode_png",
                             "format_return_value", "parse_input_data", "prepare_rgb_for_encoding"})
        m.attr(name) = rt::from_import("tessmir.serialization.image.utils", name);
    rgb_image_class = message_class("tessmir.serialization.protobuf.image_pb2", "RGBImage");

    rt::def(m, "serialize_image", &serialize_image,
            nb::sig("def serialize_image(data: NDArray[Any] | dict[str, Any], quality: int = 90, "
                    "encoding: str = 'jpeg', format: str = 'rgb') -> bytes"),
            nb::arg("data").none(), nb::arg("quality").none() = 90,
            nb::arg("encoding").none() = "jpeg", nb::arg("format").none() = "rgb",
            "Serialize image (RGB/BGR/grayscale) using protobuf.\n\n"
            "Args:\n"
            "    data: Image array (HxW, HxWx1 or HxWx3, uint8) or a dict with 'data' (the\n"
            "        array) and an optional 'timestamp' in nanoseconds.\n"
            "    quality: JPEG quality (0-100); for PNG the compression level is\n"
            "        min(9, max(0, quality // 10)).\n"
            "    encoding: 'jpeg' or 'png'.\n"
            "    format: Channel order of a colour array, 'rgb' or 'bgr'.\n\n"
            "Returns:\n    The bytes of an RGBImage message.\n\n"
            "Raises:\n"
            "    ValueError: If the input, its shape or the encoding is not supported.\n"
            "    RuntimeError: If the image cannot be encoded.");
    rt::def(m, "deserialize_image", &deserialize_image,
            nb::sig("def deserialize_image(data: bytes | bytearray, "
                    "format: str = 'rgb') -> NDArray[np.uint8] | _Timestamped"),
            nb::arg("data").none(), nb::arg("format").none() = "rgb",
            "Deserialize image (RGB/BGR/grayscale) from protobuf.\n\n"
            "Args:\n"
            "    data: The bytes of an RGBImage message.\n"
            "    format: Channel order of a colour result, 'rgb' or 'bgr'.\n\n"
            "Returns:\n    The image array, or a dict with 'data' and 'timestamp' when the\n"
            "    message carries a timestamp.\n\n"
            "Raises:\n    ValueError: If the picture cannot be decoded.");
    // Kept for the process so the handles given out stay valid.
    native_serialize = rt::keep_for_process(m.attr("serialize_image"));
    native_deserialize = rt::keep_for_process(m.attr("deserialize_image"));
}

}  // namespace tessmir::serialization::image

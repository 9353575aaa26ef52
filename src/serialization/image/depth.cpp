// tessmir.serialization.image.depth: the depth codec (DepthImage messages).
#include "runtime/attrs.hpp"
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/image/ndarray.hpp"
#include "serialization/image/utils.hpp"
#include "serialization/protobuf/messages.hpp"

namespace tessmir::serialization::image {

namespace {

// Bound to this module during module set-up; the unknown-encoding and size-mismatch warnings of
// deserialize_depth go through it.
rt::ModuleLogger log;
// Looked up once during module set-up. Both codec functions call it, so they rely on the module
// having been initialised first.
nb::handle depth_image_class;

// The input array as 32-bit floats with every NaN and infinity made 0.
nb::object cleaned_depth(nb::handle array) {
    // clean_depth_data copies float32 input itself; anything else is cast
    // first, so that values beyond float32's range are cleaned too.
    if (rt::compare(array.attr("dtype"), rt::numpy().attr("float32"), Py_EQ) && is_ndarray(array))
        return clean_depth_data(array);
    return clean_depth_data(array.attr("astype")(rt::numpy().attr("float32")));
}

}  // namespace

// Parses the input (an array, or a dict with a timestamp) and cleans the depth to float32. It then
// encodes it as a PNG using the caller's scale and compression, or as a TIFF. Finally it fills a
// DepthImage message and returns its serialized bytes. An unsupported encoding raises ValueError
// before any message is built.
nb::object serialize_depth(nb::handle data, nb::handle depth_scale, nb::handle compression_level,
                           nb::handle encoding) {
    ParsedInput input = parse_input_data(data);
    nb::object depth = cleaned_depth(input.array);

    nb::object file, scale;
    if (rt::is_text(encoding, "png")) {
        file = encode_depth_png(depth, depth_scale, compression_level);
        scale = nb::borrow(depth_scale);
    } else if (rt::is_text(encoding, "tiff")) {
        file = encode_depth_tiff(depth);
        // TIFF holds float metres as they are, so the stored scale is 1.0 whatever depth_scale was
        // passed.
        scale = nb::float_(1.0);
    } else {
        // Every encoding other than exactly "png" or "tiff" ends here.
        rt::raise(PyExc_ValueError, "Unsupported encoding: " + rt::text(encoding));
    }

    // The shape is read from the cleaned array. The first axis is height and the second is width:
    // a (480, 640) array gives height 480 and width 640.
    nb::object shape = depth.attr("shape");
    nb::object message = nb::borrow(depth_image_class)();
    message.attr("height") = shape[0];
    message.attr("width") = shape[1];
    message.attr("scale") = scale;
    message.attr("data") = file;
    message.attr("encoding") = encoding;
    // The timestamp field is set only when the input dict carried one. Otherwise it stays absent,
    // and deserialize_depth then passes None on as the timestamp.
    if (input.has_timestamp)
        message.attr("timestamp_ns") = input.timestamp_ns;
    return message.attr("SerializeToString")();
}

// Parses the message bytes and decodes the picture by its encoding, with PNG using the stored
// scale. It checks the decoded size against the stored height and width, then returns the array,
// alone or with the message's timestamp, through format_return_value.
nb::object deserialize_depth(nb::handle data) {
    nb::object message = parse_message(depth_image_class, data);
    // A message without an encoding field is treated as PNG.
    nb::object encoding = has_field(message, "encoding") ? nb::object(message.attr("encoding"))
                                                         : nb::object(nb::str("png"));
    nb::object file = message.attr("data");
    nb::object depth;
    if (rt::is_text(encoding, "tiff")) {
        depth = decode_depth_tiff(file);
    } else {
        // Unknown encodings are not refused: they are logged, then decoded as PNG.
        if (!rt::is_text(encoding, "png"))
            log.warning("Unknown encoding '" + rt::text(encoding) + "', trying PNG");
        depth = decode_depth_png(file, message.attr("scale"));
    }

    nb::object expected = nb::make_tuple(message.attr("height"), message.attr("width"));
    nb::object shape = depth.attr("shape");
    // A mismatch is only logged; the array is returned with the shape it decoded to.
    if (!rt::compare(expected, shape, Py_EQ))
        log.warning("Depth size mismatch: expected " + rt::text(expected) + ", got " +
                    rt::text(shape));

    // None is passed when the message has no timestamp_ns field.
    nb::object timestamp =
        has_field(message, "timestamp_ns") ? nb::object(message.attr("timestamp_ns")) : nb::none();
    return format_return_value(depth, timestamp);
}

// Sets up the module: it binds the logger, exposes np, image_pb2 and the utils helpers as
// attributes, and looks up the DepthImage class. Only after that does it define the two functions
// that rely on that class.
TESSMIR_MODULE(serialization_image_depth, "tessmir.serialization.image.depth", false) {
    m.attr("__doc__") = "Depth image serialization using protobuf.";
    m.attr("np") = rt::numpy();
    log.bind(m);
    m.attr("image_pb2") = rt::import("tessmir.serialization.protobuf.image_pb2");
    for (const char *name :
         {"clean_depth_data", "decode_depth_png", "decode_depth_tiff", "encode_depth_png",
          "encode_depth_tiff", "format_return_value", "parse_input_data"})
        m.attr(name) = rt::from_import("tessmir.serialization.image.utils", name);
    depth_image_class = message_class("tessmir.serialization.protobuf.image_pb2", "DepthImage");

    // Every argument also accepts None, which is handed on as it is to the parsing and encoding
    // helpers.
    rt::def(m, "serialize_depth", &serialize_depth,
            nb::sig("def serialize_depth(data: NDArray[Any] | dict[str, Any], "
                    "depth_scale: float = 1000.0, compression_level: int = 1, "
                    "encoding: str = 'png') -> bytes"),
            nb::arg("data").none(), nb::arg("depth_scale").none() = 1000.0,
            nb::arg("compression_level").none() = 1, nb::arg("encoding").none() = "png",
            "Serialize depth image using protobuf.\n\n"
            "Args:\n"
            "    data: Depth array in metres (HxW) or a dict with 'data' (the array) and an\n"
            "        optional 'timestamp' in nanoseconds. Any numeric type is taken as metres.\n"
            "    depth_scale: Stored units per metre for PNG (1000.0 stores millimetres).\n"
            "    compression_level: PNG compression level (0-9).\n"
            "    encoding: 'png' (16-bit scaled units) or 'tiff' (32-bit float metres).\n\n"
            "Returns:\n    The bytes of a DepthImage message.\n\n"
            "Raises:\n"
            "    ValueError: If the input or the encoding is not supported.\n"
            "    RuntimeError: If the depth image cannot be encoded.");
    rt::def(
        m, "deserialize_depth", &deserialize_depth,
        nb::sig(
            "def deserialize_depth(data: bytes | bytearray) -> NDArray[np.float32] | _Timestamped"),
        nb::arg("data").none(),
        "Deserialize depth data from protobuf.\n\n"
        "Args:\n    data: The bytes of a DepthImage message.\n\n"
        "Returns:\n    Depth array in metres (float32), or a dict with 'data' and 'timestamp'\n"
        "    when the message carries a timestamp.\n\n"
        "Raises:\n    ValueError: If the depth picture cannot be decoded.");
}

}  // namespace tessmir::serialization::image

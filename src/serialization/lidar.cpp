// tessmir.serialization.lidar: the 2D laser scan codec (LidarScan2D messages).
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/protobuf/messages.hpp"

namespace tessmir::serialization {

namespace {

nb::handle scan_class;

// Seven optional scan fields whose names are both the dictionary keys and the message fields; each
// is copied only when present, as a float.
constexpr const char *kMetadata[] = {"angle_min", "angle_max", "angle_increment", "time_increment",
                                     "scan_time", "range_min", "range_max"};

nb::module_ np() { return nb::borrow<nb::module_>(rt::numpy()); }

// value.astype(dtype).tolist() for an array, else list(value)
nb::object listed(nb::handle value, const char *dtype) {
    // An array is cast before tolist, so float64 ranges are written rounded to float32; a plain
    // list goes in with its values unchanged.
    if (nb::hasattr(value, "astype"))
        return value.attr("astype")(np().attr(dtype)).attr("tolist")();
    return rt::checked(PySequence_List(value.ptr()));
}

// The qualities field holds 32-bit values; the decoded array holds 8 bits, and
// a value that does not fit is reported rather than wrapped.
nb::object qualities_array(nb::handle field) {
    // Widening to uint32 first lets values above 255 be seen, which a direct uint8 cast would
    // wrap.
    nb::object wide = np().attr("array")(field, nb::arg("dtype") = np().attr("uint32"));
    nb::object too_large =
        rt::checked(PyObject_RichCompare(wide.ptr(), nb::int_(255).ptr(), Py_GT));
    if (nb::cast<bool>(nb::bool_(too_large.attr("any")()))) {
        // argmax over the boolean mask gives the first True index, e.g. qualities [10, 300, 400]
        // report 300.
        nb::object first = wide[np().attr("argmax")(too_large)];
        rt::raise(PyExc_ValueError, "Laser scan quality " + rt::text(first) +
                                        " does not fit the 8-bit range 0 to 255");
    }
    // Every value is at most 255 here, so the cast loses nothing.
    return wide.attr("astype")(np().attr("uint8"));
}

constexpr const char *kSerializeDoc = R"doc(Serialize 2D LiDAR scan data using protobuf.

Args:
    data: Laser scan dictionary:
        ranges: range of each beam in metres (required);
        angles: angle of each beam in radians (required);
        qualities: quality of each beam, 0 to 255 (optional);
        timestamp: time stamp in nanoseconds (optional);
        angle_min, angle_max, angle_increment, time_increment, scan_time,
        range_min, range_max: scan metadata (optional, carried unchanged).

Returns:
    The bytes of a LidarScan2D message.

Raises:
    KeyError: If ranges or angles is missing.

Example:
    payload = serialize_lidar_2d({"ranges": ranges, "angles": angles,
                                  "timestamp": time.time_ns()})
)doc";

constexpr const char *kDeserializeDoc = R"doc(Deserialize 2D LiDAR scan data from protobuf.

Args:
    data: The bytes of a LidarScan2D message.

Returns:
    Dictionary with ranges and angles (float32 arrays), qualities (uint8 array; only
    when present), timestamp (nanoseconds; only when set) and each metadata value
    that is set.

Raises:
    ValueError: If a stored quality is above 255.

Example:
    scan = deserialize_lidar_2d(payload)
    closest = scan["ranges"].min()
)doc";

}  // namespace

nb::object serialize_lidar_2d(nb::handle data) {
    // Indexing rather than get makes a missing ranges or angles raise KeyError.
    nb::object ranges = data[nb::str("ranges")];
    nb::object angles = data[nb::str("angles")];
    nb::object message = nb::borrow(scan_class)();
    message.attr("ranges").attr("extend")(listed(ranges, "float32"));
    message.attr("angles").attr("extend")(listed(angles, "float32"));

    nb::object get = data.attr("get");
    nb::object qualities = get("qualities");
    // An empty qualities sequence is treated like a missing one and leaves the field empty.
    if (!qualities.is_none() && nb::len(qualities) > 0)
        message.attr("qualities").attr("extend")(listed(qualities, "uint32"));
    nb::object timestamp = get("timestamp");
    if (!timestamp.is_none()) {
        // As in the IMU codec, a float time stamp is truncated toward zero by PyNumber_Long.
        message.attr("timestamp_ns") = rt::checked(PyNumber_Long(timestamp.ptr()));
    }
    for (const char *key : kMetadata) {
        nb::str name(key);
        // PySequence_Contains is Python's in test on the mapping; it returns -1 with an error set,
        // which is rethrown.
        int present = PySequence_Contains(data.ptr(), name.ptr());
        if (present < 0)
            throw nb::python_error();
        if (present) {
            // PyNumber_Float turns an int such as 5 into 5.0; a key present with a non-numeric
            // value such as None raises TypeError.
            message.attr(name) = rt::checked(PyNumber_Float(nb::object(data[name]).ptr()));
        }
    }
    return message.attr("SerializeToString")();
}

nb::object deserialize_lidar_2d(nb::handle data) {
    nb::object message = parse_message(scan_class, data);
    nb::dict out;
    out["ranges"] =
        np().attr("array")(message.attr("ranges"), nb::arg("dtype") = np().attr("float32"));
    out["angles"] =
        np().attr("array")(message.attr("angles"), nb::arg("dtype") = np().attr("float32"));
    nb::object qualities = message.attr("qualities");
    // Only a non-empty field is decoded, and the range check there may raise ValueError for the
    // whole call.
    if (nb::len(qualities) > 0)
        out["qualities"] = qualities_array(qualities);
    if (has_field(message, "timestamp_ns"))
        out["timestamp"] = message.attr("timestamp_ns");
    // Iterates the same key list as the writer, so each metadata value round-trips under its own
    // name.
    for (const char *key : kMetadata)
        if (has_field(message, key))
            out[key] = message.attr(key);
    return out;
}

TESSMIR_MODULE(serialization_lidar, "tessmir.serialization.lidar", false) {
    m.attr("__doc__") =
        "LiDAR serialization using protobuf.\n\n"
        "2D laser scans (ranges, angles, qualities, a timestamp and scan metadata) as\n"
        "LidarScan2D messages.";
    m.attr("np") = rt::numpy();
    m.attr("lidar2d_pb2") = rt::import("tessmir.serialization.protobuf.lidar2d_pb2");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Dict"})
        m.attr(name) = typing.attr(name);
    // Resolved before the two functions are registered, so every call finds scan_class set.
    scan_class = message_class("tessmir.serialization.protobuf.lidar2d_pb2", "LidarScan2D");

    rt::def(m, "serialize_lidar_2d", &serialize_lidar_2d,
            nb::sig("def serialize_lidar_2d(data: Mapping[str, Any]) -> bytes"),
            nb::arg("data").none(), kSerializeDoc);
    // none() on the argument lets None reach parse_message, which reports it in its own way.
    rt::def(m, "deserialize_lidar_2d", &deserialize_lidar_2d,
            nb::sig("def deserialize_lidar_2d(data: bytes | bytearray) -> _LaserScan"),
            nb::arg("data").none(), kDeserializeDoc);
}

}  // namespace tessmir::serialization

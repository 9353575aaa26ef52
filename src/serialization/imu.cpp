// tessmir.serialization.imu: the inertial sample codec (IMUData messages).
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/protobuf/messages.hpp"

namespace tessmir::serialization {

namespace {

// The IMUData message class, set once by the module initialiser below; both codecs call it to
// build or parse messages, so neither can run before that.
nb::handle imu_class;

// Wraps the runtime's shared numpy module as a module object on each call, so callers can use
// attribute access on it.
nb::module_ np() { return nb::borrow<nb::module_>(rt::numpy()); }

// value.tolist() when it has one, else list(value)
nb::object listed(nb::handle value) {
    // NumPy arrays and anything else with tolist yield plain Python numbers, which the repeated
    // message fields accept; other sequences are copied with list().
    if (nb::hasattr(value, "tolist"))
        return value.attr("tolist")();
    return rt::checked(PySequence_List(value.ptr()));
}

// data.get(key, data.get(alternative, fallback)): the short key wins whenever
// it is present, whatever its value.
nb::object lookup(nb::handle get, const char *key, const char *alternative, nb::handle fallback) {
    // The inner get runs first on every call, so the alternative key is looked up even when the
    // short key is there; a short key present with value None returns None, not the alternative.
    return get(key, get(alternative, fallback));
}

// Always float32, so every decoded vector has one element type whatever the message held.
nb::object float32_array(nb::handle values) {
    return np().attr("array")(values, nb::arg("dtype") = np().attr("float32"));
}

constexpr const char *kSerializeDoc = R"doc(Serialize IMU data using protobuf.

Args:
    data: Inertial sample dictionary:
        acc (or acceleration): acceleration x, y, z in m/s^2 (default zeros);
        gyro (or angular_velocity): angular velocity x, y, z in rad/s (default zeros);
        quat (or orientation): orientation quaternion w, x, y, z (default 1, 0, 0, 0);
        mag (or magnetometer): magnetometer x, y, z in uT (optional; an array of
            zeros is left out);
        timestamp: time stamp in nanoseconds (optional).
        The short key wins whenever it is present.

Returns:
    The bytes of an IMUData message.

Example:
    payload = serialize_imu({"acc": np.array([0.0, 0.0, 9.81]),
                             "gyro": [0.0, 0.0, 0.1],
                             "timestamp": time.time_ns()})
)doc";

constexpr const char *kDeserializeDoc = R"doc(Deserialize IMU data from protobuf.

Args:
    data: The bytes of an IMUData message.

Returns:
    Dictionary with acc and gyro (float32, 3 values; zeros when the message holds
    fewer), quat (float32, 4 values; 1, 0, 0, 0 when it holds fewer), mag (float32,
    3 values; only when the message holds at least three) and timestamp
    (nanoseconds; only when set).

Example:
    sample = deserialize_imu(payload)
    ax, ay, az = sample["acc"]
)doc";

}  // namespace

nb::object serialize_imu(nb::handle data) {
    nb::object get = data.attr("get");
    // The default zeros(3) is float64; listed turns it into three Python floats before it reaches
    // the message.
    nb::object acc = lookup(get, "acc", "acceleration", np().attr("zeros")(3));
    nb::object gyro = lookup(get, "gyro", "angular_velocity", np().attr("zeros")(3));
    nb::object quat =
        lookup(get, "quat", "orientation", np().attr("array")(nb::make_tuple(1.0, 0.0, 0.0, 0.0)));
    // None marks a sample without a magnetometer; any other value goes through the non-zero test
    // below.
    nb::object mag = lookup(get, "mag", "magnetometer", nb::none());
    nb::object timestamp = get("timestamp");

    nb::object message = nb::borrow(imu_class)();
    message.attr("acc").attr("extend")(listed(acc));
    message.attr("gyro").attr("extend")(listed(gyro));
    message.attr("quat").attr("extend")(listed(quat));
    if (!mag.is_none()) {
        // For an array this compares each element with 0; np.any then keeps mag only when some
        // component is non-zero, e.g. an array [0, 0, 0] is left out while [0, 0, 0.5] is written.
        nb::object nonzero = rt::checked(PyObject_RichCompare(mag.ptr(), nb::int_(0).ptr(), Py_NE));
        if (nb::cast<bool>(nb::bool_(np().attr("any")(nonzero))))
            message.attr("mag").attr("extend")(listed(mag));
    }
    if (!timestamp.is_none()) {
        // PyNumber_Long accepts any integral value and truncates a float toward zero, e.g. 1.5e9
        // becomes 1500000000.
        message.attr("timestamp_ns") = rt::checked(PyNumber_Long(timestamp.ptr()));
    }
    return message.attr("SerializeToString")();
}

nb::object deserialize_imu(nb::handle data) {
    nb::object message = parse_message(imu_class, data);
    nb::dict out;
    // Slices off the first n values; anything the message holds beyond n is dropped from the
    // result.
    auto head = [](nb::handle field, int n) {
        return field[nb::slice(nb::none(), nb::int_(n), nb::none())];
    };
    for (const char *name : {"acc", "gyro"}) {
        nb::object field = message.attr(name);
        // A field with fewer than three values decodes as all zeros, not padded, e.g. acc [1, 2]
        // becomes [0, 0, 0].
        out[name] = nb::len(field) >= 3
                        ? float32_array(head(field, 3))
                        : np().attr("zeros")(3, nb::arg("dtype") = np().attr("float32"));
    }
    nb::object quat = message.attr("quat");
    // Fewer than four stored components fall back to the identity quaternion w=1.
    out["quat"] = nb::len(quat) >= 4 ? float32_array(head(quat, 4))
                                     : float32_array(nb::make_tuple(1.0, 0.0, 0.0, 0.0));
    nb::object mag = message.attr("mag");
    if (nb::len(mag) >= 3)
        out["mag"] = float32_array(head(mag, 3));
    // Relies on the message's field presence, so the key is absent rather than 0 when no time
    // stamp was set.
    if (has_field(message, "timestamp_ns"))
        out["timestamp"] = message.attr("timestamp_ns");
    return out;
}

TESSMIR_MODULE(serialization_imu, "tessmir.serialization.imu", false) {
    m.attr("__doc__") =
        "IMU serialization using protobuf.\n\n"
        "Inertial samples (acceleration, angular velocity, orientation, magnetometer and a\n"
        "timestamp) as IMUData messages.";
    m.attr("np") = rt::numpy();
    m.attr("imu_pb2") = rt::import("tessmir.serialization.protobuf.imu_pb2");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Dict"})
        m.attr(name) = typing.attr(name);
    // Resolved before the functions are registered, so any call from Python finds imu_class set.
    imu_class = message_class("tessmir.serialization.protobuf.imu_pb2", "IMUData");

    rt::def(m, "serialize_imu", &serialize_imu,
            nb::sig("def serialize_imu(data: Mapping[str, Any]) -> bytes"), nb::arg("data").none(),
            kSerializeDoc);
    rt::def(m, "deserialize_imu", &deserialize_imu,
            nb::sig("def deserialize_imu(data: bytes | bytearray) -> _IMUSample"),
            nb::arg("data").none(), kDeserializeDoc);
}

}  // namespace tessmir::serialization

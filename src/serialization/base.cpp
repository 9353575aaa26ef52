// tessmir.serialization.base: the kinds of the automatic codec and the codec
// itself (type byte + payload).
//
// The codecs of the kinds are looked up on every call in the modules that
// define them, so that callers may replace them; the library's own codecs
// are then called directly from C++ rather than through Python.
#include "serialization/base.hpp"

#include "runtime/runtime.hpp"
#include "serialization/image/ndarray.hpp"
#include "serialization/basic.hpp"
#include "serialization/image/rgb.hpp"
#include "serialization/numpy_serializer.hpp"

#include <array>
#include <cstring>

namespace tessmir::serialization {

namespace {

// The kinds in wire order: a kind's position is its type byte.
constexpr std::array<std::pair<const char *, const char *>, 12> kKinds = {{
    {"JSON", "json"}, {"PICKLE", "pickle"}, {"NUMPY", "numpy"}, {"IMAGE", "image"},
    {"DEPTH", "depth"}, {"IMU", "imu"}, {"LIDAR_2D", "lidar_2d"}, {"FLOAT", "float"},
    {"INT", "int"}, {"STRING", "string"}, {"BYTES", "bytes"}, {"PROTOBUF", "protobuf"},
}};
enum Kind : int {
    JSON = 0, PICKLE, NUMPY, IMAGE, DEPTH, IMU, LIDAR_2D, FLOAT, INT, STRING, BYTES, PROTOBUF,
};
constexpr int kKindCount = static_cast<int>(kKinds.size());

std::array<nb::handle, kKindCount> members;      // the enumeration's members
std::array<nb::handle, kKindCount> type_bytes;   // bytes([i])
nb::handle empty_bytes, struct_unpack, uint8_dtype;
nb::handle native_serialize_auto, native_deserialize_auto;

// ---- the codec modules, looked up at call time ----------------------------------

struct CodecModule {
    const char *name;
    nb::handle interned;  // the module name as a str
};
CodecModule basic_module{"tessmir.serialization.basic", {}};
CodecModule numpy_module{"tessmir.serialization.numpy_serializer", {}};
CodecModule rgb_module{"tessmir.serialization.image.rgb", {}};

nb::object loaded(CodecModule &cm) {
    if (!cm.interned.is_valid())
        cm.interned = rt::keep(nb::str(cm.name));
    PyObject *module = PyImport_GetModule(cm.interned.ptr());
    if (module)
        return nb::steal(module);
    if (PyErr_Occurred())
        throw nb::python_error();
    return rt::import(cm.name);
}

struct CodecModules {
    nb::object basic, numpy, rgb;
};

// `from basic import ...; from numpy_serializer import ...; from image.rgb
// import ...`, as every call does: the first call loads the modules.
CodecModules codec_modules() {
    CodecModules m;
    m.basic = loaded(basic_module);
    m.numpy = loaded(numpy_module);
    m.rgb = loaded(rgb_module);
    return m;
}

nb::object codec(nb::handle module, const char *name) {
    PyObject *fn = PyObject_GetAttrString(module.ptr(), name);
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                         rt::text(module.attr("__name__")) + "'");
    }
    return nb::steal(fn);
}

// The codec functions as their modules defined them, recorded when the
// package loads them (before any caller can replace them): a codec found to
// be one of these is called directly.
enum Codec : int {
    SER_JSON, SER_PICKLE, SER_FLOAT, SER_INT, SER_STRING, SER_NUMPY,
    DE_JSON, DE_PICKLE, DE_FLOAT, DE_INT, DE_STRING, DE_NUMPY, CODEC_COUNT,
};
constexpr const char *kCodecNames[CODEC_COUNT] = {
    "serialize_json", "serialize_pickle", "serialize_float", "serialize_int", "serialize_string",
    "serialize_numpy", "deserialize_json", "deserialize_pickle", "deserialize_float",
    "deserialize_int", "deserialize_string", "deserialize_numpy",
};
std::array<nb::handle, CODEC_COUNT> originals;

nb::object call(nb::handle fn, nb::handle arg) {
    PyObject *args[] = {arg.ptr()};
    PyObject *out = PyObject_Vectorcall(fn.ptr(), args, 1, nullptr);
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

nb::object image_serializer(const CodecModules &m, nb::handle data) {
    nb::object fn = codec(m.rgb, "serialize_image");
    if (fn.is(image::serialize_image_function())) {
        static nb::handle quality = rt::keep(nb::int_(90)), jpeg = rt::keep(nb::str("jpeg")),
                          rgb = rt::keep(nb::str("rgb"));
        return image::serialize_image(data, quality, jpeg, rgb);
    }
    return call(fn, data);
}

nb::object image_deserializer(const CodecModules &m, nb::handle payload) {
    nb::object fn = codec(m.rgb, "deserialize_image");
    if (fn.is(image::deserialize_image_function())) {
        static nb::handle rgb = rt::keep(nb::str("rgb"));
        return image::deserialize_image(payload, rgb);
    }
    return call(fn, payload);
}

// ---- kinds ----------------------------------------------------------------------

// The position of the hint among the members, by equality from the first.
int kind_of_hint(nb::handle hint) {
    for (int i = 0; i < kKindCount; ++i) {
        int eq = PyObject_RichCompareBool(members[i].ptr(), hint.ptr(), Py_EQ);
        if (eq < 0)
            throw nb::python_error();
        if (eq)
            return i;
    }
    nb::object repr = nb::steal(PyObject_Repr(hint.ptr()));
    if (!repr.is_valid())
        throw nb::python_error();
    rt::raise(PyExc_ValueError, rt::text(repr) + " is not in list");
}

int detect_kind(nb::handle data) {
    PyObject *p = data.ptr();
    if (PyDict_Check(p) || PyList_Check(p))
        return JSON;
    if (image::is_ndarray(data)) {
        nb::object ndim = data.attr("ndim");
        if (ndim.equal(nb::int_(2)) || ndim.equal(nb::int_(3))) {
            int eq = PyObject_RichCompareBool(data.attr("dtype").ptr(), uint8_dtype.ptr(), Py_EQ);
            if (eq < 0)
                throw nb::python_error();
            if (eq)
                return IMAGE;
        }
        return NUMPY;
    }
    if (PyFloat_Check(p))
        return FLOAT;
    if (PyLong_Check(p))
        return INT;
    if (PyUnicode_Check(p))
        return STRING;
    if (PyBytes_Check(p))
        return BYTES;
    return PICKLE;
}

// The type byte followed by the payload, as one new byte string.
nb::object tagged(int kind, nb::handle payload) {
    if (PyBytes_CheckExact(payload.ptr())) {
        Py_ssize_t n = PyBytes_GET_SIZE(payload.ptr());
        PyObject *out = PyBytes_FromStringAndSize(nullptr, n + 1);
        if (!out)
            throw nb::python_error();
        char *buf = PyBytes_AS_STRING(out);
        buf[0] = static_cast<char>(kind);
        std::memcpy(buf + 1, PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(n));
        return nb::steal(out);
    }
    PyObject *out = PyNumber_Add(type_bytes[kind].ptr(), payload.ptr());
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

}  // namespace

void remember_codecs(nb::handle basic_module, nb::handle numpy_serializer_module) {
    for (int i = 0; i < CODEC_COUNT; ++i) {
        nb::handle module = (i == SER_NUMPY || i == DE_NUMPY) ? numpy_serializer_module : basic_module;
        if (!originals[i].is_valid() && nb::hasattr(module, kCodecNames[i]))
            originals[i] = rt::keep(module.attr(kCodecNames[i]));
    }
}

namespace {

// The payload of `data` by the codec `which` of `module`.
nb::object encode_with(nb::handle module, Codec which, nb::handle data) {
    nb::object fn = codec(module, kCodecNames[which]);
    if (!fn.is(originals[which]))
        return call(fn, data);
    switch (which) {
    case SER_JSON: return serialize_json(data);
    case SER_PICKLE: return serialize_pickle(data);
    case SER_FLOAT: return serialize_float(data);
    case SER_INT: return serialize_int(data);
    case SER_STRING: return serialize_string(data);
    default: return call(fn, data);
    }
}

// The value of the payload that follows the type byte of `data`. The
// library's own decoders read it in place; a replaced decoder is handed the
// payload as a byte string of its own, `data[1:]`.
template <typename Payload>
nb::object decode_with(nb::handle module, Codec which, nb::handle data, Payload &&payload) {
    nb::object fn = codec(module, kCodecNames[which]);
    if (fn.is(originals[which])) {
        switch (which) {
        case DE_JSON: return deserialize_json(data, 1);
        case DE_PICKLE: return deserialize_pickle(data, 1);
        case DE_FLOAT: return deserialize_float(data, 1);
        case DE_INT: return deserialize_int(data, 1);
        case DE_STRING: return deserialize_string(data, nb::handle(), 1);
        case DE_NUMPY: return deserialize_numpy(data, 1);
        default: break;
        }
    }
    return call(fn, payload());
}

}  // namespace

nb::object serialize_auto(nb::handle data, nb::handle type_hint) {
    if (data.is_none())
        return nb::borrow(empty_bytes);
    CodecModules m = codec_modules();

    int hinted = type_hint.is_valid() ? PyObject_IsTrue(type_hint.ptr()) : 0;
    if (hinted < 0)
        throw nb::python_error();
    const int kind = hinted ? kind_of_hint(type_hint) : detect_kind(data);

    nb::object payload;
    switch (kind) {
    case JSON: payload = encode_with(m.basic, SER_JSON, data); break;
    case NUMPY: {
        nb::object fn = codec(m.numpy, "serialize_numpy");
        if (fn.is(originals[SER_NUMPY])) {
            const char type_byte = static_cast<char>(NUMPY);
            return serialize_numpy(data, false, 1, std::string_view(&type_byte, 1));
        }
        payload = call(fn, data);
        break;
    }
    case IMAGE: payload = image_serializer(m, data); break;
    case FLOAT: payload = encode_with(m.basic, SER_FLOAT, data); break;
    case INT: payload = encode_with(m.basic, SER_INT, data); break;
    case STRING: payload = encode_with(m.basic, SER_STRING, data); break;
    case BYTES: payload = nb::borrow(data); break;
    default:  // PICKLE, and the hinted kinds that travel as object streams
        payload = encode_with(m.basic, SER_PICKLE, data);
        break;
    }
    return tagged(kind, payload);
}

nb::object deserialize_auto(nb::handle data) {
    int truth = PyObject_IsTrue(data.ptr());
    if (truth < 0)
        throw nb::python_error();
    if (!truth)
        return nb::none();
    Py_ssize_t size = PyObject_Size(data.ptr());
    if (size < 0)
        throw nb::python_error();
    if (size == 0)
        return nb::none();
    CodecModules m = codec_modules();

    const bool is_bytes = PyBytes_Check(data.ptr());
    long type_byte;
    if (is_bytes) {
        type_byte = static_cast<unsigned char>(PyBytes_AS_STRING(data.ptr())[0]);
    } else {
        nb::object first = data[nb::slice(nb::none(), nb::int_(1), nb::none())];
        type_byte = nb::cast<long>(nb::borrow(struct_unpack)("=B", first)[0]);
    }
    if (type_byte >= kKindCount)
        rt::raise(PyExc_IndexError, "list index out of range");

    // data[1:], made only when something needs it as an object of its own:
    // the library's decoders read a byte string in place.
    nb::object rest;
    auto payload = [&]() -> nb::object {
        if (!rest.is_valid()) {
            if (is_bytes) {
                PyObject *copy =
                    PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()) + 1, size - 1);
                if (!copy)
                    throw nb::python_error();
                rest = nb::steal(copy);
            } else {
                rest = data[nb::slice(nb::int_(1), nb::none(), nb::none())];
            }
        }
        return rest;
    };
    auto decode = [&](nb::handle module, Codec which) -> nb::object {
        if (is_bytes)
            return decode_with(module, which, data, payload);
        return call(codec(module, kCodecNames[which]), payload());
    };

    switch (static_cast<int>(type_byte)) {
    case JSON: return decode(m.basic, DE_JSON);
    case NUMPY: return decode(m.numpy, DE_NUMPY);
    case IMAGE: return image_deserializer(m, payload());
    case FLOAT: return decode(m.basic, DE_FLOAT);
    case INT: return decode(m.basic, DE_INT);
    case STRING: return decode(m.basic, DE_STRING);
    case BYTES: return payload();
    default: return decode(m.basic, DE_PICKLE);
    }
}

nb::handle serialize_auto_function() {
    if (!native_serialize_auto.is_valid())
        rt::import("tessmir.serialization.base");
    return native_serialize_auto;
}

nb::handle deserialize_auto_function() {
    if (!native_deserialize_auto.is_valid())
        rt::import("tessmir.serialization.base");
    return native_deserialize_auto;
}

TESSMIR_MODULE(serialization_base, "tessmir.serialization.base", false) {
    m.attr("__doc__") = "Base serialization functionality and auto-detection.";
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("Enum") = nb::module_::import_("enum").attr("Enum");
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("np") = image::numpy();

    nb::list definition;
    for (auto [name, value] : kKinds)
        definition.append(nb::make_tuple(name, value));
    nb::object kinds = rt::new_enum(m, "SerializationType", definition,
                                    nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    kinds.attr("__doc__") = "Supported serialization types.";
    m.attr("SerializationType") = kinds;
    for (int i = 0; i < kKindCount; ++i) {
        members[i] = rt::keep(kinds.attr(kKinds[i].first));
        char byte = static_cast<char>(i);
        type_bytes[i] = rt::keep(nb::bytes(&byte, 1));
    }
    empty_bytes = rt::keep(nb::bytes("", 0));
    struct_unpack = rt::cached_attr("struct", "unpack");
    uint8_dtype = rt::keep(image::numpy().attr("uint8"));

    m.def("serialize_auto", &serialize_auto, nb::arg("data").none(),
          nb::arg("type_hint").none() = nb::none(),
          "Serialize data with automatic type detection.\n\n"
          "Args:\n"
          "    data: The value to serialize.\n"
          "    type_hint: A SerializationType (or its value) to use instead of detection.\n\n"
          "Returns:\n"
          "    One type byte (the kind's position in SerializationType) followed by the\n"
          "    kind's payload; empty bytes for None.\n\n"
          "Raises:\n"
          "    ValueError: If type_hint is not a SerializationType value.");
    m.def("deserialize_auto", &deserialize_auto, nb::arg("data").none(),
          "Deserialize data written by serialize_auto.\n\n"
          "Args:\n    data: The type-tagged payload.\n\n"
          "Returns:\n    The decoded value; None for an empty payload.\n\n"
          "Raises:\n    IndexError: If the type byte names no kind.");
    native_serialize_auto = rt::keep(m.attr("serialize_auto"));
    native_deserialize_auto = rt::keep(m.attr("deserialize_auto"));
}

}  // namespace tessmir::serialization

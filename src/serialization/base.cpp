// tessmir.serialization.base: the kinds of the automatic codec and the codec
// itself (type byte + payload).
//
// The codecs of the kinds are looked up, in effect, on every call in the
// modules that define them, so that callers may replace them; the library's
// own codecs are then called directly from C++ rather than through Python,
// and the plainest values are written straight after the type byte.
#include "serialization/base.hpp"

#include "runtime/attrs.hpp"
#include "runtime/buffer.hpp"
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/basic.hpp"
#include "serialization/image/ndarray.hpp"
#include "serialization/image/rgb.hpp"
#include "serialization/numpy_serializer.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tessmir::serialization {

namespace {

// The kinds in wire order: a kind's position is its type byte.
// clang-format off
constexpr std::array<std::pair<const char *, const char *>, 12> kKinds = {{
    {"JSON", "json"}, {"PICKLE", "pickle"}, {"NUMPY", "numpy"}, {"IMAGE", "image"},
    {"DEPTH", "depth"}, {"IMU", "imu"}, {"LIDAR_2D", "lidar_2d"}, {"FLOAT", "float"},
    {"INT", "int"}, {"STRING", "string"}, {"BYTES", "bytes"}, {"PROTOBUF", "protobuf"},
}};
enum Kind : int {
    JSON = 0, PICKLE, NUMPY, IMAGE, DEPTH, IMU, LIDAR_2D, FLOAT, INT, STRING, BYTES, PROTOBUF,
};
// clang-format on
constexpr int kKindCount = static_cast<int>(kKinds.size());

rt::ModuleLogger log;
std::array<nb::handle, kKindCount> members;     // the enumeration's members
std::array<nb::handle, kKindCount> type_bytes;  // bytes([i])
nb::handle empty_bytes, struct_unpack, uint8_dtype;
nb::handle native_serialize_auto, native_deserialize_auto;

// ---- the codec modules, looked up at call time ----------------------------------
//
// Every call behaves as if it imported its codecs from the three modules
// (sys.modules first, importing what is missing) and read each codec from its
// module. That lookup costs more than encoding a number, so its result is
// kept and used again for as long as nothing it depends on can have changed:
// dict watchers on sys.modules (for the three names) and on the modules'
// namespaces bump a generation, and a call that finds the generation moved
// resolves afresh. Where no watcher can be had, or a module is not exactly a
// module (a subclass or a stand-in may compute its attributes, and a module's
// class can be reassigned), every call resolves.

struct CodecModule {
    const char *name;
    nb::handle interned;  // the module name as a str
};
CodecModule basic_module{"tessmir.serialization.basic", {}};
CodecModule numpy_module{"tessmir.serialization.numpy_serializer", {}};
CodecModule rgb_module{"tessmir.serialization.image.rgb", {}};

nb::object loaded(CodecModule &cm) {
    if (!cm.interned.is_valid())
        cm.interned = rt::intern(cm.name);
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

[[noreturn]] void missing_codec(nb::handle module, const char *name) {
    rt::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                     rt::text(module.attr("__name__")) + "'");
}

nb::object codec(nb::handle module, const char *name) {
    PyObject *fn = PyObject_GetAttrString(module.ptr(), name);
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        missing_codec(module, name);
    }
    return nb::steal(fn);
}

// The codecs the automatic codec may call, and where they live.
// clang-format off
enum Codec : int {
    SER_JSON, SER_PICKLE, SER_FLOAT, SER_INT, SER_STRING, SER_NUMPY, SER_IMAGE,
    DE_JSON, DE_PICKLE, DE_FLOAT, DE_INT, DE_STRING, DE_NUMPY, DE_IMAGE, CODEC_COUNT,
};
constexpr const char *kCodecNames[CODEC_COUNT] = {
    "serialize_json", "serialize_pickle", "serialize_float", "serialize_int",
    "serialize_string", "serialize_numpy", "serialize_image", "deserialize_json",
    "deserialize_pickle", "deserialize_float", "deserialize_int", "deserialize_string",
    "deserialize_numpy", "deserialize_image",
};
// clang-format on
static_assert(DE_IMAGE - DE_JSON == SER_IMAGE - SER_JSON,
              "deserializers in the serializers' order");

// The codecs of a kind other than BYTES (which travels as it is); the kinds
// of object streams go through pickle.
Codec serializer_of(int kind) {
    switch (kind) {
    case JSON: return SER_JSON;
    case NUMPY: return SER_NUMPY;
    case IMAGE: return SER_IMAGE;
    case FLOAT: return SER_FLOAT;
    case INT: return SER_INT;
    case STRING: return SER_STRING;
    default: return SER_PICKLE;
    }
}
Codec deserializer_of(int kind) {
    return static_cast<Codec>(serializer_of(kind) - SER_JSON + DE_JSON);
}

enum Home : int { BASIC, NUMPY_MODULE, RGB, HOME_COUNT };
constexpr Home home_of(int which) {
    return (which == SER_NUMPY || which == DE_NUMPY)   ? NUMPY_MODULE
           : (which == SER_IMAGE || which == DE_IMAGE) ? RGB
                                                       : BASIC;
}
std::array<nb::handle, CODEC_COUNT> codec_names;  // interned

// The codec functions as their modules defined them, recorded when the
// package loads them (before any caller can replace them): a codec found to
// be one of these is called directly.
std::array<nb::handle, CODEC_COUNT> originals;

bool is_original(int which, nb::handle fn) {
    if (which == SER_IMAGE)
        return fn.is(image::serialize_image_function());
    if (which == DE_IMAGE)
        return fn.is(image::deserialize_image_function());
    return fn.is(originals[which]);
}

// What a resolution found: the modules, and each codec read from its
// module's namespace (empty when the name is not there: such a lookup goes
// through getattr, which raises or finds what the module computes). Calls
// hold it while they run (the GIL guards the count); the cached one is also
// held by `cached_resolution`.
struct Resolution {
    int hold_count = 1;
    uint64_t generation = 0;
    std::array<nb::object, HOME_COUNT> modules;
    std::array<nb::object, CODEC_COUNT> functions;
    std::array<bool, CODEC_COUNT> original{};
};

void drop(Resolution *r) {
    // A daemon thread unwound at exit must not release objects (see
    // runtime/exit_parking.hpp): what it held is left to the process's end.
    if (--r->hold_count == 0 && !rt::must_park())
        delete r;
}

std::atomic<uint64_t> generation{1};
int watcher = -1;                  // the dict watcher's id, once added
bool watcher_failed = false;       // no watcher to be had: every call resolves
PyObject *modules_dict = nullptr;  // sys.modules, watched for the three names
Resolution *cached_resolution = nullptr;

bool is_codec_module_name(PyObject *key) {
    for (CodecModule *cm : {&basic_module, &numpy_module, &rgb_module})
        if (key == cm->interned.ptr() || PyUnicode_Compare(key, cm->interned.ptr()) == 0)
            return true;
    return false;
}

// Runs with the GIL, before the dictionary changes; must not fail.
int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    if (dict == modules_dict && key &&
        (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
         event == PyDict_EVENT_DELETED) &&
        PyUnicode_CheckExact(key) && !is_codec_module_name(key))
        return 0;  // another module came or went
    generation.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool watching() {
    if (watcher >= 0)
        return true;
    if (watcher_failed)
        return false;
    for (CodecModule *cm : {&basic_module, &numpy_module, &rgb_module})
        if (!cm->interned.is_valid())
            cm->interned = rt::intern(cm->name);
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    int id = PyDict_AddWatcher(&on_dict_event);
    if (id < 0 || !modules || !PyDict_CheckExact(modules) || PyDict_Watch(id, modules) != 0) {
        PyErr_Clear();
        if (id >= 0)
            PyDict_ClearWatcher(id);
        watcher_failed = true;
        return false;
    }
    modules_dict = modules;
    watcher = id;
    return true;
}

bool exactly_modules(const Resolution &r) {
    for (const nb::object &m : r.modules)
        if (!PyModule_CheckExact(m.ptr()))
            return false;
    return true;
}

// The cached resolution while nothing it depends on changed, else null.
Resolution *current() {
    Resolution *r = cached_resolution;
    if (r && r->generation == generation.load(std::memory_order_relaxed) && exactly_modules(*r))
        return r;
    return nullptr;
}

// Resolves as a call does without a cached resolution, and caches what it
// found when it can be trusted until the next change. Held once for the caller.
Resolution *resolve() {
    const bool watched = watching();
    const uint64_t before = generation.load(std::memory_order_relaxed);
    CodecModules m = codec_modules();
    std::unique_ptr<Resolution> r = std::make_unique<Resolution>();
    r->generation = before;
    r->modules = {m.basic, m.numpy, m.rgb};
    bool cacheable = watched && exactly_modules(*r);
    // watched before being read, so that no change goes unseen
    for (const nb::object &module : r->modules) {
        if (cacheable && PyDict_Watch(watcher, PyModule_GetDict(module.ptr())) != 0) {
            PyErr_Clear();
            cacheable = false;
        }
    }
    for (int i = 0; i < CODEC_COUNT && cacheable; ++i) {
        if (!codec_names[i].is_valid())
            codec_names[i] = rt::intern(kCodecNames[i]);
        PyObject *dict = PyModule_GetDict(r->modules[home_of(i)].ptr());  // borrowed
        PyObject *fn = nullptr;
        if (PyDict_GetItemRef(dict, codec_names[i].ptr(), &fn) < 0)
            throw nb::python_error();
        if (fn) {
            r->functions[i] = nb::steal(fn);
            r->original[i] = is_original(i, r->functions[i]);
        }
    }
    Resolution *resolved = r.release();
    if (cacheable) {
        ++resolved->hold_count;
        Resolution *old = cached_resolution;
        cached_resolution = resolved;
        if (old)
            drop(old);  // may run Python code: the new one is in place
    }
    return resolved;
}

// One call's view of the codecs, taken where the call imports them.
class Codecs {
public:
    Codecs() : r_(current()) {
        if (r_)
            ++r_->hold_count;
        else
            r_ = resolve();
    }
    ~Codecs() { drop(r_); }
    Codecs(const Codecs &) = delete;
    Codecs &operator=(const Codecs &) = delete;

    // True when the codec `which` is the library's own: the caller then runs
    // the C++ function instead.
    bool original(int which) const {
        return r_->functions[which].is_valid() && r_->original[which];
    }

    // The codec `which` to call.
    nb::object function(int which) const {
        if (r_->functions[which].is_valid())
            return r_->functions[which];
        return codec(r_->modules[home_of(which)], kCodecNames[which]);
    }

private:
    Resolution *r_;
};

// ---- kinds ----------------------------------------------------------------------

// The position of the hint among the members, by equality from the first.
int kind_of_hint(nb::handle hint) {
    for (int i = 0; i < kKindCount; ++i) {
        if (rt::compare(members[i], hint, Py_EQ))
            return i;
    }
    nb::object repr = rt::checked(PyObject_Repr(hint.ptr()));
    rt::raise(PyExc_ValueError, rt::text(repr) + " is not in list");
}

int detect_kind(nb::handle data) {
    PyObject *p = data.ptr();
    // The built-in types themselves first: none of them is an array, so the
    // order of the tests below does not matter for them.
    PyTypeObject *type = Py_TYPE(p);
    if (type == &PyLong_Type || type == &PyBool_Type)
        return INT;
    if (type == &PyFloat_Type)
        return FLOAT;
    if (type == &PyUnicode_Type)
        return STRING;
    if (type == &PyBytes_Type)
        return BYTES;
    if (type == &PyDict_Type || type == &PyList_Type)
        return JSON;

    if (PyDict_Check(p) || PyList_Check(p))
        return JSON;
    if (image::is_ndarray(data)) {
        nb::object ndim = data.attr("ndim");
        if (rt::compare(ndim, nb::int_(2), Py_EQ) || rt::compare(ndim, nb::int_(3), Py_EQ)) {
            if (rt::compare(data.attr("dtype"), uint8_dtype, Py_EQ))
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

nb::object tagged(int kind, const void *payload, Py_ssize_t size) {
    nb::object out = rt::checked(PyBytes_FromStringAndSize(nullptr, size + 1));
    char *buf = PyBytes_AS_STRING(out.ptr());
    buf[0] = static_cast<char>(kind);
    std::memcpy(buf + 1, payload, static_cast<std::size_t>(size));
    return out;
}

// The type byte followed by the payload, as one new byte string.
nb::object tagged(int kind, nb::handle payload) {
    if (PyBytes_CheckExact(payload.ptr()))
        return tagged(kind, PyBytes_AS_STRING(payload.ptr()), PyBytes_GET_SIZE(payload.ptr()));
    return rt::checked(PyNumber_Add(type_bytes[kind].ptr(), payload.ptr()));
}

// The library's own codec of `kind` written straight after the type byte,
// for the values where that gives the very bytes the codec returns; an empty
// object for the others.
nb::object tagged_directly(int kind, nb::handle data) {
    PyObject *p = data.ptr();
    switch (kind) {
    case INT:
        if (PyLong_CheckExact(p) || PyBool_Check(p)) {
            int overflow = 0;
            const int64_t v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (!overflow)  // an overflow is the codec's error to raise
                return tagged(kind, &v, sizeof v);
        }
        return nb::object();
    case FLOAT:
        if (PyFloat_CheckExact(p)) {
            const double x = PyFloat_AS_DOUBLE(p);
            return tagged(kind, &x, sizeof x);
        }
        return nb::object();
    case STRING:
        // ASCII text is its own UTF-8
        if (PyUnicode_CheckExact(p) && PyUnicode_IS_COMPACT_ASCII(p))
            return tagged(kind, PyUnicode_DATA(p), PyUnicode_GET_LENGTH(p));
        return nb::object();
    default: return nb::object();
    }
}

}  // namespace

void remember_codecs(nb::handle basic_module, nb::handle numpy_serializer_module) {
    for (int i = 0; i < CODEC_COUNT; ++i) {
        if (i == SER_IMAGE || i == DE_IMAGE)
            continue;
        nb::handle module = home_of(i) == NUMPY_MODULE ? numpy_serializer_module : basic_module;
        if (!originals[i].is_valid() && nb::hasattr(module, kCodecNames[i]))
            originals[i] = rt::keep_for_process(module.attr(kCodecNames[i]));
    }
    generation.fetch_add(1, std::memory_order_relaxed);  // what was cached may be compared anew
}

namespace {

// The payload of `data` by the codec `which`, the library's own run in C++.
// Another codec runs Python code: a daemon thread unwound in it at exit
// parks there, before its frames here unwind.
nb::object encode_with(const Codecs &codecs, Codec which, nb::handle data) {
    if (!codecs.original(which))
        return rt::call_parking(codecs.function(which), data);
    switch (which) {
    case SER_JSON: return serialize_json(data);
    case SER_PICKLE: return serialize_pickle(data);
    case SER_FLOAT: return serialize_float(data);
    case SER_INT: return serialize_int(data);
    case SER_STRING: return serialize_string(data);
    case SER_IMAGE: {
        static nb::handle quality = rt::keep_for_process(nb::int_(90)),
                          jpeg = rt::keep_for_process(nb::str("jpeg")),
                          rgb = rt::keep_for_process(nb::str("rgb"));
        return image::serialize_image(data, quality, jpeg, rgb);
    }
    default: return rt::call_parking(codecs.function(which), data);
    }
}

// The automatic codec writes a value of any kind it does not know as an
// object stream, which the library's reader refuses unless it knows what the
// stream rebuilds (instances of user classes, datetime, Decimal, ... are not
// admitted): every subscriber on the automatic codec then drops the value
// while the publisher counts a success. The first stream written for each
// type is therefore read back once, and a type whose stream is refused is
// named in a warning, once per process. The bytes sent do not change.
class UnreadableStreams {
public:
    void check(nb::handle data, nb::handle stream) {
        if (!types_.is_valid())
            types_ = rt::keep_for_process(nb::dict());
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(data.ptr()));
        const int seen = PyDict_Contains(types_.ptr(), type);
        if (seen < 0)
            throw nb::python_error();
        if (seen || PyDict_GET_SIZE(types_.ptr()) >= kMostTypes)
            return;
        // Marked before the reading, which may let another thread write one.
        if (PyDict_SetItem(types_.ptr(), type, Py_None) != 0)
            throw nb::python_error();
        std::string refusal;
        try {
            deserialize_pickle(stream);
            return;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            refusal = rt::error_text(e);
        }
        log.warning("Values of type " + type_name(type) +
                    " are sent as object streams that tessmir's reader refuses (" + refusal +
                    "): subscribers on the automatic codec drop them. Send a dictionary or an "
                    "array instead, use a protobuf codec, or give the publisher a serializer of "
                    "your own (and its subscribers the matching deserializer).");
    }

private:
    // Types created without end (a class per message) stop being checked here.
    static constexpr Py_ssize_t kMostTypes = 4096;

    static std::string type_name(PyObject *type) {
        nb::object name =
            rt::checked(PyType_GetFullyQualifiedName(reinterpret_cast<PyTypeObject *>(type)));
        return rt::quoted(name);
    }

    nb::handle types_;  // the types checked so far, kept for the process
} unreadable_streams;

}  // namespace

nb::object serialize_auto(nb::handle data, nb::handle type_hint) {
    if (data.is_none())
        return nb::borrow(empty_bytes);
    const Codecs codecs;

    int hinted = type_hint.is_valid() ? PyObject_IsTrue(type_hint.ptr()) : 0;
    if (hinted < 0)
        throw nb::python_error();
    const int kind = hinted ? kind_of_hint(type_hint) : detect_kind(data);

    if (kind == BYTES)
        return tagged(kind, data);
    const Codec which = serializer_of(kind);
    if (codecs.original(which)) {
        if (which == SER_NUMPY) {
            const char type_byte = static_cast<char>(NUMPY);
            return serialize_numpy(data, false, 1, std::string_view(&type_byte, 1));
        }
        nb::object direct = tagged_directly(kind, data);
        if (direct.is_valid())
            return direct;
    }
    nb::object payload = encode_with(codecs, which, data);
    if (which == SER_PICKLE && codecs.original(which))
        unreadable_streams.check(data, payload);
    return tagged(kind, payload);
}

nb::object deserialize_auto(nb::handle data) {
    Py_ssize_t size;
    if (PyBytes_CheckExact(data.ptr())) {
        size = PyBytes_GET_SIZE(data.ptr());  // a byte string is true when not empty
    } else {
        int truth = PyObject_IsTrue(data.ptr());
        if (truth < 0)
            throw nb::python_error();
        if (!truth)
            return nb::none();
        size = PyObject_Size(data.ptr());
        if (size < 0)
            throw nb::python_error();
    }
    if (size == 0)
        return nb::none();
    // Read in place only when the length measured is the byte string's own:
    // a subclass may report another, and is then read as any sequence is.
    const bool is_bytes = PyBytes_Check(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) == size;
    const Codecs codecs;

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
    auto payload = [&]() -> nb::object {
        if (is_bytes) {
            return rt::new_bytes(PyBytes_AS_STRING(data.ptr()) + 1, size - 1);
        }
        return data[nb::slice(nb::int_(1), nb::none(), nb::none())];
    };

    if (type_byte == BYTES)
        return payload();
    const Codec which = deserializer_of(static_cast<int>(type_byte));
    if (codecs.original(which)) {
        if (which == DE_IMAGE) {
            static nb::handle rgb = rt::keep_for_process(nb::str("rgb"));
            return image::deserialize_image(payload(), rgb);
        }
        if (is_bytes) {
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
    }
    nb::object fn = codecs.function(which);
    return rt::call_parking(fn, payload());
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
    m.attr("np") = rt::numpy();
    log.bind(m);

    nb::list definition;
    for (auto [name, value] : kKinds)
        definition.append(nb::make_tuple(name, value));
    nb::object kinds = rt::new_enum(m, "SerializationType", definition,
                                    nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    kinds.attr("__doc__") = "Supported serialization types.";
    m.attr("SerializationType") = kinds;
    for (int i = 0; i < kKindCount; ++i) {
        members[i] = rt::keep_for_process(kinds.attr(kKinds[i].first));
        char byte = static_cast<char>(i);
        type_bytes[i] = rt::keep_for_process(nb::bytes(&byte, 1));
    }
    empty_bytes = rt::keep_for_process(nb::bytes("", 0));
    struct_unpack = rt::cached_attr("struct", "unpack");
    uint8_dtype = rt::keep_for_process(rt::numpy().attr("uint8"));

    rt::def(m, "serialize_auto", &serialize_auto,
            nb::sig("def serialize_auto(data: Any, type_hint: _TypeHint | None = None) -> bytes"),
            nb::arg("data").none(), nb::arg("type_hint").none() = nb::none(),
            "Serialize data with automatic type detection.\n\n"
            "Args:\n"
            "    data: The value to serialize.\n"
            "    type_hint: A SerializationType (or its value) to use instead of detection.\n\n"
            "Returns:\n"
            "    One type byte (the kind's position in SerializationType) followed by the\n"
            "    kind's payload; empty bytes for None.\n\n"
            "Raises:\n"
            "    ValueError: If type_hint is not a SerializationType value.");
    rt::def(m, "deserialize_auto", &deserialize_auto,
            nb::sig("def deserialize_auto(data: bytes | bytearray) -> Any"), nb::arg("data").none(),
            "Deserialize data written by serialize_auto.\n\n"
            "Args:\n    data: The type-tagged payload.\n\n"
            "Returns:\n    The decoded value; None for an empty payload.\n\n"
            "Raises:\n    IndexError: If the type byte names no kind.");
    native_serialize_auto = rt::keep_for_process(m.attr("serialize_auto"));
    native_deserialize_auto = rt::keep_for_process(m.attr("deserialize_auto"));
}

}  // namespace tessmir::serialization

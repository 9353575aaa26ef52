// tessmir.serialization.basic: codecs of plain values.
//
// JSON text, object stream (pickle format), 8-byte float and integer, text.
// Each serializer returns the payload and nothing else. Writing and most
// reading go through the interpreter's own json, pickle and struct modules,
// so that the bytes and the errors are exactly theirs; the exact-type cases
// that cannot fail take a direct path that gives the same bytes.
//
// Object streams are read by the restricted reader (object_stream_reader.cpp).
#include "serialization/basic.hpp"

#include <cstdint>
#include <cstring>

#include "runtime/buffer.hpp"
#include "runtime/runtime.hpp"
#include "serialization/object_stream_reader.hpp"

namespace tessmir::serialization {

namespace {

// Bound to this module's namespace when the module initializes, below; json, pickle and struct are
// read through it, so they resolve only after that step has run.
rt::ModuleGlobals globals;

// json, pickle and struct are looked up in the module namespace at every
// call, as a Python module would, so that they can be replaced there.

using rt::checked;
using rt::new_bytes;

// `data[offset:]`, for the generic paths of the offset readers.
nb::object tail(nb::handle data, Py_ssize_t offset) {
    // Offset 0 hands back the object itself, with no slice or copy and with its own type, so a
    // bytearray stays a bytearray for the generic call that follows.
    if (offset == 0)
        return nb::borrow(data);
    // Slicing up to PY_SSIZE_T_MAX means "to the end". An offset at or past the length gives an
    // empty sequence, which struct.unpack then rejects with struct.error.
    return checked(PySequence_GetSlice(data.ptr(), offset, PY_SSIZE_T_MAX));
}

// A null handle stands for the default, UTF-8. Otherwise only an exact str spelled exactly "utf-8"
// qualifies. "UTF-8" or "utf8" take the generic path, which still gives the same result through
// the named codec.
bool is_utf8_name(nb::handle encoding) {
    if (!encoding.is_valid())
        return true;
    // PyUnicode_CompareWithASCIIString returns 0 on equality.
    return PyUnicode_CheckExact(encoding.ptr()) &&
           PyUnicode_CompareWithASCIIString(encoding.ptr(), "utf-8") == 0;
}

nb::object struct_pack(const char *format, nb::handle value) {
    // struct is looked up afresh on each call, so a replacement assigned to the module attribute
    // takes effect at once.
    return globals["struct"].attr("pack")(format, value);
}

nb::object struct_unpack_one(const char *format, nb::handle data) {
    // unpack always returns a tuple; the formats used here hold one value, so its only item is
    // taken.
    nb::object values = globals["struct"].attr("unpack")(format, data);
    return values[0];
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

// json and pickle run Python code: a daemon thread that the interpreter
// unwinds there at exit parks at the call, before this frame's objects are
// released without the GIL.
nb::object serialize_json(nb::handle data) {
    // dumps is called with no options, so the text is the json module's default form.
    nb::object dumps = globals["json"].attr("dumps");
    nb::object text = rt::call_parking(dumps, data);
    // The stock dumps returns an exact str, which is encoded directly. Anything else a replaced
    // dumps returns is asked to encode itself.
    if (PyUnicode_CheckExact(text.ptr()))
        return checked(PyUnicode_AsUTF8String(text.ptr()));
    return text.attr("encode")("utf-8");
}

nb::object deserialize_json(nb::handle data, Py_ssize_t offset) {
    // Decoding to text comes first, so a payload that is not UTF-8 fails here with
    // UnicodeDecodeError before json sees it. The offset is applied at this step.
    nb::object text = deserialize_string(data, nb::handle(), offset);
    nb::object loads = globals["json"].attr("loads");
    return rt::call_parking(loads, text);
}

// ---- object stream ----------------------------------------------------------

nb::object serialize_pickle(nb::handle data) {
    nb::object pickle = globals["pickle"];
    // HIGHEST_PROTOCOL is read from the pickle module at each call, as dumps is.
    nb::object dumps = pickle.attr("dumps"), protocol = pickle.attr("HIGHEST_PROTOCOL");
    return rt::call_parking(dumps, data, protocol);
}

nb::object deserialize_pickle(nb::handle data, Py_ssize_t offset) {
    rt::BufferView view(data);
    const auto size = static_cast<Py_ssize_t>(view.size());
    // offset == size is allowed and leaves an empty stream, which the reader reports as EOFError.
    if (offset < 0 || offset > size)
        rt::raise(PyExc_ValueError, "offset outside the data");
    // The reader is handed the bytes that start at the offset, with no copy made first.
    return restricted_loads(reinterpret_cast<const char *>(view.data()) + offset, size - offset);
}

// ---- 8-byte numbers ---------------------------------------------------------

nb::object serialize_float(nb::handle value) {
    // The fast path covers only exact floats. A float subclass or any other value goes to struct,
    // which performs the conversion and raises struct.error. Copying the raw double gives the same
    // bytes as "=d", which is native byte order at standard size.
    if (PyFloat_CheckExact(value.ptr())) {
        double x = PyFloat_AS_DOUBLE(value.ptr());
        return new_bytes(&x, sizeof x);
    }
    return struct_pack("=d", value);
}

nb::object deserialize_float(nb::handle data, Py_ssize_t offset) {
    // The fast path needs exact bytes with exactly 8 bytes left after the offset. For example, 12
    // bytes at offset 4 leave 8 and qualify. A bytearray, or any other remaining length, goes
    // through struct.unpack, which raises struct.error unless it receives exactly 8 bytes.
    if (PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) - offset == 8) {
        double x;
        // memcpy reads the value without depending on the alignment of the byte buffer.
        std::memcpy(&x, PyBytes_AS_STRING(data.ptr()) + offset, sizeof x);
        return checked(PyFloat_FromDouble(x));
    }
    return struct_unpack_one("=d", tail(data, offset));
}

nb::object serialize_int(nb::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        // When the int lies outside the long long range, overflow is set to nonzero. That case
        // falls through to struct, so the error raised is struct's own.
        long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow) {
            int64_t v = x;
            return new_bytes(&v, sizeof v);
        }
    }
    // Int subclasses, objects with __index__ and out-of-range values all get their conversion and
    // their struct.error from struct.pack.
    return struct_pack("=q", value);
}

nb::object deserialize_int(nb::handle data, Py_ssize_t offset) {
    // This has the same 8-remaining-bytes condition as deserialize_float; every other input
    // reaches struct.unpack and its length check.
    if (PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) - offset == 8) {
        int64_t v;
        std::memcpy(&v, PyBytes_AS_STRING(data.ptr()) + offset, sizeof v);
        return checked(PyLong_FromLongLong(v));
    }
    return struct_unpack_one("=q", tail(data, offset));
}

// ---- text -------------------------------------------------------------------

nb::object serialize_string(nb::handle value, nb::handle encoding) {
    // An exact str with UTF-8 is encoded directly. Unencodable characters such as lone surrogates
    // still raise UnicodeEncodeError, as str.encode does.
    if (PyUnicode_CheckExact(value.ptr()) && is_utf8_name(encoding))
        return checked(PyUnicode_AsUTF8String(value.ptr()));
    // A None passed from Python is a valid handle, not the null default, so it reaches encode as
    // it stands.
    nb::object name = encoding.is_valid() ? nb::borrow(encoding) : nb::object(nb::str("utf-8"));
    return value.attr("encode")(name);
}

nb::object deserialize_string(nb::handle data, nb::handle encoding, Py_ssize_t offset) {
    // The exact-bytes UTF-8 case decodes straight from the buffer at the offset, without slicing.
    // A null errors argument means strict decoding.
    if (PyBytes_CheckExact(data.ptr()) && is_utf8_name(encoding))
        return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()) + offset,
                                            PyBytes_GET_SIZE(data.ptr()) - offset, nullptr));
    nb::object name = encoding.is_valid() ? nb::borrow(encoding) : nb::object(nb::str("utf-8"));
    // Any other encoding or data type is sliced and then asked to decode itself, so lookup and
    // decode errors come from Python's codecs.
    return tail(data, offset).attr("decode")(name);
}

// ---- the module -------------------------------------------------------------

TESSMIR_MODULE(serialization_basic, "tessmir.serialization.basic", false) {
    m.attr("__doc__") = "Serialization for basic data types.";
    // Binding comes before the attributes are set, so later lookups through globals find them in
    // this namespace.
    globals.bind(m);
    // Storing json, pickle and struct as module attributes is what lets Python code replace them
    // for these codecs.
    m.attr("json") = nb::module_::import_("json");
    m.attr("pickle") = nb::module_::import_("pickle");
    m.attr("struct") = nb::module_::import_("struct");
    // typing.Any is made available under the name the signatures below use.
    m.attr("Any") = nb::module_::import_("typing").attr("Any");

    // .none() lets None reach the codec, so json writes it as null rather than nanobind rejecting
    // the call.
    rt::def(
        m, "serialize_json", [](nb::handle data) { return serialize_json(data); },
        nb::arg("data").none(), nb::sig("def serialize_json(data: Any) -> bytes"),
        "Serialize data to JSON bytes.\n\n"
        "Args:\n    data: JSON-serializable data\n\n"
        "Returns:\n    The JSON text encoded as UTF-8\n\n"
        "Raises:\n    TypeError: A value or key JSON cannot write\n"
        "    ValueError: A circular reference");
    // The Python wrapper passes no offset, so Python callers always read from byte 0.
    rt::def(
        m, "deserialize_json", [](nb::handle data) { return deserialize_json(data); },
        nb::arg("data").none(), nb::sig("def deserialize_json(data: bytes | bytearray) -> Any"),
        "Deserialize JSON bytes to data.\n\n"
        "Args:\n    data: JSON text encoded as UTF-8\n\n"
        "Returns:\n    The decoded value\n\n"
        "Raises:\n    UnicodeDecodeError: Bytes that are not UTF-8\n"
        "    json.JSONDecodeError: Text that is not one JSON value");
    rt::def(
        m, "serialize_pickle", [](nb::handle data) { return serialize_pickle(data); },
        nb::arg("data").none(), nb::sig("def serialize_pickle(data: Any) -> bytes"),
        "Serialize data with pickle at the highest protocol.\n\n"
        "Args:\n    data: Any picklable value\n\n"
        "Returns:\n    The pickled bytes\n\n"
        "Raises:\n    pickle.PicklingError: A value that cannot be pickled\n"
        "    TypeError: A value that cannot be pickled");
    // Refusal happens inside the restricted reader; this wrapper only reads from the start of the
    // buffer.
    rt::def(
        m, "deserialize_pickle", [](nb::handle data) { return deserialize_pickle(data); },
        nb::arg("data").none(), nb::sig("def deserialize_pickle(data: bytes | bytearray) -> Any"),
        "Deserialize pickled bytes, admitting only plain data values and NumPy arrays.\n\n"
        "Besides the values the pickle format writes without naming a class, only complex\n"
        "numbers, sets, frozen sets, byte arrays, NumPy arrays, NumPy element types and\n"
        "NumPy array scalars are rebuilt; a stream naming any other class or function is\n"
        "refused without calling it.\n\n"
        "Args:\n    data: Pickled bytes\n\n"
        "Returns:\n    The rebuilt value\n\n"
        "Raises:\n    pickle.UnpicklingError: A malformed stream or a refused name\n"
        "    EOFError: An empty or truncated stream");
    // The docstring's host byte order is the "=" of the struct format.
    rt::def(
        m, "serialize_float", [](nb::handle value) { return serialize_float(value); },
        nb::arg("value").none(),
        nb::sig("def serialize_float(value: SupportsFloat | SupportsIndex) -> bytes"),
        "Serialize a float as 8 bytes (IEEE 754 binary64, host byte order).\n\n"
        "Args:\n    value: A float, or a value convertible to one\n\n"
        "Returns:\n    8 bytes\n\n"
        "Raises:\n    struct.error: A value that does not convert to a float");
    rt::def(
        m, "deserialize_float", [](nb::handle data) { return deserialize_float(data); },
        nb::arg("data").none(), nb::sig("def deserialize_float(data: bytes | bytearray) -> float"),
        "Deserialize 8 bytes to a float.\n\n"
        "Args:\n    data: 8 bytes\n\n"
        "Returns:\n    The float\n\n"
        "Raises:\n    struct.error: Input that is not exactly 8 bytes");
    rt::def(
        m, "serialize_int", [](nb::handle value) { return serialize_int(value); },
        nb::arg("value").none(), nb::sig("def serialize_int(value: SupportsIndex) -> bytes"),
        "Serialize an integer as 8 bytes (signed 64-bit, host byte order).\n\n"
        "Args:\n    value: An integer, or a value with an integer index\n\n"
        "Returns:\n    8 bytes\n\n"
        "Raises:\n    struct.error: A value without an integer index, or out of range");
    rt::def(
        m, "deserialize_int", [](nb::handle data) { return deserialize_int(data); },
        nb::arg("data").none(), nb::sig("def deserialize_int(data: bytes | bytearray) -> int"),
        "Deserialize 8 bytes to an integer.\n\n"
        "Args:\n    data: 8 bytes\n\n"
        "Returns:\n    The integer\n\n"
        "Raises:\n    struct.error: Input that is not exactly 8 bytes");
    // The Python default is a real str "utf-8", which is_utf8_name accepts, so default calls also
    // take the fast path.
    rt::def(
        m, "serialize_string",
        [](nb::handle value, nb::handle encoding) { return serialize_string(value, encoding); },
        nb::arg("value").none(), nb::arg("encoding").none() = "utf-8",
        nb::sig("def serialize_string(value: str, encoding: str = 'utf-8') -> bytes"),
        "Serialize text to bytes.\n\n"
        "Args:\n    value: The text\n    encoding: Text encoding (default \"utf-8\")\n\n"
        "Returns:\n    The encoded bytes\n\n"
        "Raises:\n    LookupError: An unknown encoding\n"
        "    UnicodeEncodeError: A character the encoding cannot represent");
    rt::def(
        m, "deserialize_string",
        [](nb::handle data, nb::handle encoding) { return deserialize_string(data, encoding); },
        nb::arg("data").none(), nb::arg("encoding").none() = "utf-8",
        nb::sig("def deserialize_string(data: bytes | bytearray, encoding: str = 'utf-8') -> str"),
        "Deserialize bytes to text.\n\n"
        "Args:\n    data: The encoded bytes\n    encoding: Text encoding (default \"utf-8\")\n\n"
        "Returns:\n    The text\n\n"
        "Raises:\n    LookupError: An unknown encoding\n"
        "    UnicodeDecodeError: Bytes that are not valid in the encoding");
}

}  // namespace tessmir::serialization

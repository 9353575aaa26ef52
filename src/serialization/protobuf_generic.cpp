// tessmir.serialization.protobuf_generic: generic protobuf codecs.
//
// The protobuf payload is exactly what a message's SerializeToString
// returns; the typed payload puts one type id byte in front of it, whose
// meaning the reader gives with a map from id to message class. Nothing of
// the protobuf runtime is imported: a message is anything with
// SerializeToString, a message class any callable whose result has
// ParseFromString.
#include "serialization/protobuf_generic.hpp"

#include <string>

#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::serialization {

namespace {

using rt::checked;

// getattr(obj, name) with AttributeError meaning absent (a null object), as
// hasattr tests it; any other error of the lookup propagates.
nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *value = nullptr;
    // The call returns -1 on any error other than AttributeError. On 0 the value stays null, and
    // stealing it gives the invalid object that callers test with is_valid.
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0)
        throw nb::python_error();
    return nb::steal(value);
}

// PyObject_IsTrue returns -1 when the object's __bool__ or __len__ raises, and that error is
// carried on.
bool truthy(PyObject *obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// The text of the object's class, as str(type(obj)) prints it.
std::string class_text(nb::handle obj) {
    // Py_TYPE yields a borrowed type pointer, so it is wrapped as a handle without taking a
    // reference.
    return rt::text(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

}  // namespace

nb::object serialize_protobuf(nb::handle message) {
    // Only the attribute's presence is checked, so any object with SerializeToString passes, and
    // its call result is returned whatever its type.
    nb::object serialize = optional_attr(message, "SerializeToString");
    if (!serialize.is_valid())
        rt::raise(PyExc_AttributeError,
                  "Object " + class_text(message) + " is not a protobuf message");
    return serialize();
}

nb::object deserialize_protobuf(nb::handle data, nb::handle message_type) {
    // Testing callability first gives an instance or other non-callable the documented TypeError
    // instead of the error of calling it.
    if (!PyCallable_Check(message_type.ptr()))
        rt::raise(PyExc_TypeError,
                  "message_type must be a protobuf message class, got " + class_text(message_type));
    // The class is called with no arguments, and any exception from that call propagates
    // unchanged.
    nb::object message = message_type();
    nb::object parse = optional_attr(message, "ParseFromString");
    if (!parse.is_valid())
        rt::raise(PyExc_TypeError,
                  rt::text(message_type) + " is not a valid protobuf message class");
    // Parse errors such as DecodeError propagate, and the return value of ParseFromString is
    // discarded.
    parse(data);
    return message;
}

nb::object serialize_protobuf_with_type(nb::handle message, nb::handle type_id) {
    // 0 <= type_id <= 255, evaluated as Python evaluates the chained comparison.
    nb::object zero = nb::int_(0), top = nb::int_(255);
    // Rich comparison keeps Python semantics: True counts as 1, 300 fails the second test and gets
    // ValueError, and a str raises TypeError from the comparison. A float such as 3.5 passes here
    // but fails in PyBytes_FromObject.
    bool in_range = rt::compare(zero, type_id, Py_LE) && rt::compare(type_id, top, Py_LE);
    if (!in_range)
        rt::raise(PyExc_ValueError, "type_id must be 0-255, got " + rt::text(type_id));
    nb::object payload = serialize_protobuf(message);
    nb::object id_list = checked(PyList_New(1));
    // PyList_SET_ITEM steals a reference, so one extra reference is taken with borrow and handed
    // over with release.
    PyList_SET_ITEM(id_list.ptr(), 0, nb::borrow(type_id).release().ptr());
    nb::object prefix = checked(PyBytes_FromObject(id_list.ptr()));  // bytes([type_id])
    // The result is the sum of the one-byte prefix and the payload, so type_id 7 and a 2-byte
    // payload give 3 bytes starting with byte 7.
    return checked(PyNumber_Add(prefix.ptr(), payload.ptr()));
}

nb::object deserialize_protobuf_with_type(nb::handle data, nb::handle type_map) {
    // None is falsy too, so a None input also gets this ValueError instead of an indexing error.
    if (!truthy(data.ptr()))
        rt::raise(PyExc_ValueError, "Cannot deserialize empty data");
    // Indexing bytes or bytearray yields an int, so this id is matched against the map's integer
    // keys.
    nb::object type_id = checked(PySequence_GetItem(data.ptr(), 0));
    // This is the `in` test, which on a dict looks at its keys.
    int known = PySequence_Contains(type_map.ptr(), type_id.ptr());
    if (known < 0)
        throw nb::python_error();
    if (!known) {
        // The keys are shown as a list, giving text such as "Unknown type ID: 9. Available: [1,
        // 2]".
        nb::object keys = checked(PySequence_List(type_map.attr("keys")().ptr()));
        rt::raise(PyExc_ValueError,
                  "Unknown type ID: " + rt::text(type_id) + ". Available: " + rt::text(keys));
    }
    nb::object message_type = checked(PyObject_GetItem(type_map.ptr(), type_id.ptr()));
    // The slice keeps the input's type, so bytearray stays bytearray, and one-byte data yields an
    // empty payload that is still parsed.
    nb::object rest = checked(PySequence_GetSlice(data.ptr(), 1, PY_SSIZE_T_MAX));
    return deserialize_protobuf(rest, message_type);
}

// The typing names are set as attributes so the module's namespace matches that of a Python module
// with those imports.
TESSMIR_MODULE(serialization_protobuf_generic, "tessmir.serialization.protobuf_generic", false) {
    m.attr("__doc__") = "Serialization for protobuf messages.";
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Type") = typing.attr("Type");
    m.attr("TypeVar") = typing.attr("TypeVar");
    m.attr("T") = typing.attr("TypeVar")("T");

    // Because of .none(), None reaches the functions themselves, so it fails with their own
    // documented errors, not with a binding error.
    rt::def(
        m, "serialize_protobuf", [](nb::handle message) { return serialize_protobuf(message); },
        nb::arg("message").none(), nb::sig("def serialize_protobuf(message: Message) -> bytes"),
        "Serialize a protobuf message to bytes.\n\n"
        "Args:\n    message: A protobuf message (any object with SerializeToString)\n\n"
        "Returns:\n    The message's wire encoding\n\n"
        "Raises:\n    AttributeError: The object is not a protobuf message");
    rt::def(
        m, "deserialize_protobuf",
        [](nb::handle data, nb::handle message_type) {
            return deserialize_protobuf(data, message_type);
        },
        nb::arg("data").none(), nb::arg("message_type").none(),
        nb::sig("def deserialize_protobuf(data: bytes | bytearray, message_type: type[_M]) -> _M"),
        "Deserialize bytes to a protobuf message.\n\n"
        "Args:\n    data: The message's wire encoding\n"
        "    message_type: The message class\n\n"
        "Returns:\n    A new message of that class\n\n"
        "Raises:\n    TypeError: message_type is not a protobuf message class\n"
        "    google.protobuf.message.DecodeError: Bytes that do not parse as the message");
    rt::def(
        m, "serialize_protobuf_with_type",
        [](nb::handle message, nb::handle type_id) {
            return serialize_protobuf_with_type(message, type_id);
        },
        nb::arg("message").none(), nb::arg("type_id").none(),
        nb::sig("def serialize_protobuf_with_type(message: Message, type_id: int) -> bytes"),
        "Serialize a protobuf message behind a one-byte type id.\n\n"
        "Args:\n    message: A protobuf message\n    type_id: The type id, 0 to 255\n\n"
        "Returns:\n    The type id byte followed by the message's wire encoding\n\n"
        "Raises:\n    ValueError: A type id outside 0-255\n"
        "    AttributeError: The object is not a protobuf message");
    rt::def(
        m, "deserialize_protobuf_with_type",
        [](nb::handle data, nb::handle type_map) {
            return deserialize_protobuf_with_type(data, type_map);
        },
        nb::arg("data").none(), nb::arg("type_map").none(),
        nb::sig("def deserialize_protobuf_with_type(data: bytes | bytearray, "
                "type_map: Mapping[int, type[Message]]) -> Message"),
        "Deserialize a protobuf message written behind a one-byte type id.\n\n"
        "Args:\n    data: The type id byte followed by the message's wire encoding\n"
        "    type_map: Mapping from type id to message class\n\n"
        "Returns:\n    A new message of the class the type id selects\n\n"
        "Raises:\n    ValueError: Empty data, or a type id the map does not hold\n"
        "    TypeError: The selected class is not a protobuf message class");
}

}  // namespace tessmir::serialization

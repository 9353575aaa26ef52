// tessmir.serialization.basic: the codecs of plain values (JSON text, object
// stream, 8-byte float and integer, text), callable from C++ without a trip
// through Python. Each function behaves exactly as the Python function of the
// same name; all require the GIL.
//
// The deserializers also take an `offset`: they then read the payload that
// starts at that byte of `data` (a bytes-like object), as if given
// `data[offset:]`, without copying it out first. The offset must lie within
// the data.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// JSON text of `data` (the json module's dumps, default options), as UTF-8 bytes.
nb::object serialize_json(nb::handle data);
nb::object deserialize_json(nb::handle data, Py_ssize_t offset = 0);

// The object stream at the highest pickle protocol.
nb::object serialize_pickle(nb::handle data);
// Reads an object stream with the restricted reader (see
// object_stream_reader.cpp for what it admits); refusals and malformed
// streams raise pickle.UnpicklingError.
nb::object deserialize_pickle(nb::handle data, Py_ssize_t offset = 0);

// 8 bytes, struct format "=d" and "=q"; struct.error on bad values or lengths.
nb::object serialize_float(nb::handle value);
nb::object deserialize_float(nb::handle data, Py_ssize_t offset = 0);
nb::object serialize_int(nb::handle value);
nb::object deserialize_int(nb::handle data, Py_ssize_t offset = 0);

// Text in an encoding; a null `encoding` handle means "utf-8".
nb::object serialize_string(nb::handle value, nb::handle encoding = nb::handle());
nb::object deserialize_string(nb::handle data, nb::handle encoding = nb::handle(),
                              Py_ssize_t offset = 0);

}  // namespace tessmir::serialization

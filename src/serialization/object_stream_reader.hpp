// The restricted object-stream reader: the pickle format read without
// trusting it, admitting plain values, NumPy arrays, element types and array
// scalars, and refusing every other name the stream gives. What the basic
// codecs and the array payload with metadata read object streams with.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// Reads the object stream in raw memory, which must stay valid and unchanged
// for the duration of the call. Refusals and malformed streams raise
// pickle.UnpicklingError, an empty or cut stream EOFError. Requires the GIL.
nb::object restricted_loads(const char *data, Py_ssize_t size);

}  // namespace tessmir::serialization

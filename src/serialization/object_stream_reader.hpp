// The restricted object-stream reader: the pickle format read without
// trusting it, admitting plain values, NumPy arrays, element types and array
// scalars, and refusing every other name the stream gives. What the basic
// codecs and the array payload with metadata read object streams with.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

namespace nb = nanobind;

// Reads the object stream in raw memory, which must stay valid and unchanged
// for the duration of the call. Refusals and malformed streams raise
// pickle.UnpicklingError, an empty or cut stream EOFError. Requires the GIL.
nb::object restricted_loads(const char *data, Py_ssize_t size);

// True when `dtype` (a numpy.dtype) is, or holds, a datetime64 or
// timedelta64 type that counts time in multiples of zero ("m8[0ms]"): NumPy
// builds such types but fails on them later, down to a division by zero that
// kills the process. Requires the NumPy C API.
bool zero_time_multiplier(nb::handle dtype);

}  // namespace tessmir::serialization

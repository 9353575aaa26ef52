// The structure of NumPy's element types, as the restricted object-stream
// reader and the array codec check it. Requires the NumPy C API.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/numpy_api.hpp"

namespace tessmir::serialization {

namespace object_stream {

// How deep element types (and the reader's hashable containers) may nest:
// walking, hashing and freeing them recurses on the C stack.
constexpr uint32_t kMaxNesting = 1000;

// A datetime64 or timedelta64 type whose unit is counted in multiples of
// zero: NumPy builds it, then fails on it later (its text raises, casts give
// SystemError or divide by zero and kill the process).
bool zero_time_multiplier_here(PyArray_Descr *descr);

// The element types an element type is made of: its fields' types in order,
// or its sub-array's base type.
std::vector<PyArray_Descr *> descr_parts(PyArray_Descr *descr);

}  // namespace object_stream

// True when `dtype` (a numpy.dtype) is, or holds, a datetime64 or
// timedelta64 type that counts time in multiples of zero ("m8[0ms]"): NumPy
// builds such types but fails on them later, down to a division by zero that
// kills the process. Requires the NumPy C API.
bool zero_time_multiplier(nb::handle dtype);

}  // namespace tessmir::serialization

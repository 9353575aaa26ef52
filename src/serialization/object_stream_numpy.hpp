// How the restricted object-stream reader deals with NumPy: the structure
// of element types, and the checks NumPy itself does not make.
#pragma once

#include <vector>

#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::serialization::object_stream {

// A datetime64 or timedelta64 type whose unit is counted in multiples of
// zero: NumPy builds it, then fails on it later (its text raises, casts give
// SystemError or divide by zero and kill the process).
bool zero_time_multiplier_here(PyArray_Descr *descr);

// The element types an element type is made of: its fields' types in order,
// or its sub-array's base type.
std::vector<PyArray_Descr *> descr_parts(PyArray_Descr *descr);

}  // namespace tessmir::serialization::object_stream

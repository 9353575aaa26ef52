// How the restricted object-stream reader rebuilds NumPy's objects.
//
// NumPy's own rebuilding trusts the stream: ndarray.__setstate__ with an
// object element type and a list shorter than the shape, dtype.__setstate__
// with field offsets outside the item or an object field the flags do not
// declare, and ndarray(..., dtype=object, buffer=...) all read outside their
// memory. So element types and arrays are rebuilt here from their pickled
// state through NumPy's validating constructors, never through
// __setstate__, and ndarray itself is never called. Each rebuilding charges
// what it builds to the stream's Limits.
#pragma once

#include <vector>

#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::serialization::object_stream {

class Limits;

// What REDUCE does with the admitted NumPy callables (`args` is a tuple).
// dtype(...) and _reconstruct(...) give an element type and an empty array
// that await their state (BUILD); scalar(...) and _frombuffer(...) give the
// finished value.
nb::object call_dtype(Limits &limits, nb::handle args);
nb::object call_reconstruct(Limits &limits, nb::handle args);
nb::object call_scalar(Limits &limits, nb::handle args);
nb::object call_frombuffer(Limits &limits, nb::handle args);

// What BUILD makes of an element type or an array awaiting its state: a new
// object, built from `base` (the element type dtype(...) gave) and `state`.
nb::object dtype_from_state(Limits &limits, nb::handle base, nb::handle state);
nb::object array_from_state(Limits &limits, nb::handle state);

}  // namespace tessmir::serialization::object_stream

// What an object stream may name: the few classes and functions that the
// restricted reader resolves. Every other name is refused before anything is
// imported or called.
#pragma once

#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::serialization::object_stream {

// NumPy's admitted objects, imported when a stream first names one of them.
struct NumpyNames {
    nb::handle ndarray, dtype, reconstruct, scalar, frombuffer;
};
const NumpyNames &numpy_names();

// Set once a stream has named NumPy. Until then no object a stream gave can
// be a NumPy one, and NumPy's C API may not be loaded: test this first.
extern const NumpyNames *numpy_names_loaded;
inline bool numpy_loaded() { return numpy_names_loaded != nullptr; }

// Which admitted object `obj` is, if any.
enum class Admitted {
    Other,
    Complex,
    Set,
    FrozenSet,
    ByteArray,
    NdArray,
    Dtype,
    Reconstruct,
    Scalar,
    FromBuffer
};
Admitted admitted_kind(nb::handle obj);

// The object a global name stands for, or the refusal. `proto` is the
// stream's protocol: streams below protocol 3 may spell builtins the
// Python 2 way, which the interpreter's reader maps by default.
nb::object resolve_global(nb::handle module, nb::handle name, int proto);

}  // namespace tessmir::serialization::object_stream

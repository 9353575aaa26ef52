// Small helpers around Python references held from C++: references kept for
// the life of the process, and results of C API calls turned into owning
// references or raised errors.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::rt {

// The reference lives as long as the process: it is never released, for
// objects cached in C++ statics, which must not be released after the
// interpreter has finalized.
inline nb::handle keep_for_process(nb::object o) { return o.release(); }

// A truth test as Python's `if obj:` makes it (raises what __bool__ raises).
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// A new reference from the C API (as `T`, for a result of a known type), or
// the error it set raised.
template <typename T = nb::object>
inline T checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal<T>(result);
}

}  // namespace tessmir::rt

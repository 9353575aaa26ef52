// Python numbers as the pacing code reads and writes them: floats and
// nanosecond counts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/runtime.hpp"

namespace tessmir::utils {

using i128 = __int128;

inline constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();

inline double as_double(nb::handle obj) {
    double d = PyFloat_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

inline nb::object new_float(double d) { return rt::checked(PyFloat_FromDouble(d)); }

// Nanosecond counts are Python ints. Grid arithmetic is done in 128 bits: a
// clock reading plus the longest accepted period does not fit 64.
inline i128 to_i128(nb::handle obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (!overflow)
        return v;
    i128 wide = 0;
    Py_ssize_t need =
        PyLong_AsNativeBytes(obj.ptr(), &wide, sizeof wide,
                             Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_ALLOW_INDEX);
    if (need < 0)
        throw nb::python_error();
    if (need > static_cast<Py_ssize_t>(sizeof wide))
        rt::raise(PyExc_OverflowError, "nanosecond count out of range: " + rt::text(obj));
    return wide;
}

inline nb::object from_i128(i128 v) {
    PyObject *r;
    if (v >= std::numeric_limits<long long>::min() && v <= std::numeric_limits<long long>::max())
        r = PyLong_FromLongLong(static_cast<long long>(v));
    else
        r = PyLong_FromNativeBytes(&v, sizeof v, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
    return rt::checked(r);
}

}  // namespace tessmir::utils

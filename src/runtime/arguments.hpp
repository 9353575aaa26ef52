// Refusing an argument that can never work where it is given, with a
// TypeError that names the parameter: the checks every package shares (the
// communication objects' own are in api/arguments.hpp).
#pragma once

#include <string>

#include "runtime/errors.hpp"

namespace tessmir::rt {

// The name of `value`'s type, for a refusal's message.
inline std::string type_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] inline void refuse_argument(const char *parameter, const char *takes,
                                         nb::handle value) {
    raise(PyExc_TypeError,
          std::string(parameter) + " must be " + takes + ", not " + type_name_of(value));
}

// A function that is always called.
inline void require_callable(const char *parameter, nb::handle value) {
    if (!PyCallable_Check(value.ptr()))
        refuse_argument(parameter, "callable", value);
}

// A number such as a rate or a time-out: a real number, one that converts to
// a float without reading text (a float, an int, or what converts through
// __float__ or __index__, such as NumPy's scalars). What does not convert
// (text, an array of many values, a date, a __float__ that fails) is refused
// as not a real number; a number too large for a float raises OverflowError
// as float() would.
inline double real_number(const char *parameter, nb::handle value,
                          const char *takes = "a real number") {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        refuse_argument(parameter, takes, value);
    }
    return number;
}

}  // namespace tessmir::rt

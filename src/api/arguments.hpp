// Arguments that can never work, refused where they are given.
//
// The communication objects keep what they are given and use it later, on
// Zenoh's threads: a callback that cannot be called, a capacity that is not
// a number of messages or a session that has nothing to query with would
// otherwise be accepted, and fail on every message far from the call, as a
// log line. Each check refuses only what can never work; every value that
// can (any callable, any integer, a falsy "no callback", any object with the
// session's methods) goes on as given.
#pragma once

#include <string>

#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/refs.hpp"

namespace tessmir::api {

// The name of `value`'s type, for a refusal's message.
inline std::string type_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] inline void refuse_argument(const char *parameter, const char *takes,
                                         nb::handle value) {
    rt::raise(PyExc_TypeError,
              std::string(parameter) + " must be " + takes + ", not " + type_name_of(value));
}

// A callback that is used only when it tests true: None and other false
// values mean "none"; anything else must be callable.
// A value whose truth cannot be told (an array) can never be used either.
inline void require_optional_callback(const char *parameter, nb::handle value) {
    if (PyCallable_Check(value.ptr()))
        return;
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth == 0)
        return;
    if (truth < 0)
        PyErr_Clear();
    refuse_argument(parameter, "callable or None", value);
}

// A function that is always called.
inline void require_callable(const char *parameter, nb::handle value) {
    if (!PyCallable_Check(value.ptr()))
        refuse_argument(parameter, "callable", value);
}

// A count, such as a buffer's capacity: an int, or what converts to one
// exactly (operator.index).
inline void require_integer(const char *parameter, nb::handle value) {
    if (!PyIndex_Check(value.ptr()))
        refuse_argument(parameter, "an integer", value);
}

// A time-out in seconds: a real number, one that converts to a float without
// reading text (a float, an int, or what converts through __float__ or
// __index__, such as NumPy's scalars). What does not convert (text, an array
// of many values, a date, a __float__ that fails) is refused as not a real
// number; a number too large for a float raises OverflowError as float()
// would.
inline double timeout_seconds(nb::handle value, const char *takes = "a real number") {
    const double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        refuse_argument("timeout", takes, value);
    }
    return seconds;
}

// A time-out that is a real number (see timeout_seconds), or None where
// `none_means_default`.
inline void require_timeout(nb::handle value, bool none_means_default) {
    if (!none_means_default || !value.is_none())
        (void)timeout_seconds(value,
                              none_means_default ? "a real number or None" : "a real number");
}

// A session given in place of the shared one: None, or an object with the
// method the object uses on it (`method`), as a Zenoh session has.
inline void require_session(nb::handle value, const char *method) {
    if (value.is_none())
        return;
    const int found = PyObject_HasAttrStringWithError(value.ptr(), method);
    if (found < 0)
        throw nb::python_error();
    if (!found)
        refuse_argument("session", "a Zenoh session or None", value);
}

}  // namespace tessmir::api

// Arguments that can never work, refused where they are given.
//
// The communication objects keep what they are given and use it later, on
// Zenoh's threads: a callback or codec that cannot be called, a capacity that
// is not a number of messages, a session that has nothing to declare or query
// with, or a call's time-out that Zenoh refuses would otherwise be accepted,
// and fail on every message or call far from where it was given, as a log
// line. Each check refuses only what can never work; every value that can
// (any callable, any integer, a falsy "no callback", any object with the
// session's methods) goes on as given.
#pragma once

#include <string>

#include "core/constants.hpp"
#include "runtime/arguments.hpp"
#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/log.hpp"
#include "runtime/refs.hpp"
#include "utils/rate_limiter.hpp"

namespace tessmir::api {

using rt::real_number;
using rt::refuse_argument;
using rt::require_callable;
using rt::type_name_of;

// A value of the right type out of range: "timeout must be 0 or more, not -1".
[[noreturn]] inline void refuse_value(const char *parameter, const char *takes, nb::handle value) {
    rt::raise(PyExc_ValueError,
              std::string(parameter) + " must be " + takes + ", not " + rt::formatted(value));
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

// A count, such as a buffer's capacity: an int, or what converts to one
// exactly (operator.index).
inline void require_integer(const char *parameter, nb::handle value) {
    if (!PyIndex_Check(value.ptr()))
        refuse_argument(parameter, "an integer", value);
}

// A codec that is called whenever it is not None (a publisher's, a service
// client's): a callable, None for no conversion, or UNSET for the automatic
// codec. Any other value, a false one included, fails on every message.
inline void require_codec(const char *parameter, nb::handle value) {
    if (value.is_none() || value.is(core::unset()) || PyCallable_Check(value.ptr()))
        return;
    refuse_argument(parameter, "callable or None", value);
}

// A codec that is called when it tests true (a subscriber's, a service's): a
// false value means no conversion, as None does.
inline void require_optional_codec(const char *parameter, nb::handle value) {
    if (!value.is(core::unset()))
        require_optional_callback(parameter, value);
}

// A time-out in seconds (see real_number).
inline double timeout_seconds(nb::handle value, const char *takes = "a real number") {
    return real_number("timeout", value, takes);
}

// The time-out of a wait: any real number; one of 0 or less returns at once,
// an infinite one waits without end.
inline void require_timeout(nb::handle value) { (void)timeout_seconds(value); }

// A time-out that must be honoured as given (a sleep, a query): 0 or more
// seconds; NaN is not.
inline double nonnegative_seconds(nb::handle value, const char *takes = "a real number") {
    const double seconds = timeout_seconds(value, takes);
    if (!(seconds >= 0))
        refuse_value("timeout", "0 or more", value);
    return seconds;
}

// The time-out of a service call, as Zenoh's query takes it: None leaves it
// to Zenoh (its configured default); seconds are 0 or more. Zenoh refuses NaN
// and negative seconds, and any of 2**64 or more, all as a "negative
// timeout": a longer time-out than it takes is no limit at all, and is
// handed over as the longest it takes.
struct CallTimeout {
    enum Kind { zenoh_default, seconds, unlimited } kind;
    double value;  // the seconds handed to Zenoh
};

inline constexpr double kLongestQuerySeconds = 18446744073709549568.0;  // below 2**64

inline CallTimeout call_timeout(nb::handle value) {
    if (value.is_none())
        return {CallTimeout::zenoh_default, 0.0};
    const double seconds = nonnegative_seconds(value, "a real number or None");
    if (seconds > kLongestQuerySeconds)
        return {CallTimeout::unlimited, kLongestQuerySeconds};
    return {CallTimeout::seconds, seconds};
}

inline void require_call_timeout(nb::handle value) { (void)call_timeout(value); }

// A rate in hertz, for a rate limiter: a rate the limiter refuses is refused
// as it refuses it, before anything is made for a publisher that cannot be.
inline void require_rate(nb::handle value) { (void)utils::accepted_rate("rate", value); }

// A publisher's quality of service, read through its `get` (any mapping
// serves); a false value selects every default. A value whose truth cannot
// be told (an array) can never be used either.
inline void require_qos(nb::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth == 0)
        return;
    if (truth > 0) {
        const int found = PyObject_HasAttrStringWithError(value.ptr(), "get");
        if (found < 0)
            throw nb::python_error();
        if (found)
            return;
    } else {
        PyErr_Clear();
    }
    refuse_argument("qos", "a mapping or None", value);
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

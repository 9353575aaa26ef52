// How the restricted object-stream reader turns a stream down: with
// pickle.UnpicklingError, the error of the interpreter's own reader, so that
// callers catch one type whichever reader they think of.
#pragma once

#include <string>

#include "runtime/runtime.hpp"

namespace tessmir::serialization::object_stream {

inline nb::handle unpickling_error() {
    static nb::handle type = rt::cached_attr("pickle", "UnpicklingError");
    return type;
}

[[noreturn]] inline void refuse(const std::string &message) {
    rt::raise(unpickling_error(), message);
}

[[noreturn]] inline void truncated() { refuse("pickle data was truncated"); }

// The type of `obj` as messages name it.
inline std::string tp_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Text that the stream gave (a module, a name) as a message quotes it: cut
// at 200 characters, as the interpreter's reader cuts the names it reports,
// so that a stream cannot make a message as long as itself.
inline std::string stream_text(nb::handle text) {
    constexpr Py_ssize_t kShown = 200;
    if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > kShown)
        return rt::text(rt::checked(PyUnicode_Substring(text.ptr(), 0, kShown)));
    return rt::text(text);
}

}  // namespace tessmir::serialization::object_stream

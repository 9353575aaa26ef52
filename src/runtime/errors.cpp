/*
 * Raises Python exceptions from C++ by setting the interpreter's error state and throwing
 * nb::python_error, so that nanobind carries the exception back to Python. It can attach a handled
 * exception as __context__, and it turns an exception into text without raising.
 */
#include "runtime/errors.hpp"

#include "runtime/log.hpp"
#include "runtime/refs.hpp"
#include "runtime/zenoh_gate.hpp"

namespace tessmir::rt {

void raise(nb::handle type, const std::string &message) {
    PyErr_SetObject(type.ptr(), nb::str(message.data(), message.size()).ptr());
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) { raise(nb::handle(type), message); }

void raise_in_handling(nb::handle type, const std::string &message, nb::handle context) {
    // The exception object is built first, so that its __context__ can be set before it becomes
    // the raised one; PyErr_SetRaisedException takes over the released reference.
    nb::object exc = type(nb::str(message.data(), message.size()));
    set_context(exc, nb::borrow(context));
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

void raise_in_handling(PyObject *type, const std::string &message, nb::python_error &context) {
    raise_in_handling(nb::handle(type), message, context.value());
}

void set_context(nb::handle exception, nb::object context) {
    PyException_SetContext(exception.ptr(), context.release().ptr());  // steals the reference
}

bool is_ordinary(const nb::python_error &e) {
    return e.matches(PyExc_Exception) && !is_fork_refusal(e.value());
}

std::string error_text(const nb::python_error &e) { return error_text(e.value()); }

std::string error_text(nb::handle exception) {
    try {
        // A __str__ that raises is caught here, and its error is dropped in favour of the fixed
        // text.
        return text(exception);
    } catch (nb::python_error &) {
        return "<exception str() failed>";
    }
}

nb::handle cached_attr(const char *module, const char *attr) {
    return keep_for_process(nb::module_::import_(module).attr(attr));
}

}  // namespace tessmir::rt

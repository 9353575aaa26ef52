#include "runtime/errors.hpp"

#include "runtime/log.hpp"
#include "runtime/pyclass.hpp"

namespace tessmir::rt {

void raise(nb::handle type, const std::string &message) {
    PyErr_SetObject(type.ptr(), nb::str(message.data(), message.size()).ptr());
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) { raise(nb::handle(type), message); }

void raise_in_handling(PyObject *type, const std::string &message, nb::python_error &context) {
    nb::object exc = nb::borrow(type)(nb::str(message.data(), message.size()));
    // PyException_SetContext steals a reference.
    PyException_SetContext(exc.ptr(), nb::borrow(context.value()).release().ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

std::string error_text(const nb::python_error &e) { return error_text(e.value()); }

std::string error_text(nb::handle exception) {
    try {
        return text(exception);
    } catch (nb::python_error &) {
        return "<exception str() failed>";
    }
}

nb::handle cached_attr(const char *module, const char *attr) {
    return keep(nb::module_::import_(module).attr(attr));
}

}  // namespace tessmir::rt

// Raising and inspecting Python exceptions from C++.
#pragma once

#include "runtime/nb.hpp"

#include <string>

namespace tessmir::rt {

// Raises `type(message)` as a Python exception (any exception class, such
// as struct.error or pickle.UnpicklingError).
[[noreturn]] void raise(nb::handle type, const std::string &message);

// Raises `exc` again, traceback and all.
[[noreturn]] inline void reraise(nb::object exc) {
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

[[noreturn]] void raise(PyObject *type, const std::string &message);

// Raises `type(message)` with `context` (the exception being handled) as its
// __context__, as a raise inside an `except` block of Python code would.
[[noreturn]] void raise_in_handling(nb::handle type, const std::string &message,
                                    nb::handle context);
[[noreturn]] void raise_in_handling(PyObject *type, const std::string &message,
                                    nb::python_error &context);

// exception.__context__ = context: `exception`, raised while `context` was
// being handled (a try/finally whose clean-up failed), carries it.
void set_context(nb::handle exception, nb::object context);

// The interpreter's Exception family: what "catch ordinary errors" means;
// KeyboardInterrupt and SystemExit are not in it, nor is the refusal of a
// Zenoh call in a child forked after Zenoh ran (runtime/zenoh_gate.hpp), so
// that no guard with a caller turns it into a logged failure or a quiet
// default. A worker thread has no caller to raise it to: the periodic
// executor logs it as it logs any failure of its function, and stops.
bool is_ordinary(const nb::python_error &e);

// str(exception), as an f-string would print it; never raises.
std::string error_text(const nb::python_error &e);
std::string error_text(nb::handle exception);

// An attribute of a module, imported on first use and kept for the process
// (for fixed facilities such as struct.error; never for patchable hooks).
nb::handle cached_attr(const char *module, const char *attr);

}  // namespace tessmir::rt

// Attribute access and small Python operations for hot paths: attribute
// names interned once, and thin wrappers over the C API that raise
// nb::python_error on failure.
#pragma once

#include "runtime/nb.hpp"
#include "runtime/pyclass.hpp"

namespace tessmir::rt {

// An interned attribute name, made once and kept for the process.
inline nb::handle intern(const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s)
        throw nb::python_error();
    return keep(nb::steal(s));
}

// getattr(obj, name)
inline nb::object get(nb::handle obj, nb::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// setattr(obj, name, value)
inline void set(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// hasattr(obj, name); errors other than AttributeError raise.
inline bool has(nb::handle obj, nb::handle name) {
    PyObject *r = nullptr;
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r);
    if (found < 0)
        throw nb::python_error();
    Py_XDECREF(r);
    return found == 1;
}

// callable()
inline nb::object call(nb::handle callable) {
    PyObject *r = PyObject_CallNoArgs(callable.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// a <op> b with the interpreter's comparison rules (Py_LT, Py_EQ, ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// obj.<name> += 1; returns the new value.
inline nb::object increment(nb::handle obj, nb::handle name) {
    nb::object count = get(obj, name);
    PyObject *next = PyNumber_Add(count.ptr(), nb::int_(1).ptr());
    if (!next)
        throw nb::python_error();
    nb::object value = nb::steal(next);
    set(obj, name, value);
    return value;
}

}  // namespace tessmir::rt

// Names a module looks up at call time in its own namespace (tests and users
// patch module attributes).
#pragma once

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

// A module's namespace, kept so that names can be looked up at call time
// (tests and users replace module attributes such as `zenoh` or a codec).
class ModuleGlobals {
public:
    void bind(nb::handle module) { dict_ = keep_for_process(nb::borrow(module.attr("__dict__"))); }
    // The current value; a missing name raises NameError, as reading a
    // global in Python code would.
    nb::object operator[](const char *name) const {
        PyObject *value = nullptr;
        int found = PyDict_GetItemStringRef(dict_.ptr(), name, &value);
        if (found < 0)
            throw nb::python_error();
        if (found == 0) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw nb::python_error();
        }
        return nb::steal(value);
    }
    nb::handle dict() const { return dict_; }

private:
    nb::handle dict_;
};

}  // namespace tessmir::rt

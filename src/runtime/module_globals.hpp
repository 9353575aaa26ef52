// Names a module looks up at call time: its own namespace, and the functions
// its body defined, to tell them from replacements (tests and users patch
// module attributes).
#pragma once

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

#include <initializer_list>

namespace tessmir::rt {

// A module's namespace, kept so that names can be looked up at call time
// (tests and users replace module attributes such as `zenoh` or a codec).
class ModuleGlobals {
public:
    void bind(nb::handle module) { dict_ = keep(nb::borrow(module.attr("__dict__"))); }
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

// The functions a module body defined, as they stood when it finished. A
// caller that looks a function up by name at call time compares what it
// found with these to tell the library's own function (which it may then run
// natively) from a replacement.
class DefinedFunctions {
public:
    void record(nb::handle module, std::initializer_list<const char *> names) {
        nb::dict functions;
        for (const char *name : names)
            functions[name] = module.attr(name);
        functions_ = keep(functions);
    }
    // The recorded function, or an empty handle before the module has loaded.
    nb::handle get(const char *name) const {
        if (!functions_.is_valid())
            return nb::handle();
        return PyDict_GetItemString(functions_.ptr(), name);
    }

private:
    nb::handle functions_;
};

}  // namespace tessmir::rt

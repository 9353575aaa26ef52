/*
 * Defining the owner macro makes this file the one that defines NumPy's shared API table; numpy()
 * and numpy_api() fill their parts on first use.
 */
#define TESSMIR_NUMPY_API_OWNER
#include "runtime/numpy_api.hpp"

#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {
nb::handle numpy_module;
}  // namespace

nb::handle numpy() {
    if (!numpy_module.is_valid())
        numpy_module = keep_for_process(nb::module_::import_("numpy"));
    return numpy_module;
}

void numpy_api() {
    // A set table means the import already succeeded, so later calls return at once.
    if (PyArray_API != nullptr)
        return;
    if (PyArray_ImportNumPyAPI() < 0)
        throw nb::python_error();
}

}  // namespace tessmir::rt

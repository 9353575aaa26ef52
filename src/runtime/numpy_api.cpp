#define TESSMIR_NUMPY_API_OWNER
#include "runtime/numpy_api.hpp"

namespace tessmir::rt {

void numpy_api() {
    if (PyArray_API != nullptr)
        return;
    if (PyArray_ImportNumPyAPI() < 0)
        throw nb::python_error();
}

}  // namespace tessmir::rt

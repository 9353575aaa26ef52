// tessmir.utils: package body.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(utils_package, "tessmir.utils", true) {
    m.attr("__doc__") = "Utilities of tessmir.";
    m.attr("__all__") = nanobind::list();
}

}  // namespace

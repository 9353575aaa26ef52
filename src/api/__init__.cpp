// tessmir.api: package body.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(api_package, "tessmir.api", true) {
    m.attr("__doc__") = "Communication API of tessmir.";
    m.attr("__all__") = nanobind::list();
}

}  // namespace

// tessmir.serialization.image: package body.
#include "runtime/runtime.hpp"

namespace {

TESSMIR_MODULE(serialization_image_package, "tessmir.serialization.image", true) {
    m.attr("__doc__") = "Image serialization of tessmir.";
    m.attr("__all__") = nanobind::list();
}

}  // namespace

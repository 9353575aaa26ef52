// tessmir.serialization.image: the image and depth codecs.
#include "runtime/runtime.hpp"

namespace {

// Builds the package module: it imports the depth and rgb submodules here and re-exports their two
// codec functions each.
TESSMIR_MODULE(serialization_image_package, "tessmir.serialization.image", true) {
    m.attr("__doc__") = "Image serialization modules with protobuf and timestamp support.";
    for (const char *name : {"deserialize_depth", "serialize_depth"})
        m.attr(name) = tessmir::rt::from_import("tessmir.serialization.image.depth", name);
    for (const char *name : {"deserialize_image", "serialize_image"})
        m.attr(name) = tessmir::rt::from_import("tessmir.serialization.image.rgb", name);
    // __all__ lists the same four names that were re-exported above.
    nanobind::list all;
    for (const char *name :
         {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace

// tessmir.serialization: the package gathering every codec of the library
// under one name. Importing it imports its modules in a fixed order.
#include "runtime/runtime.hpp"
#include "serialization/base.hpp"

#include <vector>

namespace {

using Names = std::vector<const char *>;

TESSMIR_MODULE(serialization_package, "tessmir.serialization", true) {
    m.attr("__doc__") = "Serialization module for common data types.";
    // The table's order is the import order: each module is loaded when its first name is read, so
    // base comes before the codec modules.
    const std::pair<const char *, Names> imports[] = {
        {"tessmir.serialization.base", {"SerializationType", "serialize_auto", "deserialize_auto"}},
        {"tessmir.serialization.basic",
         {"serialize_json", "deserialize_json", "serialize_pickle", "deserialize_pickle",
          "serialize_float", "deserialize_float", "serialize_int", "deserialize_int",
          "serialize_string", "deserialize_string"}},
        {"tessmir.serialization.numpy_serializer", {"serialize_numpy", "deserialize_numpy"}},
        {"tessmir.serialization.image",
         {"serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth"}},
        {"tessmir.serialization.imu", {"serialize_imu", "deserialize_imu"}},
        {"tessmir.serialization.lidar", {"serialize_lidar_2d", "deserialize_lidar_2d"}},
        {"tessmir.serialization.protobuf_generic",
         {"serialize_protobuf", "deserialize_protobuf", "serialize_protobuf_with_type",
          "deserialize_protobuf_with_type"}},
    };
    nanobind::list all;
    for (const auto &[module, names] : imports) {
        for (const char *name : names) {
            // Each name is read from its module and bound on the package, so the package keeps the
            // function the module had at this moment, even if a caller later replaces it there.
            m.attr(name) = tessmir::rt::from_import(module, name);
            all.append(name);
        }
    }
    // __all__ lists the bound names in table order, which is what a star import of the package
    // exports.
    m.attr("__all__") = all;
    // Records the basic and numpy codecs as the originals that serialize_auto calls directly in
    // C++. A codec already recorded stays as it was, and the generation is bumped so cached
    // resolutions are compared again.
    tessmir::serialization::remember_codecs(
        tessmir::rt::import("tessmir.serialization.basic"),
        tessmir::rt::import("tessmir.serialization.numpy_serializer"));
}

}  // namespace

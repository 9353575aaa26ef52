// The message classes of image_pb2, imu_pb2 and lidar2d_pb2 and the few
// message operations the codecs use, called from C++.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// The class `name` of the message module `module` (imported on first use).
nb::handle message_class(const char *module, const char *name);

// msg.ParseFromString(data) on a new message of `cls`.
nb::object parse_message(nb::handle cls, nb::handle data);

// msg.HasField(field)
bool has_field(nb::handle message, const char *field);

}  // namespace tessmir::serialization

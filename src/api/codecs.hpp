// The codec arguments of the communication objects, and applying a codec:
// the automatic codec natively, any other by a call.
#pragma once

#include "core/constants.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/module_globals.hpp"
#include "serialization/base.hpp"

namespace tessmir::api {

// A codec argument as the object keeps it: UNSET selects the automatic codec
// `automatic`, looked up in the module's namespace at call time; anything
// else (None included) is kept as given.
inline nb::object codec_or_auto(nb::handle given, const rt::ModuleGlobals &globals,
                                const char *automatic) {
    return given.is(core::unset()) ? globals[automatic] : nb::borrow(given);
}

// codec(value). The automatic codec's own functions run natively, without a
// Python call; any other codec (a substitute, a user's) is called. Either
// may run Python code, so a thread unwound there at exit parks (see
// rt::park_if_unwound).
inline nb::object encode_with(nb::handle serializer, nb::handle value) {
    if (serializer.is(serialization::serialize_auto_function())) {
        nb::handle no_hint = Py_None;
        return rt::park_if_unwound([&] { return serialization::serialize_auto(value, no_hint); });
    }
    return rt::call_parking(serializer, value);
}

inline nb::object decode_with(nb::handle deserializer, nb::handle data) {
    if (deserializer.is(serialization::deserialize_auto_function()))
        return rt::park_if_unwound([&] { return serialization::deserialize_auto(data); });
    return rt::call_parking(deserializer, data);
}

}  // namespace tessmir::api

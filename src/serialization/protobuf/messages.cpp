/*
 * Wraps the few message operations the codecs call from C++. The class handle is kept alive for
 * the process, and parsing fills a fresh instance in place.
 */
#include "serialization/protobuf/messages.hpp"

#include "runtime/runtime.hpp"

namespace tessmir::serialization {

nb::handle message_class(const char *module, const char *name) {
    return rt::keep_for_process(rt::import(module).attr(name));
}

nb::object parse_message(nb::handle cls, nb::handle data) {
    nb::object message = cls();
    message.attr("ParseFromString")(data);
    return message;
}

bool has_field(nb::handle message, const char *field) {
    return nb::cast<bool>(message.attr("HasField")(field));
}

}  // namespace tessmir::serialization

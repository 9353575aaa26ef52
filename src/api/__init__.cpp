// tessmir.api: the communication classes and the one-call functions under
// one import. Every name is the very object of its defining module.
#include "runtime/runtime.hpp"

namespace tessmir::api {

namespace {

struct Export {
    const char *module;
    std::initializer_list<const char *> names;
};

TESSMIR_MODULE(api_package, "tessmir.api", true) {
    m.attr("__doc__") = "Direct API for publishers, subscribers, and services.";
    // subscribe_once stays in tessmir.api.convenience only.
    const Export exports[] = {
        {"tessmir.api.publisher", {"Publisher", "RateLimitedPublisher"}},
        {"tessmir.api.subscriber", {"Subscriber", "BufferedSubscriber"}},
        {"tessmir.api.service", {"Service", "ServiceClient"}},
        {"tessmir.api.convenience",
         {"publish", "subscribe", "call_service", "serve", "get_latest", "wait_for_message"}},
    };
    nb::list all;
    for (const Export &e : exports)
        for (const char *name : e.names) {
            m.attr(name) = rt::from_import(e.module, name);
            all.append(name);
        }
    m.attr("__all__") = all;
}

}  // namespace

}  // namespace tessmir::api

// tessmir.api.convenience: one whole communication operation per call.
//
// Each function builds one standalone object, looking its class up in this
// module's namespace at call time (tests and users replace them). The
// functions that do not hand their object back shut it down before they
// return, whatever ends the call: a result, a time-out, an error or Ctrl-C.
#include "api/arguments.hpp"
#include "api/guards.hpp"
#include "api/module_imports.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::api {

namespace {

using rt::call;
using rt::get;
using rt::intern;

// The module's namespace, bound once at import; each function looks its class (or subscribe_once)
// up here on every call, so a replacement assigned to the module attribute is used from the next
// call on.
rt::ModuleGlobals globals;

// Interned attribute names, filled once when the module initialises; the functions read them, so
// none may run before that.
struct Names {
    nb::handle publish, wait_for_message, call, shutdown;
} names;

// try: body() finally: obj.shutdown(), with the interpreter's semantics: an
// exception of the shutdown replaces the body's, which becomes its context.
template <typename Body>
void finally_shut_down(nb::handle obj, Body &&body) {
    // catch_any rather than catch_ordinary: KeyboardInterrupt and SystemExit are caught too, so
    // Ctrl-C during the body still reaches the shutdown below.
    rt::ExitSafeObject error = catch_any(std::forward<Body>(body));
    // Shutdown runs on every path, success included; its own exception is caught the same way, so
    // the two can be combined below.
    rt::ExitSafeObject shutdown_error = catch_any([&] { call(get(obj, names.shutdown)); });
    // A failing shutdown wins, as it would in a finally block: the body's exception is attached as
    // its context.
    if (shutdown_error.is_valid()) {
        // The context is set only when the shutdown error has none yet and is not the body's own
        // exception object; this keeps an existing chain and never makes an exception its own
        // context.
        if (error.is_valid() && !error.is(shutdown_error) &&
            !nb::steal(PyException_GetContext(shutdown_error.ptr())).is_valid())
            rt::set_context(shutdown_error, std::move(error));
        // reraise puts the exception back with its traceback, so the caller sees where the
        // shutdown failed.
        reraise(std::move(shutdown_error));
    }
    // Reached only when shutdown succeeded: the body's exception, if any, goes on unchanged.
    if (error.is_valid())
        reraise(std::move(error));
}

// The publisher is built before finally_shut_down, so a failed construction raises with no object
// to shut down; cleaning up after such a failure is left to the class.
void publish(nb::handle topic, nb::handle message, nb::handle config, nb::handle serializer) {
    // Built with only topic, config and serializer; serializer defaults to UNSET, which the class
    // turns into the automatic codec.
    nb::object publisher =
        globals["Publisher"](topic, nb::arg("config") = config, nb::arg("serializer") = serializer);
    finally_shut_down(publisher, [&] { get(publisher, names.publish)(message); });
}

// The subscriber is handed back and not shut down here; the caller owns it and ends it with
// shutdown() or a with block.
nb::object subscribe(nb::handle topic, nb::handle callback, nb::handle config,
                     nb::handle deserializer) {
    return globals["Subscriber"](topic, nb::arg("callback") = callback, nb::arg("config") = config,
                                 nb::arg("deserializer") = deserializer);
}

// The subscriber is built without a callback: the message comes from wait_for_message, not from a
// callback.
nb::object subscribe_once(nb::handle topic, nb::handle timeout, nb::handle config,
                          nb::handle deserializer) {
    // The time-out is checked before anything is declared, so a value such as a string is refused
    // without a subscriber ever being made.
    require_timeout(timeout);
    nb::object subscriber = globals["Subscriber"](topic, nb::arg("config") = config,
                                                  nb::arg("deserializer") = deserializer);
    nb::object message;
    // A message that arrives before the subscriber is declared is never seen, since the wait
    // starts only once it exists.
    finally_shut_down(subscriber, [&] {
        // Whatever wait_for_message returns is kept; it reaches the caller only if the shutdown
        // after it succeeds, otherwise the shutdown error is raised instead.
        message = get(subscriber, names.wait_for_message)(nb::arg("timeout") = timeout);
    });
    return message;
}

// get_latest and wait_for_message: whatever `subscribe_once` is now.
nb::object receive_once(nb::handle topic, nb::handle timeout, nb::handle config,
                        nb::handle deserializer) {
    require_timeout(timeout);
    // Looked up at call time, so replacing subscribe_once in the module changes get_latest and
    // wait_for_message as well; the time-out is checked here too, before the lookup.
    return globals["subscribe_once"](topic, nb::arg("timeout") = timeout,
                                     nb::arg("config") = config,
                                     nb::arg("deserializer") = deserializer);
}

nb::object call_service(nb::handle service_name, nb::handle request, nb::handle timeout,
                        nb::handle config, nb::handle request_serializer,
                        nb::handle response_deserializer) {
    // Accepts None (Zenoh's default) or 0 or more seconds; -1 raises ValueError before any client
    // exists, as does NaN.
    require_call_timeout(timeout);
    // The time-out goes to the client as given; the check above only refuses what the client could
    // never use.
    nb::object client = globals["ServiceClient"](
        service_name, nb::arg("timeout") = timeout, nb::arg("config") = config,
        nb::arg("request_serializer") = request_serializer,
        nb::arg("response_deserializer") = response_deserializer);
    // The result of the client's call is returned as it is.
    return get(client, names.call)(request);
}

// The service is handed back running; its handler runs on Zenoh's threads until the caller shuts
// it down.
nb::object serve(nb::handle service_name, nb::handle handler, nb::handle config,
                 nb::handle request_deserializer, nb::handle response_serializer) {
    return globals["Service"](service_name, nb::arg("handler") = handler,
                              nb::arg("config") = config,
                              nb::arg("request_deserializer") = request_deserializer,
                              nb::arg("response_serializer") = response_serializer);
}

// The arguments and results that the three functions receiving one message
// share, after their topic and timeout.
#define RECEIVE_ONCE_TAIL                                                           \
    "    config: Optional Zenoh configuration or config file path (default None)\n" \
    "    deserializer: Custom deserialization, None to disable, or UNSET for auto " \
    "(default UNSET)\n\n"                                                           \
    "Returns:\n"                                                                    \
    "    The received message, or None on timeout\n\n"                              \
    "Raises:\n"                                                                     \
    "    Exception: The subscriber could not be created, or the wait failed"

// Every parameter accepts None, so argument checking is left to the functions above and the
// classes they build; codec defaults are UNSET and config defaults to None.
void define_functions(nb::module_ &m) {
    rt::def(m, "publish", &publish,
            nb::sig("def publish(topic: str, message: Any, config: _ConfigArg = None, "
                    "serializer: _SerializerArg = UNSET) -> None"),
            nb::arg("topic").none(), nb::arg("message").none(),
            nb::arg("config").none() = nb::none(), nb::arg("serializer").none() = core::unset(),
            "Quick publish without creating a Publisher object.\n\n"
            "Creates a standalone publisher, publishes one message and shuts the\n"
            "publisher down again, also when publishing fails.\n\n"
            "Args:\n"
            "    topic: Topic to publish on (the Zenoh key expression)\n"
            "    message: Message to publish; a byte string is sent unchanged\n"
            "    config: Optional Zenoh configuration or config file path (default None)\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto "
            "(default UNSET)\n\n"
            "Raises:\n"
            "    Exception: The publisher could not be created, or publishing failed");
    rt::def(m, "subscribe", &subscribe,
            nb::sig("def subscribe(topic: str, callback: Callable[[Any], object] | None, "
                    "config: _ConfigArg = None, "
                    "deserializer: _DeserializerArg = UNSET) -> Subscriber"),
            nb::arg("topic").none(), nb::arg("callback").none(),
            nb::arg("config").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            "Create a subscriber with a callback.\n\n"
            "Args:\n"
            "    topic: Topic to subscribe to (the Zenoh key expression)\n"
            "    callback: Function called with each message on Zenoh's threads, or None\n"
            "    config: Optional Zenoh configuration or config file path (default None)\n"
            "    deserializer: Custom deserialization, None to disable, or UNSET for auto "
            "(default UNSET)\n\n"
            "Returns:\n"
            "    The new Subscriber; remember to call shutdown() when done\n\n"
            "Raises:\n"
            "    Exception: The subscriber could not be created");
    rt::def(m, "subscribe_once", &subscribe_once,
            nb::sig("def subscribe_once(topic: str, timeout: SupportsFloat = 5.0, "
                    "config: _ConfigArg = None, deserializer: _DeserializerArg = UNSET) -> Any"),
            nb::arg("topic").none(), nb::arg("timeout").none() = 5.0,
            nb::arg("config").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            "Subscribe and wait for a single message then unsubscribe.\n\n"
            "Only a message that arrives after the call began ends the wait.\n\n"
            "Args:\n"
            "    topic: Topic to subscribe to (the Zenoh key expression)\n"
            "    timeout: Maximum time to wait in seconds (default 5.0)\n" RECEIVE_ONCE_TAIL);
    // The same C++ function is bound under two names; get_latest differs from wait_for_message
    // only in its default time-out (1.0 instead of 5.0 seconds) and its docstring.
    rt::def(m, "get_latest", &receive_once,
            nb::sig("def get_latest(topic: str, timeout: SupportsFloat = 1.0, "
                    "config: _ConfigArg = None, deserializer: _DeserializerArg = UNSET) -> Any"),
            nb::arg("topic").none(), nb::arg("timeout").none() = 1.0,
            nb::arg("config").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            "Get the latest message on a topic.\n\n"
            "Waits for the next message: a message published before the call is not\n"
            "returned.\n\n"
            "Args:\n"
            "    topic: Topic to read (the Zenoh key expression)\n"
            "    timeout: Maximum time to wait in seconds (default 1.0)\n" RECEIVE_ONCE_TAIL);
    rt::def(m, "wait_for_message", &receive_once,
            nb::sig("def wait_for_message(topic: str, timeout: SupportsFloat = 5.0, "
                    "config: _ConfigArg = None, deserializer: _DeserializerArg = UNSET) -> Any"),
            nb::arg("topic").none(), nb::arg("timeout").none() = 5.0,
            nb::arg("config").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            "Wait for a message on a topic.\n\n"
            "Args:\n"
            "    topic: Topic to read (the Zenoh key expression)\n"
            "    timeout: Maximum time to wait in seconds (default 5.0)\n" RECEIVE_ONCE_TAIL);
    rt::def(m, "call_service", &call_service,
            nb::sig("def call_service(service_name: str, request: Any = None, "
                    "timeout: SupportsFloat | None = 5.0, config: _ConfigArg = None, "
                    "request_serializer: _SerializerArg = UNSET, "
                    "response_deserializer: _DeserializerArg = UNSET) -> Any"),
            nb::arg("service_name").none(), nb::arg("request").none() = nb::none(),
            nb::arg("timeout").none() = 5.0, nb::arg("config").none() = nb::none(),
            nb::arg("request_serializer").none() = core::unset(),
            nb::arg("response_deserializer").none() = core::unset(),
            "Quick service call without creating a ServiceClient.\n\n"
            "Args:\n"
            "    service_name: Name of the service to call (the Zenoh key expression)\n"
            "    request: Request to send (default None, sent as an empty payload)\n"
            "    timeout: Maximum time to wait for the reply in seconds (default 5.0)\n"
            "    config: Optional Zenoh configuration or config file path (default None)\n"
            "    request_serializer: Custom serialization, None to disable, or UNSET for auto "
            "(default UNSET)\n"
            "    response_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto (default UNSET)\n\n"
            "Returns:\n"
            "    The decoded response, or None on timeout or error\n\n"
            "Raises:\n"
            "    Exception: The service client could not be created");
    rt::def(m, "serve", &serve,
            nb::sig("def serve(service_name: str, handler: Callable[[Any], Any], "
                    "config: _ConfigArg = None, request_deserializer: _DeserializerArg = UNSET, "
                    "response_serializer: _SerializerArg = UNSET) -> Service"),
            nb::arg("service_name").none(), nb::arg("handler").none(),
            nb::arg("config").none() = nb::none(),
            nb::arg("request_deserializer").none() = core::unset(),
            nb::arg("response_serializer").none() = core::unset(),
            "Create a service with a handler.\n\n"
            "Args:\n"
            "    service_name: Name of the service (the Zenoh key expression)\n"
            "    handler: Function that takes a request and returns the response; it runs "
            "on Zenoh's threads\n"
            "    config: Optional Zenoh configuration or config file path (default None)\n"
            "    request_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto (default UNSET)\n"
            "    response_serializer: Custom serialization, None to disable, or UNSET for auto "
            "(default UNSET)\n\n"
            "Returns:\n"
            "    The new Service; remember to call shutdown() when done\n\n"
            "Raises:\n"
            "    Exception: The service could not be created");
}

}  // namespace

// Initialisation order matters: globals and names are set before any function is defined, and the
// classes are bound before the functions that look them up.
TESSMIR_MODULE(api_convenience, "tessmir.api.convenience", false) {
    m.attr("__doc__") = "Convenience functions for quick one-off communication operations.";
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    // Designated initialisers with this warning made an error: adding a member to Names without
    // setting it here fails the build instead of leaving an empty handle.
    names = Names{
        .publish = intern("publish"),
        .wait_for_message = intern("wait_for_message"),
        .call = intern("call"),
        .shutdown = intern("shutdown"),
    };
#pragma GCC diagnostic pop

    // The typing names used in the signatures above are bound in the module's namespace.
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Optional", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    // ZenohConfig and UNSET are bound beside the typing names; UNSET is the object the codec
    // parameters default to.
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    m.attr("UNSET") = rt::from_import("tessmir.core.constants", "UNSET");
    // Binds Publisher, Subscriber, Service and ServiceClient, which the globals lookups above find
    // until something replaces them.
    bind_api_classes(m);

    // Functions are defined last, once every name their bodies and signatures rely on is in place.
    define_functions(m);
}

}  // namespace tessmir::api

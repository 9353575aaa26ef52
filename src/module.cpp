// The module entry and the package front of `tessmir`.
//
// The interpreter loads the extension through PyInit_tessmir with multi-phase
// initialisation: one execution slot runs the package body on the new module.
// Every other module of the package is compiled into this same extension and
// served to the import system by the finder of runtime/registry.

#include "runtime/nb.hpp"

#include <initializer_list>
#include <utility>

#include "runtime/runtime.hpp"

using namespace tessmir;

namespace {

constexpr const char *kDoc =
    R"doc(tessmir: a communication library for distributed robotic systems, built on Zenoh.

Three levels of use:
- the raw API (tessmir.api): publishers, subscribers, services, service clients
  and one-call convenience functions;
- the node (tessmir.patterns): one component's communication objects under a
  namespace, created, spun and shut down together;
- the managers (tessmir.patterns): dynamic collections of publishers,
  subscribers, services and service clients held by name.

Direct use:

    from tessmir import Publisher, Subscriber, call_service

    sub = Subscriber("robot/status", callback=print)
    pub = Publisher("robot/status")
    pub.publish({"battery": 0.87})
    reply = call_service("robot/add", {"a": 2, "b": 3})

Node use:

    from tessmir import Node

    with Node("camera", namespace="robot") as node:
        pub = node.create_publisher("image")        # on robot/image
        node.create_subscriber("cmd", callback=print)
        pub.publish(frame)
        node.spin()

Manager use:

    from tessmir import CommunicationManager

    with CommunicationManager() as comm:
        comm.add_publisher("sensors/lidar")
        comm.add_subscriber("sensors/lidar", buffer_size=10)
        comm.publish("sensors/lidar", {"ranges": [1.0, 1.2]})
        latest = comm.get_latest("sensors/lidar")
)doc";

using Names = std::initializer_list<const char *>;

constexpr const char *kPublicNames[] = {
    "ZenohConfig",
    "SessionManager",
    "get_session",
    "get_session_manager",
    "cleanup_session",
    "get_active_topics",
    "get_active_services",
    "env_vars",
    "UNSET",
    "Publisher",
    "Subscriber",
    "Service",
    "ServiceClient",
    "RateLimitedPublisher",
    "BufferedSubscriber",
    "publish",
    "subscribe",
    "call_service",
    "serve",
    "get_latest",
    "wait_for_message",
    "Node",
    "PublisherManager",
    "SubscriberManager",
    "ServiceManager",
    "CommunicationManager",
    "TopicConfig",
    "ServiceConfig",
    "serialize_auto",
    "deserialize_auto",
    "serialize_numpy",
    "deserialize_numpy",
    "serialize_image",
    "deserialize_image",
    "serialize_depth",
    "deserialize_depth",
    "serialize_protobuf",
    "deserialize_protobuf",
    "RateLimiter",
    "__version__",
};

// `from <module> import <names>` into the package namespace.
void bind_from(nb::module_ &pkg, const char *module, Names names) {
    for (const char *name : names)
        pkg.attr(name) = rt::from_import(module, name);
}

void package_body(nb::module_ &pkg) {
    pkg.attr("__doc__") = kDoc;
    pkg.attr("__version__") = "0.1.0";
    rt::install_module_finder(pkg);
    rt::install_exit_guard();

    bind_from(pkg, "tessmir.core",
              {"ZenohConfig", "SessionManager", "get_session", "get_session_manager",
               "cleanup_session", "get_active_topics", "get_active_services"});
    bind_from(pkg, "tessmir.core.constants", {"UNSET"});
    bind_from(pkg, "tessmir.core", {"env_vars"});
    bind_from(pkg, "tessmir.api",
              {"Publisher", "Subscriber", "Service", "ServiceClient", "RateLimitedPublisher",
               "BufferedSubscriber", "publish", "subscribe", "call_service", "serve", "get_latest",
               "wait_for_message"});
    bind_from(pkg, "tessmir.patterns",
              {"Node", "PublisherManager", "SubscriberManager", "ServiceManager",
               "CommunicationManager", "TopicConfig", "ServiceConfig"});
    bind_from(pkg, "tessmir.serialization",
              {"serialize_auto", "deserialize_auto", "serialize_numpy", "deserialize_numpy",
               "serialize_image", "deserialize_image", "serialize_depth", "deserialize_depth",
               "serialize_protobuf", "deserialize_protobuf"});
    bind_from(pkg, "tessmir.utils", {"RateLimiter"});

    // The public names in their documented order (env_vars before UNSET,
    // __version__ last), which is not the order of binding.
    nb::list all;
    for (const char *name : kPublicNames)
        all.append(name);
    pkg.attr("__all__") = all;
}

int tessmir_exec(PyObject *module) {
    // The library keeps process-wide state (one session manager, one set of
    // classes): it belongs to the main interpreter only.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "tessmir keeps process-wide state and cannot be imported in a "
                        "sub-interpreter; import it in the main interpreter");
        return -1;
    }
    if (!nb::register_module(module))
        return -1;
    try {
        nb::module_ pkg = nb::borrow<nb::module_>(module);
        package_body(pkg);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot tessmir_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(&tessmir_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef tessmir_def = {
    PyModuleDef_HEAD_INIT,
    "tessmir",      // m_name
    nullptr,        // m_doc: the body sets it
    0,              // m_size: no per-module state
    nullptr,        // m_methods
    tessmir_slots,  // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace

extern "C" NB_EXPORT PyObject *PyInit_tessmir(void) { return PyModuleDef_Init(&tessmir_def); }

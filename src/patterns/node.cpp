// tessmir.patterns.node: Node, one component's communication objects under a
// namespace. A node takes one reference to the shared session, creates its
// publishers, subscribers, services and service clients on it under resolved
// names, spins (on the caller's thread or a daemon thread), and shuts what it
// created down before giving the reference back.
//
// Node is a plain Python class whose methods are the C++ functions below; its
// documented fields are ordinary instance attributes. Three slots, invisible
// in the instance's __dict__, hold what only the node itself uses: its lock,
// the spin thread that last left its loop, and the number of shutdowns under
// way.
//
// The lock is a threading.Lock, held only for bookkeeping: storing a new
// object, copying a dictionary's entries, testing and replacing the spin
// thread. Objects are created, registered and shut down, lines logged and
// threads waited for with it released, so that any of these may call back
// into the node.
#include <string>

#include "api/arguments.hpp"
#include "api/clocks.hpp"
#include "api/guards.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::patterns {

namespace {

using api::catch_any;
using api::guarded;
using rt::call_method;
using rt::error_text;
using rt::get;
using rt::intern;
using rt::quoted;
using rt::set;
using rt::text;
using rt::truthy;

rt::ModuleLogger log;
rt::ModuleGlobals globals;

constexpr double kPollPeriod = 0.1;  // seconds between two reads of the spin flag
constexpr double kJoinTimeout = 1.0;

struct Names {
    nb::handle name, namespace_, config, publishers, subscribers, services, service_clients,
        running, spin_thread, session_manager, session, lock, left_loop, shutdowns, spin_background,
        shutdown, resolve_topic, lstrip, is_alive, ident, join, start, release_session;
} names;

// ---- small helpers ---------------------------------------------------------

// PyUnicode_FromFormat with Python objects as the arguments (%S: their str).
template <typename... Values>
nb::object format(const char *fmt, const Values &...values) {
    return rt::checked(PyUnicode_FromFormat(fmt, nb::handle(values).ptr()...));
}

std::string node_name(nb::handle self) { return quoted(get(self, names.name)); }

bool is_running(nb::handle self) { return truthy(get(self, names.running)); }

// Whether a shutdown of the node is under way (read under the node's lock).
bool shutting_down(nb::handle self) { return truthy(get(self, names.shutdowns)); }

// Holds the node's `__lock` for one bookkeeping section.
struct NodeLockGuard {
    rt::PyLockGuard guard;
    explicit NodeLockGuard(nb::handle self) : guard(get(self, names.lock)) {}
};

// ---- construction and names --------------------------------------------------

void node_init(nb::handle self, nb::handle name, nb::handle config, nb::handle namespace_) {
    set(self, names.lock, rt::new_py_lock());
    set(self, names.left_loop, nb::none());
    set(self, names.shutdowns, nb::int_(0));

    set(self, names.name, name);
    set(self, names.namespace_, namespace_);
    set(self, names.config, config);
    set(self, names.publishers, nb::dict());
    set(self, names.subscribers, nb::dict());
    set(self, names.services, nb::dict());
    set(self, names.service_clients, nb::dict());
    set(self, names.running, Py_False);
    set(self, names.spin_thread, nb::none());
    nb::object manager = globals["get_session_manager"]();
    set(self, names.session_manager, manager);
    set(self, names.session, manager.attr("get_session")(config));

    log.info("Initialized node " + node_name(self) + " in namespace " +
             quoted(get(self, names.namespace_)));
}

nb::object resolve_topic(nb::handle self, nb::handle topic) {
    nb::object namespace_ = get(self, names.namespace_);
    if (!truthy(namespace_))
        return nb::borrow(topic);
    nb::object stripped = call_method(topic, names.lstrip, nb::str("/"));
    return format("%S/%S", namespace_, stripped);
}

// ---- factories -------------------------------------------------------------

struct Kind {
    const char *module, *cls;   // where the class is looked up, when the factory runs
    const char *name_keyword;   // "topic" or "service_name"
    nb::handle *dictionary;     // the node's field the object goes to
    const char *register_with;  // the session manager's method, or null
};

// dictionary[key] = value under the node's lock. A replaced entry is let go
// only after the lock is released: dropping the last reference to an object
// may shut it down.
void store(nb::handle self, nb::handle field, nb::handle key, nb::handle value) {
    nb::object dictionary = get(self, field);
    nb::object replaced;  // declared before the section, so released after it
    NodeLockGuard locked(self);
    if (PyDict_CheckExact(dictionary.ptr())) {
        PyObject *old = nullptr;
        if (PyDict_GetItemRef(dictionary.ptr(), key.ptr(), &old) < 0)
            throw nb::python_error();
        replaced = nb::steal(old);
        if (PyDict_SetItem(dictionary.ptr(), key.ptr(), value.ptr()) != 0)
            throw nb::python_error();
    } else if (PyObject_SetItem(dictionary.ptr(), key.ptr(), value.ptr()) != 0) {
        throw nb::python_error();
    }
}

// The steps every factory takes: class, name, object, store, register.
nb::object create(nb::handle self, const Kind &kind, nb::handle name,
                  std::initializer_list<std::pair<const char *, nb::handle>> arguments,
                  nb::object &resolved) {
    nb::object cls = rt::from_import(kind.module, kind.cls);
    resolved = call_method(self, names.resolve_topic, name);

    nb::dict keywords;
    keywords[kind.name_keyword] = resolved;
    keywords["session"] = get(self, names.session);
    for (const auto &[keyword, value] : arguments)
        keywords[keyword] = value;
    nb::object obj = rt::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), keywords.ptr()));

    store(self, *kind.dictionary, resolved, obj);
    if (kind.register_with)
        get(self, names.session_manager).attr(kind.register_with)(resolved, obj);
    return obj;
}

nb::object create_publisher(nb::handle self, nb::handle topic, nb::handle serializer,
                            nb::handle qos) {
    static const Kind kind{"tessmir.api.publisher", "Publisher", "topic", &names.publishers,
                           "register_publisher"};
    nb::object resolved;
    nb::object obj =
        create(self, kind, topic, {{"serializer", serializer}, {"qos", qos}}, resolved);
    log.debug("Created publisher for topic " + quoted(resolved));
    return obj;
}

nb::object create_rate_limited_publisher(nb::handle self, nb::handle topic, nb::handle rate,
                                         nb::handle serializer, nb::handle qos, nb::handle burst) {
    static const Kind kind{"tessmir.api.publisher", "RateLimitedPublisher", "topic",
                           &names.publishers, "register_publisher"};
    nb::object resolved;
    nb::object obj = create(
        self, kind, topic,
        {{"rate", rate}, {"serializer", serializer}, {"qos", qos}, {"burst", burst}}, resolved);
    log.debug("Created rate-limited publisher for topic " + quoted(resolved) + " at " + text(rate) +
              " Hz");
    return obj;
}

nb::object create_subscriber(nb::handle self, nb::handle topic, nb::handle callback,
                             nb::handle deserializer, nb::handle qos) {
    static const Kind kind{"tessmir.api.subscriber", "Subscriber", "topic", &names.subscribers,
                           "register_subscriber"};
    nb::object resolved;
    nb::object obj =
        create(self, kind, topic,
               {{"callback", callback}, {"deserializer", deserializer}, {"qos", qos}}, resolved);
    log.debug("Created subscriber for topic " + quoted(resolved));
    return obj;
}

nb::object create_service(nb::handle self, nb::handle service_name, nb::handle handler,
                          nb::handle request_deserializer, nb::handle response_serializer) {
    static const Kind kind{"tessmir.api.service", "Service", "service_name", &names.services,
                           "register_service"};
    nb::object resolved;
    nb::object obj = create(self, kind, service_name,
                            {{"handler", handler},
                             {"request_deserializer", request_deserializer},
                             {"response_serializer", response_serializer}},
                            resolved);
    log.debug("Created service " + quoted(resolved));
    return obj;
}

nb::object create_service_client(nb::handle self, nb::handle service_name,
                                 nb::handle request_serializer, nb::handle response_deserializer,
                                 nb::handle timeout) {
    static const Kind kind{"tessmir.api.service", "ServiceClient", "service_name",
                           &names.service_clients, nullptr};
    nb::object resolved;
    nb::object obj = create(self, kind, service_name,
                            {{"request_serializer", request_serializer},
                             {"response_deserializer", response_deserializer},
                             {"timeout", timeout}},
                            resolved);
    log.debug("Created service client for " + quoted(resolved));
    return obj;
}

// ---- spinning --------------------------------------------------------------

void spin(nb::handle self) {
    set(self, names.running, Py_True);
    rt::ExitSafeObject pending = catch_any([&] {
        log.info("Node " + node_name(self) + " spinning...");
        while (is_running(self))
            rt::sleep_interruptible(kPollPeriod);
    });
    if (pending.is_valid() && PyErr_GivenExceptionMatches(pending.ptr(), PyExc_KeyboardInterrupt)) {
        pending = catch_any([&] { log.info("Node " + node_name(self) + " interrupted"); });
    }
    // Whatever ended the loop, the node shuts down; an error of the shutdown
    // replaces the pending one, which it carries as its context.
    try {
        call_method(self, names.shutdown);
    } catch (nb::python_error &e) {
        if (pending.is_valid() && !e.value().is(pending))
            rt::set_context(e.value(), std::move(pending));
        throw;
    }
    if (pending.is_valid())
        api::reraise(std::move(pending));
}

// What time.sleep refuses, refused by name.
void spin_once(nb::handle self, nb::handle timeout) {
    rt::sleep_interruptible(api::nonnegative_seconds(timeout));
}

// Whether the spin loop of thread `me` goes on after it has read a cleared
// flag: it does when spin_in_background set the flag again before the loop
// could record that it left (the call then counts on this thread).
bool loops_again(nb::handle self, nb::handle me) {
    NodeLockGuard locked(self);
    bool current = get(self, names.spin_thread).is(me);
    if (current && is_running(self))
        return true;
    if (current)
        set(self, names.left_loop, me);
    return false;
}

void spin_background(nb::handle self) {
    // Held only for its identity; the thread object outlives this call.
    rt::ExitSafeObject me(rt::call(rt::cached_attr("threading", "current_thread")));
    do {
        // The sleep parks this daemon thread if the interpreter ends meanwhile.
        while (is_running(self))
            rt::sleep_interruptible(kPollPeriod);
    } while (loops_again(self, me));
}

// The thread will (still) see the spin flag: it is running its loop, or has
// been stored by a concurrent call that is about to start it.
bool keeps_spinning(nb::handle self, nb::handle thread) {
    if (thread.is_none() || get(self, names.left_loop).is(thread))
        return false;
    return truthy(call_method(thread, names.is_alive)) || get(thread, names.ident).is_none();
}

void spin_in_background(nb::handle self) {
    // Made up front so that the lock is held for the test and the swap only;
    // unused when a thread is already spinning.
    nb::dict options;
    options["target"] = get(self, names.spin_background);
    options["name"] = format("Node-%S-spin", get(self, names.name));
    options["daemon"] = true;
    nb::object thread = globals["threading"].attr("Thread")(**options);

    bool already = false;
    nb::object replaced;
    {
        NodeLockGuard locked(self);
        // A shutdown under way wins: spinning is not revived behind its back.
        if (shutting_down(self))
            return;
        replaced = get(self, names.spin_thread);
        already = keeps_spinning(self, replaced);
        // Also when already spinning: a thread that has read a cleared flag
        // but not yet left its loop then goes on (see loops_again).
        set(self, names.running, Py_True);
        if (!already)
            set(self, names.spin_thread, thread);
    }
    if (already) {
        log.warning("Node " + node_name(self) + " already spinning in background");
        return;
    }
    rt::ExitSafeObject failure = catch_any([&] { call_method(thread, names.start); });
    if (failure.is_valid()) {
        {
            NodeLockGuard locked(self);
            set(self, names.left_loop, thread);  // never started: not spinning
        }
        api::reraise(std::move(failure));
    }
    log.info("Node " + node_name(self) + " spinning in background");
}

// ---- shutdown --------------------------------------------------------------

nb::list copy_entries(nb::handle self, nb::handle field) {
    nb::object dictionary = get(self, field);
    NodeLockGuard locked(self);
    if (PyDict_CheckExact(dictionary.ptr())) {
        return rt::checked<nb::list>(PyDict_Items(dictionary.ptr()));
    }
    return nb::list(dictionary.attr("items")());
}

// Shuts down and unregisters each object of one dictionary; a failure is
// logged with the object's name and the next object is taken.
void shut_down_each(nb::handle self, nb::handle field, const char *unregister,
                    const char *done_prefix, const char *error_prefix) {
    nb::list entries = copy_entries(self, field);
    for (nb::handle entry : entries) {
        nb::object name = entry[0], obj = entry[1];
        guarded(
            [&] {
                call_method(obj, names.shutdown);
                get(self, names.session_manager).attr(unregister)(name);
                log.debug(done_prefix + text(name) + "'");
            },
            [&](nb::handle error) {
                log.error(error_prefix + text(name) + "': " + error_text(error));
            });
    }
}

// The number of shutdowns under way goes up by `delta`, under the node's lock.
void count_shutdown(nb::handle self, int delta) {
    NodeLockGuard locked(self);
    set(self, names.shutdowns, get(self, names.shutdowns) + nb::int_(delta));
}

void shut_down_node(nb::handle self) {
    log.info("Shutting down node " + node_name(self));
    set(self, names.running, Py_False);

    nb::object thread;
    {
        NodeLockGuard locked(self);
        thread = get(self, names.spin_thread);
    }
    if (!thread.is_none() && truthy(call_method(thread, names.is_alive)))
        get(thread, names.join)(kJoinTimeout);

    shut_down_each(self, names.publishers, "unregister_publisher", "Shutdown publisher for '",
                   "Error shutting down publisher for '");
    shut_down_each(self, names.subscribers, "unregister_subscriber", "Shutdown subscriber for '",
                   "Error shutting down subscriber for '");
    shut_down_each(self, names.services, "unregister_service", "Shutdown service '",
                   "Error shutting down service '");
    // Service clients hold nothing to release and were never registered.

    if (rt::has(self, names.session)) {
        call_method(get(self, names.session_manager), names.release_session);
        log.info("Released session reference for node " + node_name(self));
    }
}

// While a shutdown is under way, spin_in_background leaves the node as the
// shutdown leaves it (see shutting_down).
void shutdown(nb::handle self) {
    count_shutdown(self, +1);
    rt::ExitSafeObject pending = catch_any([&] { shut_down_node(self); });
    count_shutdown(self, -1);
    if (pending.is_valid())
        api::reraise(std::move(pending));
}

// ---- time and log helpers ----------------------------------------------------

void log_as(nb::handle self, const char *level, nb::handle msg) {
    std::string line = "[";
    line += text(get(self, names.name));
    line += "] ";
    line += text(msg);
    log.emit(level, line);
}

// ---- the class -------------------------------------------------------------

nb::object build_node_class(nb::module_ &m) {
    rt::ClassBuilder cls(
        m, "Node",
        "A component's communication objects under one name and namespace.\n\n"
        "The node takes one reference to the shared session, creates publishers,\n"
        "subscribers, services and service clients on it under names resolved in its\n"
        "namespace, spins, and shuts down what it created before releasing the\n"
        "reference. Usable as a context manager, whose exit shuts the node down.");
    // What only the node itself uses stays out of the instance's __dict__,
    // which holds the documented fields only.
    cls.attr("__slots__",
             nb::make_tuple("__dict__", "__weakref__", "__lock", "__left_loop", "__shutdowns"));

    cls.def("__init__", &node_init,
            nb::sig("def __init__(self, name: str = 'tessmir_node', config: _ConfigArg = None, "
                    "namespace: str = '') -> None"),
            nb::arg("self"), nb::arg("name").none() = "tessmir_node",
            nb::arg("config").none() = nb::none(), nb::arg("namespace").none() = "",
            "Initialize a node and take one reference to the shared session.\n\n"
            "Args:\n"
            "    name: Node name, used in log lines and in the spin thread's name\n"
            "    config: ZenohConfig, path of a Zenoh configuration file, or None; only used "
            "when no shared session is open yet\n"
            "    namespace: Prefix of every topic and service name (empty: no prefix)\n\n"
            "Raises:\n"
            "    Exception: The shared session could not be opened");
    cls.def("_resolve_topic", &resolve_topic,
            nb::sig("def _resolve_topic(self, topic: str) -> str"), nb::arg("self"),
            nb::arg("topic").none(),
            "Resolve a topic or service name in the node's namespace.\n\n"
            "Args:\n"
            "    topic: Topic or service name\n\n"
            "Returns:\n"
            "    The name unchanged without a namespace, else the namespace, '/' and the name "
            "without its leading slashes");

    auto unset = core::unset();
    cls.def("create_publisher", &create_publisher,
            nb::sig("def create_publisher(self, topic: str, serializer: _SerializerArg = UNSET, "
                    "qos: Mapping[str, Any] | None = None) -> Publisher"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("serializer").none() = unset,
            nb::arg("qos").none() = nb::none(),
            "Create a publisher on the node's session.\n\n"
            "Args:\n"
            "    topic: Topic name, resolved in the namespace\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto\n"
            "    qos: Quality of service dictionary, passed on unchanged\n\n"
            "Returns:\n"
            "    The publisher\n\n"
            "Raises:\n"
            "    Exception: The publisher could not be created");
    cls.def("create_rate_limited_publisher", &create_rate_limited_publisher,
            nb::sig("def create_rate_limited_publisher(self, topic: str, rate: SupportsFloat, "
                    "serializer: _SerializerArg = UNSET, qos: Mapping[str, Any] | None = None, "
                    "burst: int = 1) -> RateLimitedPublisher"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("rate").none(),
            nb::arg("serializer").none() = unset, nb::arg("qos").none() = nb::none(),
            nb::arg("burst").none() = 1,
            "Create a rate-limited publisher on the node's session.\n\n"
            "Args:\n"
            "    topic: Topic name, resolved in the namespace\n"
            "    rate: Maximum publishing rate in Hz\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto\n"
            "    qos: Quality of service dictionary, passed on unchanged\n"
            "    burst: Number of messages allowed in a burst\n\n"
            "Returns:\n"
            "    The rate-limited publisher\n\n"
            "Raises:\n"
            "    Exception: The publisher could not be created");
    cls.def("create_subscriber", &create_subscriber,
            nb::sig("def create_subscriber(self, topic: str, "
                    "callback: Callable[[Any], object] | None, "
                    "deserializer: _DeserializerArg = UNSET, "
                    "qos: Mapping[str, Any] | None = None) -> Subscriber"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("callback").none(),
            nb::arg("deserializer").none() = unset, nb::arg("qos").none() = nb::none(),
            "Create a subscriber on the node's session.\n\n"
            "Args:\n"
            "    topic: Topic name, resolved in the namespace\n"
            "    callback: Function called with each message\n"
            "    deserializer: Custom deserialization, None to disable, or UNSET for auto\n"
            "    qos: Quality of service dictionary, passed on unchanged\n\n"
            "Returns:\n"
            "    The subscriber\n\n"
            "Raises:\n"
            "    Exception: The subscriber could not be created");
    cls.def("create_service", &create_service,
            nb::sig("def create_service(self, service_name: str, handler: Callable[[Any], Any], "
                    "request_deserializer: _DeserializerArg = UNSET, "
                    "response_serializer: _SerializerArg = UNSET) -> Service"),
            nb::arg("self"), nb::arg("service_name").none(), nb::arg("handler").none(),
            nb::arg("request_deserializer").none() = unset,
            nb::arg("response_serializer").none() = unset,
            "Create a service on the node's session.\n\n"
            "Args:\n"
            "    service_name: Service name, resolved in the namespace\n"
            "    handler: Function called with each request; its result is the response\n"
            "    request_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto\n"
            "    response_serializer: Custom serialization, None to disable, or UNSET for auto\n\n"
            "Returns:\n"
            "    The service\n\n"
            "Raises:\n"
            "    Exception: The service could not be created");
    cls.def("create_service_client", &create_service_client,
            nb::sig("def create_service_client(self, service_name: str, "
                    "request_serializer: _SerializerArg = UNSET, "
                    "response_deserializer: _DeserializerArg = UNSET, "
                    "timeout: SupportsFloat | None = 5.0) -> ServiceClient"),
            nb::arg("self"), nb::arg("service_name").none(),
            nb::arg("request_serializer").none() = unset,
            nb::arg("response_deserializer").none() = unset, nb::arg("timeout").none() = 5.0,
            "Create a service client on the node's session.\n\n"
            "Args:\n"
            "    service_name: Service name, resolved in the namespace\n"
            "    request_serializer: Custom serialization, None to disable, or UNSET for auto\n"
            "    response_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto\n"
            "    timeout: Default timeout of the client's calls in seconds\n\n"
            "Returns:\n"
            "    The service client\n\n"
            "Raises:\n"
            "    Exception: The client could not be created");

    cls.def("spin", &spin, nb::sig("def spin(self) -> None"), nb::arg("self"),
            "Spin on the calling thread until the node is shut down or Ctrl-C is pressed, "
            "then shut the node down.\n\n"
            "Raises:\n"
            "    Exception: What ended the spinning other than Ctrl-C, once the node is shut "
            "down, or what the shutdown raised");
    cls.def("spin_once", &spin_once,
            nb::sig("def spin_once(self, timeout: SupportsFloat = 0.0) -> None"), nb::arg("self"),
            nb::arg("timeout").none() = 0.0,
            "Sleep once; messages are handled on Zenoh's threads meanwhile.\n\n"
            "Args:\n"
            "    timeout: Seconds to sleep\n\n"
            "Raises:\n"
            "    TypeError: The timeout is not a real number\n"
            "    ValueError: The timeout is negative or NaN");
    cls.def("spin_in_background", &spin_in_background,
            nb::sig("def spin_in_background(self) -> None"), nb::arg("self"),
            "Spin on a daemon thread, unless one is spinning already.");
    cls.def("_spin_background", &spin_background, nb::sig("def _spin_background(self) -> None"),
            nb::arg("self"),
            "Body of the background spin thread: poll the spin flag until it is cleared.");
    cls.def("shutdown", &shutdown, nb::sig("def shutdown(self) -> None"), nb::arg("self"),
            "Stop spinning, shut down and unregister the node's publishers, subscribers and "
            "services, and release the node's session reference.\n\n"
            "Raises:\n"
            "    Exception: Waiting for the spin thread or releasing the reference failed");

    cls.def(
        "get_time", [](nb::handle) { return api::wall_clock_seconds(); },
        nb::sig("def get_time(self) -> float"), nb::arg("self"),
        "Read the wall clock.\n\n"
        "Returns:\n"
        "    Seconds since the epoch, as a float");
    cls.def(
        "get_time_ns", [](nb::handle) { return api::wall_clock_ns(); },
        nb::sig("def get_time_ns(self) -> int"), nb::arg("self"),
        "Read the wall clock.\n\n"
        "Returns:\n"
        "    Nanoseconds since the epoch, as an int");
    for (const char *level : {"info", "warning", "error", "debug"}) {
        std::string method = std::string("log_") + level;
        std::string doc = std::string("Log a message at ") + level +
                          " level, prefixed with the node's name.\n\n"
                          "Args:\n"
                          "    msg: Message to log";
        cls.def(
            method.c_str(), [level](nb::handle self, nb::handle msg) { log_as(self, level, msg); },
            nb::sig(("def " + method + "(self, msg: str) -> None").c_str()), nb::arg("self"),
            nb::arg("msg").none(), doc.c_str());
    }

    cls.def(
        "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> Self"), nb::arg("self"),
        "Context manager entry.\n\nReturns:\n    The node");
    cls.def(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) {
            call_method(self, names.shutdown);
        },
        nb::sig("def __exit__(self, exc_type: type[BaseException] | None, "
                "exc_val: BaseException | None, exc_tb: TracebackType | None) -> None"),
        nb::arg("self"), nb::arg("exc_type").none(), nb::arg("exc_val").none(),
        nb::arg("exc_tb").none(), "Context manager exit: shut the node down.");
    return cls.build();
}

}  // namespace

TESSMIR_MODULE(patterns_node, "tessmir.patterns.node", false) {
    m.attr("__doc__") =
        "Node: a component's publishers, subscribers, services and service clients under a "
        "namespace.";
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    names = Names{
        .name = intern("name"),
        .namespace_ = intern("namespace"),
        .config = intern("config"),
        .publishers = intern("publishers"),
        .subscribers = intern("subscribers"),
        .services = intern("services"),
        .service_clients = intern("service_clients"),
        .running = intern("_running"),
        .spin_thread = intern("_spin_thread"),
        .session_manager = intern("_session_manager"),
        .session = intern("session"),
        .lock = intern("_Node__lock"),
        .left_loop = intern("_Node__left_loop"),
        .shutdowns = intern("_Node__shutdowns"),
        .spin_background = intern("_spin_background"),
        .shutdown = intern("shutdown"),
        .resolve_topic = intern("_resolve_topic"),
        .lstrip = intern("lstrip"),
        .is_alive = intern("is_alive"),
        .ident = intern("ident"),
        .join = intern("join"),
        .start = intern("start"),
        .release_session = intern("release_session"),
    };
#pragma GCC diagnostic pop

    m.attr("threading") = nb::module_::import_("threading");
    m.attr("time") = nb::module_::import_("time");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Dict", "Optional", "Union"})
        m.attr(name) = typing.attr(name);
    log.bind(m);
    m.attr("get_session_manager") = rt::from_import("tessmir.core.session", "get_session_manager");
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    m.attr("UNSET") = rt::from_import("tessmir.core.constants", "UNSET");

    m.attr("Node") = build_node_class(m);
}

}  // namespace tessmir::patterns

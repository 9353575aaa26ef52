// tessmir.api.subscriber: Subscriber, which declares a Zenoh subscriber on one
// topic, decodes every sample, keeps the latest message and a bounded buffer,
// and hands each message to an optional callback; and BufferedSubscriber, a
// Subscriber with a longer buffer that can be measured and emptied.
//
// Both are plain Python classes whose methods are the C++ functions
// below. The sample handler runs on Zenoh's callback thread. It stores a
// message under one visible lock at a time (see store), and holds none while
// the deserializer, the callback, or the destructor of a value it lets go
// runs.
#include <algorithm>
#include <string>

#include "api/arguments.hpp"
#include "api/class_members.hpp"
#include "api/clocks.hpp"
#include "api/codecs.hpp"
#include "api/guards.hpp"
#include "api/lifecycle.hpp"
#include "api/module_imports.hpp"
#include "api/shutdown_gate.hpp"
#include "api/zenoh_calls.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::api {

namespace {

using rt::compare;
using rt::error_text;
using rt::get;
using rt::intern;
using rt::quoted;
using rt::set;
using rt::truthy;

rt::ModuleLogger log;
rt::ModuleGlobals globals;

struct Names {
    nb::handle topic, callback, deserializer, buffer_size, session, managed_session, message_buffer,
        buffer_lock, receive_count, last_receive_time_ns, latest_message, lock, shutdown_gate,
        zenoh_subscriber, on_sample, payload, to_bytes, undeclare, append, pop, clear;
} names;

// ---- Subscriber ------------------------------------------------------------

// The subscriber as its life sees it (see ObjectDescription); filled in when
// the module loads.
ObjectDescription subscriber_object;

void subscriber_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                     nb::handle deserializer, nb::handle config, nb::handle buffer_size,
                     nb::handle qos) {
    require_optional_callback("callback", callback);
    require_session(session, "declare_subscriber");
    require_optional_codec("deserializer", deserializer);
    require_integer("buffer_size", buffer_size);
    set(self, names.topic, topic);
    set(self, names.callback, callback);

    set(self, names.deserializer, codec_or_auto(deserializer, globals, "deserialize_auto"));

    set(self, names.buffer_size, buffer_size);

    if (take_session(subscriber_object, self, session, config))
        log.info("Created standalone subscriber for " + quoted(topic));
    else
        log.debug("Created subscriber for topic " + quoted(topic));

    // Everything the sample handler touches exists before the declaration:
    // samples may arrive as soon as it returns.
    set(self, names.message_buffer, nb::list());
    set(self, names.buffer_lock, rt::new_py_lock());
    set(self, names.receive_count, nb::int_(0));
    set(self, names.last_receive_time_ns, nb::none());
    set(self, names.latest_message, nb::none());
    set(self, names.lock, rt::new_py_lock());
    set(self, names.shutdown_gate, new_shutdown_gate());

    declare_and_register(subscriber_object, self, topic, [&] {
        nb::object handler = get(self, names.on_sample);
        return declare_with_callback(
            [&] { return get(self, names.session).attr("declare_subscriber")(topic, handler); });
    });
}

// The fields the sample handler reads and writes, read directly on the
// library's own classes (see rt::FieldLayout).
rt::FieldLayout layout;

// len(buffer) > capacity. A capacity that is an integer through
// operator.index alone has no comparisons of its own: it is compared as the
// int it stands for. Any other value (a float set by hand) is compared as it
// is.
bool longer_than(Py_ssize_t length, nb::handle capacity) {
    if (PyLong_CheckExact(capacity.ptr())) {
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(capacity.ptr(), &overflow);
        if (overflow)
            return overflow < 0;
        if (c == -1 && PyErr_Occurred())
            throw nb::python_error();
        return length > c;
    }
    if (PyIndex_Check(capacity.ptr()))
        return longer_than(length, rt::checked(PyNumber_Index(capacity.ptr())));
    return compare(nb::int_(length), capacity, Py_GT);
}

// What storing a message lets go of: the values its fields held before, and
// the message that drops out of the buffer. The caller releases them after
// the locks, so that no destructor runs under one.
struct Replaced {
    nb::object count, time, latest, dropped;
};

// The buffer step: append `message`, then drop the oldest entry when the
// buffer has grown longer than `capacity`. Whether it will be too long is
// asked first, so that a capacity that cannot be compared leaves the buffer
// as it was. An exact list is changed directly; any other buffer through its
// own append and pop(0), as Python code would.
void append_to_buffer(nb::handle buffer, nb::handle capacity, nb::handle message,
                      nb::object &dropped) {
    PyObject *list = buffer.ptr();
    const Py_ssize_t length = PyObject_Size(list);
    if (length < 0)
        throw nb::python_error();
    const bool shift = longer_than(length + 1, capacity);
    if (!PyList_CheckExact(list)) {
        rt::call_method(buffer, names.append, message);
        if (shift)
            dropped = rt::call_method(buffer, names.pop, nb::int_(0));
        return;
    }
    if (PyList_Append(list, message.ptr()) != 0)
        throw nb::python_error();
    if (shift) {
        // del list[0], which keeps the list's storage as it is.
        dropped = nb::borrow(PyList_GET_ITEM(list, 0));
        if (PySequence_DelItem(list, 0) != 0)
            throw nb::python_error();
    }
}

// Counts `message` and keeps it as the latest one under the state lock, then
// buffers it under the buffer lock: one lock at a time, never both. False
// when shutdown came first. A handler waiting for either lock gives up once
// shutdown has begun or the process is exiting (see HandlerLock), since a
// user's thread may keep the lock for good; a message that meets shutdown
// between the two locks stays counted and latest without being buffered.
bool store(rt::Fields &fields, nb::handle self, const ShutdownGate *gate, nb::handle message,
           Replaced &replaced) {
    // A capacity that cannot be compared fails the sample before anything is
    // counted or stored, not every sample after it has been counted. It is
    // read once, as every field the handler uses.
    nb::object capacity = fields.get(names.buffer_size);
    (void)longer_than(0, capacity);
    {
        HandlerLock locked(layout, self, fields, names.lock, gate);
        if (!locked)
            return false;
        replaced.count = fields.get(names.receive_count);
        replaced.time = fields.find(names.last_receive_time_ns);
        replaced.latest = fields.find(names.latest_message);
        fields.set(names.receive_count, rt::checked(PyNumber_Add(replaced.count.ptr(), rt::one())));
        fields.set(names.last_receive_time_ns, wall_clock_ns());
        fields.set(names.latest_message, message);
    }
    HandlerLock locked(layout, self, fields, names.buffer_lock, gate);
    if (locked)
        append_to_buffer(fields.get(names.message_buffer), capacity, message, replaced.dropped);
    return true;
}

// sample.payload.to_bytes()
rt::NativeAttribute payload_of;
rt::NativeMethod to_bytes;

void on_sample(nb::handle self, nb::handle sample) {
    rt::Fields fields(layout, self);
    // Once shutdown has begun, what Zenoh still delivers is left alone.
    nb::object gate_holder = fields.find(names.shutdown_gate);
    ShutdownGate *gate = shutdown_gate_in(gate_holder);
    if (shutdown_begun(gate))
        return;

    // Reading and decoding are not guarded: a payload that cannot be read
    // goes back to Zenoh's call, and nothing is counted or stored.
    nb::object deserializer = fields.get(names.deserializer);
    nb::object raw_data = to_bytes(payload_of(sample));
    nb::object message = raw_data;
    if (truthy(deserializer)) {
        message = decode_with(deserializer, raw_data);
        // A decoder may run Python code, which may change the object; a
        // Zenoh sample's bytes are read natively.
        fields = rt::Fields(layout, self);
    }

    nb::object callback;
    {
        Replaced replaced;
        if (!store(fields, self, gate, message, replaced))
            return;
        callback = fields.get(names.callback);
    }
    if (!truthy(callback) || shutdown_begun(gate))
        return;
    guarded([&] { rt::call_parking(callback, message); },
            [&](nb::handle error) {
                log.error("Error in subscriber callback for " + quoted(get(self, names.topic)) +
                          ": " + error_text(error));
            });
}

nb::object get_latest(nb::handle self) {
    rt::PyLockGuard guard(get(self, names.lock));
    return get(self, names.latest_message);
}

nb::list get_buffer(nb::handle self) {
    rt::PyLockGuard guard(get(self, names.buffer_lock));
    return nb::list(get(self, names.message_buffer));
}

// How often a wait looks for a new message.
constexpr double kWaitPoll = 0.05;

// Waits for a message stored after the call: looks every kWaitPoll seconds,
// and once more at the deadline, so that what arrived within the time-out is
// returned. A time-out of 0 or less returns at once; an infinite one waits
// without end.
nb::object wait_for_message(nb::handle self, nb::handle timeout) {
    const double seconds = timeout_seconds(timeout);
    if (!(seconds > 0))
        return nb::none();
    const double deadline = monotonic_seconds() + seconds;
    nb::object initial_count;
    {
        rt::PyLockGuard guard(get(self, names.lock));
        initial_count = get(self, names.receive_count);
    }
    for (;;) {
        {
            rt::PyLockGuard guard(get(self, names.lock));
            if (compare(get(self, names.receive_count), initial_count, Py_GT))
                return get(self, names.latest_message);
        }
        const double left = deadline - monotonic_seconds();
        if (left <= 0)
            return nb::none();
        rt::sleep_interruptible(std::min(kWaitPoll, left));
    }
}

nb::dict subscriber_stats(nb::handle self) {
    nb::dict stats;
    {
        rt::PyLockGuard guard(get(self, names.lock));
        stats["topic"] = get(self, names.topic);
        stats["receive_count"] = get(self, names.receive_count);
        stats["last_receive_time_ns"] = get(self, names.last_receive_time_ns);
    }
    {
        rt::PyLockGuard guard(get(self, names.buffer_lock));
        stats["buffer_size"] = nb::int_(nb::len(get(self, names.message_buffer)));
    }
    return stats;
}

void subscriber_shutdown(nb::handle self) { shut_down(subscriber_object, self); }

// ---- BufferedSubscriber ----------------------------------------------------

void buffered_init(nb::handle self, nb::handle topic, nb::handle callback, nb::handle session,
                   nb::handle deserializer, nb::handle config, nb::handle buffer_size,
                   nb::handle qos) {
    subscriber_init(self, topic, callback, session, deserializer, config, buffer_size, qos);
    log.debug("Created buffered subscriber for " + quoted(topic) + " with buffer size " +
              rt::formatted(buffer_size));
}

// An exact list is emptied directly; any other buffer, a list's subclass
// included, through its own clear(), as the store uses its own append and pop.
void clear_buffer(nb::handle self) {
    nb::object dropped;  // the messages die after the lock, never under it
    rt::PyLockGuard guard(get(self, names.buffer_lock));
    nb::object buffer = get(self, names.message_buffer);
    dropped = rt::checked(PySequence_List(buffer.ptr()));
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_SetSlice(buffer.ptr(), 0, PyList_GET_SIZE(buffer.ptr()), nullptr) != 0)
            throw nb::python_error();
    } else {
        rt::call_method(buffer, names.clear);
    }
}

nb::int_ get_buffer_size(nb::handle self) {
    rt::PyLockGuard guard(get(self, names.buffer_lock));
    return nb::int_(nb::len(get(self, names.message_buffer)));
}

// The constructors of both subscriber classes take the same arguments.
#define SUBSCRIBER_INIT_ARGS                                                              \
    "Args:\n"                                                                             \
    "    topic: Topic to subscribe to (the Zenoh key expression)\n"                       \
    "    callback: Optional function called with each message\n"                          \
    "    session: Zenoh session; None takes the shared session (standalone mode)\n"       \
    "    deserializer: Custom deserialization, None to disable, or UNSET for auto\n"      \
    "    config: Optional Zenoh configuration or config file path (only used in "         \
    "standalone mode)\n"                                                                  \
    "    buffer_size: Number of recent messages kept in the buffer, an integer (an int, " \
    "or what operator.index accepts); sys.maxsize keeps every message\n"                  \
    "    qos: Quality of service settings (reserved for future use)\n\n"                  \
    "Raises:\n"                                                                           \
    "    TypeError: The callback or the deserializer is neither callable nor None, the "  \
    "session is neither a Zenoh session nor None, or buffer_size is not an integer (a "   \
    "float, float('inf') included)\n"                                                     \
    "    Exception: The Zenoh subscriber could not be declared or registered"

nb::object build_buffered_class(nb::module_ &m, nb::handle subscriber_class) {
    rt::ClassBuilder cls(
        m, "BufferedSubscriber",
        "Subscriber that keeps a longer history of recent messages.\n\n"
        "For later retrieval, for example for logging or analysis: the buffer keeps\n"
        "the last 100 messages by default, and can be measured and emptied.");
    cls.def("__init__", &buffered_init,
            nb::sig("def __init__(self, topic: str, "
                    "callback: Callable[[Any], object] | None = None, "
                    "session: zenoh.Session | None = None, "
                    "deserializer: _DeserializerArg = UNSET, config: _ConfigArg = None, "
                    "buffer_size: SupportsIndex = 100, "
                    "qos: Mapping[str, Any] | None = None) -> None"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("callback").none() = nb::none(),
            nb::arg("session").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            nb::arg("config").none() = nb::none(), nb::arg("buffer_size").none() = 100,
            nb::arg("qos").none() = nb::none(),
            "Initialize a buffered subscriber.\n\n" SUBSCRIBER_INIT_ARGS);
    cls.def("clear_buffer", &clear_buffer, nb::sig("def clear_buffer(self) -> None"),
            nb::arg("self"), "Clear the message buffer.");
    cls.def("get_buffer_size", &get_buffer_size, nb::sig("def get_buffer_size(self) -> int"),
            nb::arg("self"),
            "Get the number of messages in the buffer.\n\n"
            "Returns:\n"
            "    The number of buffered messages (not the capacity)");
    return cls.build(nb::make_tuple(subscriber_class));
}

nb::object build_subscriber_class(nb::module_ &m) {
    rt::ClassBuilder cls(
        m, "Subscriber",
        "Subscriber for receiving messages on a topic.\n\n"
        "Works standalone (without a session: it takes the shared session and\n"
        "registers itself with the session manager) or with an explicit session\n"
        "(node mode: neither registered nor unregistered by itself). Messages are\n"
        "handed to the callback, kept as the latest message and in a bounded buffer.");
    cls.def("__init__", &subscriber_init,
            nb::sig("def __init__(self, topic: str, "
                    "callback: Callable[[Any], object] | None = None, "
                    "session: zenoh.Session | None = None, "
                    "deserializer: _DeserializerArg = UNSET, config: _ConfigArg = None, "
                    "buffer_size: SupportsIndex = 1, "
                    "qos: Mapping[str, Any] | None = None) -> None"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("callback").none() = nb::none(),
            nb::arg("session").none() = nb::none(), nb::arg("deserializer").none() = core::unset(),
            nb::arg("config").none() = nb::none(), nb::arg("buffer_size").none() = 1,
            nb::arg("qos").none() = nb::none(),
            "Initialize a subscriber.\n\n" SUBSCRIBER_INIT_ARGS);
    cls.def("_on_sample", &on_sample, nb::sig("def _on_sample(self, sample: zenoh.Sample) -> None"),
            nb::arg("self"), nb::arg("sample").none(), "Handle an incoming sample.");
    cls.def("get_latest", &get_latest, nb::sig("def get_latest(self) -> Any"), nb::arg("self"),
            "Get the latest received message.\n\n"
            "Returns:\n"
            "    The latest message, or None if none has been received");
    cls.def("get_buffer", &get_buffer, nb::sig("def get_buffer(self) -> list[Any]"),
            nb::arg("self"),
            "Get a copy of the message buffer.\n\n"
            "Returns:\n"
            "    List of buffered messages, oldest first");
    cls.def("wait_for_message", &wait_for_message,
            nb::sig("def wait_for_message(self, timeout: SupportsFloat = 5.0) -> Any"),
            nb::arg("self"), nb::arg("timeout").none() = 5.0,
            "Wait for the next message.\n\n"
            "Args:\n"
            "    timeout: Maximum time to wait in seconds\n\n"
            "Returns:\n"
            "    The latest message once a new one arrived, or None on timeout");
    cls.def("get_stats", &subscriber_stats, nb::sig("def get_stats(self) -> _SubscriberStats"),
            nb::arg("self"),
            "Get subscriber statistics.\n\n"
            "Returns:\n"
            "    Dictionary with topic, receive count, last receive time in nanoseconds "
            "and the number of buffered messages");
    cls.def("shutdown", &subscriber_shutdown, nb::sig("def shutdown(self) -> None"),
            nb::arg("self"), "Shutdown the subscriber and release resources.");

    add_property(cls, "session", names.session,
                 "Get the Zenoh session (for backward compatibility).");
    add_property(cls, "zenoh_subscriber", names.zenoh_subscriber,
                 "Get the Zenoh subscriber (for backward compatibility).");

    add_context_manager(cls);
    return cls.build();
}

}  // namespace

TESSMIR_MODULE(api_subscriber, "tessmir.api.subscriber", false) {
    m.attr("__doc__") = "Subscribers for receiving messages on topics.";
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    names = Names{
        .topic = intern("topic"),
        .callback = intern("callback"),
        .deserializer = intern("deserializer"),
        .buffer_size = intern("buffer_size"),
        .session = intern("_session"),
        .managed_session = intern("_managed_session"),
        .message_buffer = intern("_message_buffer"),
        .buffer_lock = intern("_buffer_lock"),
        .receive_count = intern("_receive_count"),
        .last_receive_time_ns = intern("_last_receive_time_ns"),
        .latest_message = intern("_latest_message"),
        .lock = intern("_lock"),
        .shutdown_gate = intern("_shutdown_gate"),
        .zenoh_subscriber = intern("_zenoh_subscriber"),
        .on_sample = intern("_on_sample"),
        .payload = intern("payload"),
        .to_bytes = intern("to_bytes"),
        .undeclare = intern("undeclare"),
        .append = intern("append"),
        .pop = intern("pop"),
        .clear = intern("clear"),
    };
    subscriber_object = ObjectDescription{
        .log = &log,
        .globals = &globals,
        .name = names.topic,
        .session = names.session,
        .managed_session = names.managed_session,
        .entity = names.zenoh_subscriber,
        .gate = names.shutdown_gate,
        .register_with = "register_subscriber",
        .unregister = "unregister_subscriber",
        .undeclare =
            [](nb::handle self) { get(get(self, names.zenoh_subscriber), names.undeclare)(); },
        .failure_prefix = "Failed to create subscriber for ",
        .warning_prefix = "Error shutting down subscriber: ",
    };
#pragma GCC diagnostic pop
    to_bytes.name(names.to_bytes);
    payload_of.name(names.payload);
    layout.names({names.deserializer, names.callback, names.buffer_size, names.message_buffer,
                  names.buffer_lock, names.receive_count, names.last_receive_time_ns,
                  names.latest_message, names.lock, names.shutdown_gate});

    bind_module_imports(m, log, {"Any", "Callable", "List", "Optional", "Union"});
    m.attr("deserialize_auto") = rt::from_import("tessmir.serialization.base", "deserialize_auto");

    nb::object subscriber_class = build_subscriber_class(m);
    nb::object buffered_class = build_buffered_class(m, subscriber_class);
    m.attr("Subscriber") = subscriber_class;
    m.attr("BufferedSubscriber") = buffered_class;
    layout.add_class(subscriber_class);
    layout.add_class(buffered_class);
}

}  // namespace tessmir::api

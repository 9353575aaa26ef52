// tessmir.api.publisher: Publisher, which encodes messages and puts them on
// one topic through a Zenoh publisher declared with the caller's quality of
// service, and counts what it published; and RateLimitedPublisher, a
// Publisher whose publish is paced by the library's RateLimiter.
//
// Both are plain Python classes (instances carry a __dict__ with the
// documented fields) whose methods are the C++ functions below.
#include <string>

#include "api/arguments.hpp"
#include "api/class_members.hpp"
#include "api/codecs.hpp"
#include "api/guards.hpp"
#include "api/lifecycle.hpp"
#include "api/module_imports.hpp"
#include "api/statistics.hpp"
#include "api/zenoh_calls.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/drain_gate.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::api {

namespace {

using rt::call;
using rt::compare;
using rt::error_text;
using rt::get;
using rt::intern;
using rt::quoted;
using rt::refuse_zenoh_call;
using rt::set;
using rt::truthy;

rt::ModuleLogger log;
rt::ModuleGlobals globals;

struct Names {
    nb::handle topic, serializer, session, managed_session, publish_count, last_publish_time_ns,
        lock, zenoh_publisher, put_gate, put, undeclare, get, rate_limiter, burst, sleep,
        try_acquire, target_rate_hz, get_stats, reset, publish;
} names;

// ---- the put gate ----------------------------------------------------------
//
// Zenoh's Python publisher refuses to be undeclared while a put is running on
// it ("Already borrowed") and then stays declared. Shutdown may come from any
// thread (exit clean-up, a node, destruction) while another thread publishes,
// so puts pass the publisher's own gate (an rt::LastStepGate in the
// `_put_gate` field), which shutdown closes: from then on every put is
// refused as a put on an undeclared publisher is. Shutdown does not wait for
// the puts in flight, since one of them may wait for the very thread that
// shuts down (a reliable put blocked on a local subscriber whose callback
// shuts the publisher down); the undeclaration is the gate's last step:
// shutdown's own when no put is in flight, else the last put's to leave.

// The fields publish reads and writes, read directly on the library's own
// classes (see rt::FieldLayout).
rt::FieldLayout layout;

// The publisher as its life sees it (see ObjectDescription); filled in when
// the module loads. Its undeclaration goes through the put gate (see
// undeclare_publisher).
ObjectDescription publisher_object;

// The gate object of a publisher (held by the caller for as long as it uses
// the gate), or an empty object when the field is missing.
nb::object gate_holder(const rt::Fields &fields) { return fields.find(names.put_gate); }

rt::LastStepGate *put_gate_in(nb::handle holder) {
    return rt::capsule_value<rt::LastStepGate>(holder);
}

// publisher.put(payload), without a lookup for Zenoh's own publishers.
rt::NativeMethod put_method;

PyObject *put_on(PyObject *publisher, PyObject *payload) {
    PyObject *args[] = {publisher, payload};
    return put_method.call(args, 2);
}

void undeclare_zenoh_publisher(nb::handle self) {
    get(get(self, names.zenoh_publisher), names.undeclare)();
}

// The undeclaration that shutdown left to the puts in flight, taken by the
// last one to leave the gate and logged as shutdown's own step would be. It
// runs as a put's pass ends, in a destructor: it raises nothing (an error it
// cannot log is reported as unraisable), keeps a pending error aside, and a
// thread unwound inside it at exit parks there.
void undeclare_after_last_put(nb::handle self) noexcept {
    rt::ExitSafeObject pending(nb::steal(PyErr_GetRaisedException()));
    try {
        rt::park_if_unwound([&] {
            guarded(
                [&] {
                    undeclare_entity(self, names.zenoh_publisher,
                                     [&] { undeclare_zenoh_publisher(self); });
                },
                [&](nb::handle error) { warn_unless_undeclared(publisher_object, error); });
        });
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("undeclaring a publisher after its last put");
    } catch (...) {
        PyErr_Clear();  // nothing to report it to
    }
    if (pending.is_valid())
        PyErr_SetRaisedException(pending.release().ptr());
}

// zenoh_publisher.put(payload), through the exit gate and the publisher's own
// gate (a put refused by either fails as a put after shutdown does).
void gated_put(nb::handle self, nb::handle payload) {
    const rt::Fields fields(layout, self);
    nb::object zenoh_publisher = fields.get(names.zenoh_publisher);
    nb::object holder = gate_holder(fields);
    rt::ZenohCall admitted;
    if (!admitted)
        refuse_zenoh_call(kUndeclaredPublisher);
    auto last_step = [&] { undeclare_after_last_put(self); };
    rt::LastStepGate::Pass pass(put_gate_in(holder), last_step);
    if (!pass)
        refuse_zenoh_call(kUndeclaredPublisher);
    nb::object result = nb::steal(put_on(zenoh_publisher.ptr(), payload.ptr()));
    if (!result.is_valid())
        throw nb::python_error();
}

void count_publication(nb::handle self) {
    count_event(layout, self, names.lock, names.publish_count, names.last_publish_time_ns);
}

// ---- quality of service ----------------------------------------------------

struct Qos {
    nb::object reliability, congestion_control, priority;
};

Qos read_qos(nb::handle qos_arg) {
    nb::object qos = truthy(qos_arg) ? nb::borrow(qos_arg) : nb::object(nb::dict());
    nb::object zenoh = globals["zenoh"];
    nb::object get_ = get(qos, names.get);

    Qos out;
    nb::object reliability = zenoh.attr("Reliability");
    out.reliability = compare(get_("reliability"), nb::str("reliable"), Py_EQ)
                          ? reliability.attr("RELIABLE")
                          : reliability.attr("BEST_EFFORT");

    nb::object congestion = zenoh.attr("CongestionControl");
    out.congestion_control = compare(get_("congestion_control", "drop"), nb::str("block"), Py_EQ)
                                 ? congestion.attr("BLOCK")
                                 : congestion.attr("DROP");

    nb::object priority = zenoh.attr("Priority");
    nb::dict table;
    for (auto [text, member] :
         {std::pair{"real_time", "REAL_TIME"}, std::pair{"interactive_high", "INTERACTIVE_HIGH"},
          std::pair{"interactive_low", "INTERACTIVE_LOW"}, std::pair{"data_high", "DATA_HIGH"},
          std::pair{"data", "DATA"}, std::pair{"data_low", "DATA_LOW"},
          std::pair{"background", "BACKGROUND"}})
        table[text] = priority.attr(member);
    nb::object wanted = get_("priority", "data");
    PyObject *found = nullptr;
    int r = PyDict_GetItemRef(table.ptr(), wanted.ptr(), &found);  // unhashable: TypeError
    if (r < 0)
        throw nb::python_error();
    out.priority = r == 1 ? nb::steal(found) : nb::object(priority.attr("DATA"));
    return out;
}

// ---- Publisher -------------------------------------------------------------

void publisher_init(nb::handle self, nb::handle topic, nb::handle session, nb::handle serializer,
                    nb::handle config, nb::handle qos) {
    require_session(session, "declare_publisher");
    require_codec("serializer", serializer);
    require_qos(qos);
    set(self, names.topic, topic);

    set(self, names.serializer, codec_or_auto(serializer, globals, "serialize_auto"));

    if (take_session(publisher_object, self, session, config))
        log.info("Created standalone publisher for " + quoted(topic));
    else
        log.debug("Created publisher for topic " + quoted(topic));

    set(self, names.publish_count, nb::int_(0));
    set(self, names.last_publish_time_ns, nb::none());
    set(self, names.lock, rt::new_py_lock());
    set(self, names.put_gate, rt::new_capsule_of<rt::LastStepGate>());

    Qos settings = read_qos(qos);

    declare_and_register(publisher_object, self, topic, [&] {
        return zenoh_call([&] {
            return get(self, names.session)
                .attr("declare_publisher")(
                    topic, nb::arg("reliability") = settings.reliability,
                    nb::arg("congestion_control") = settings.congestion_control,
                    nb::arg("priority") = settings.priority);
        });
    });
}

void publish(nb::handle self, nb::handle message) {
    rt::ExitSafeObject error = catch_ordinary([&] {
        nb::object payload;
        if (PyBytes_Check(message.ptr())) {
            payload = nb::borrow(message);
        } else {
            nb::object serializer = rt::Fields(layout, self).get(names.serializer);
            payload = serializer.is_none() ? nb::borrow(message) : encode_with(serializer, message);
        }
        gated_put(self, payload);
        count_publication(self);
    });
    if (error.is_valid()) {
        log.error("Failed to publish on " + quoted(get(self, names.topic)) + ": " +
                  error_text(error));
        reraise(std::move(error));
    }
}

void publish_raw(nb::handle self, nb::handle data) {
    rt::ExitSafeObject error = catch_ordinary([&] {
        gated_put(self, data);
        count_publication(self);
    });
    if (error.is_valid()) {
        log.error("Failed to publish raw data on " + quoted(get(self, names.topic)) + ": " +
                  error_text(error));
        reraise(std::move(error));
    }
}

nb::dict publisher_stats(nb::handle self) {
    rt::PyLockGuard guard(get(self, names.lock));
    nb::dict stats;
    stats["topic"] = get(self, names.topic);
    stats["publish_count"] = get(self, names.publish_count);
    stats["last_publish_time_ns"] = get(self, names.last_publish_time_ns);
    return stats;
}

// Closes the put gate; the Zenoh publisher is undeclared now when no put is
// in flight, else by the last put to leave (see the put gate above).
void undeclare_publisher(nb::handle self) {
    nb::object holder = gate_holder(rt::Fields(layout, self));
    if (rt::LastStepGate *gate = put_gate_in(holder)) {
        gate->close([&] { undeclare_zenoh_publisher(self); });
        return;
    }
    undeclare_zenoh_publisher(self);
}

void publisher_shutdown(nb::handle self) { shut_down(publisher_object, self); }

// ---- RateLimitedPublisher --------------------------------------------------

nb::object new_rate_limiter(nb::handle rate) {
    return globals["RateLimiter"](nb::arg("rate_hz") = rate);
}

void rate_limited_init(nb::handle self, nb::handle topic, nb::handle rate, nb::handle session,
                       nb::handle serializer, nb::handle config, nb::handle qos, nb::handle burst) {
    require_rate(rate);
    publisher_init(self, topic, session, serializer, config, qos);

    // A refused rate leaves nothing behind: the publisher declared (and, when
    // standalone, registered) just above goes before the limiter's error.
    rt::ExitSafeObject error =
        catch_any([&] { set(self, names.rate_limiter, new_rate_limiter(rate)); });
    if (error.is_valid()) {
        undo_construction(publisher_object, self);
        reraise(std::move(error));
    }
    set(self, names.burst, burst);
    log.debug("Created rate-limited publisher for " + quoted(topic) + " at " + rt::formatted(rate) +
              " Hz");
}

// The limiter is read once: a publication keeps the limiter it started with
// (and a reference to it) even when set_rate replaces it meanwhile.
nb::object rate_limited_publish(nb::handle self, nb::handle message, nb::handle blocking) {
    // After shutdown the limiter is not asked: the publication fails at once,
    // as a Publisher's does, instead of passing for one not yet due.
    nb::object holder = gate_holder(rt::Fields(layout, self));
    const rt::LastStepGate *gate = put_gate_in(holder);
    if (!gate || !gate->closed()) {
        nb::object limiter = get(self, names.rate_limiter);
        if (truthy(blocking)) {
            call(get(limiter, names.sleep));  // waits with the GIL released
        } else if (!truthy(call(get(limiter, names.try_acquire)))) {
            return nb::bool_(false);
        }
    }
    publish(self, message);
    return nb::bool_(true);
}

nb::object publish_nowait(nb::handle self, nb::handle message) {
    return get(self, names.publish)(message, false);
}

void set_rate(nb::handle self, nb::handle rate) {
    require_rate(rate);
    set(self, names.rate_limiter, new_rate_limiter(rate));
    log.debug("Updated rate for " + quoted(get(self, names.topic)) + " to " + rt::formatted(rate) +
              " Hz");
}

nb::object get_rate(nb::handle self) {
    return get(get(self, names.rate_limiter), names.target_rate_hz);
}

nb::object get_rate_stats(nb::handle self) {
    return call(get(get(self, names.rate_limiter), names.get_stats));
}

void reset_rate_limiter(nb::handle self) { call(get(get(self, names.rate_limiter), names.reset)); }

nb::object build_rate_limited_class(nb::module_ &m, nb::handle publisher_class) {
    rt::ClassBuilder cls(
        m, "RateLimitedPublisher",
        "Publisher with precise rate limiting capability.\n\n"
        "Uses a high-precision rate limiter to keep an accurate publishing rate:\n"
        "a blocking publish waits for the next deadline of the limiter's fixed grid,\n"
        "a non-blocking one is dropped (and reported) when the limiter refuses it.\n"
        "Skipped messages are never queued. Only publish is paced; publish_raw is not.");
    cls.def("__init__", &rate_limited_init,
            nb::sig("def __init__(self, topic: str, rate: SupportsFloat, "
                    "session: zenoh.Session | None = None, serializer: _SerializerArg = UNSET, "
                    "config: _ConfigArg = None, qos: Mapping[str, Any] | None = None, "
                    "burst: int = 1) -> None"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("rate").none(),
            nb::arg("session").none() = nb::none(), nb::arg("serializer").none() = core::unset(),
            nb::arg("config").none() = nb::none(), nb::arg("qos").none() = nb::none(),
            nb::arg("burst").none() = 1,
            "Initialize a rate-limited publisher.\n\n"
            "Args:\n"
            "    topic: Topic name (the Zenoh key expression)\n"
            "    rate: Publishing rate in Hz\n"
            "    session: Zenoh session; None takes the shared session (standalone mode)\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto\n"
            "    config: Optional Zenoh configuration or config file path (only used in "
            "standalone mode)\n"
            "    qos: Quality of service settings, as for Publisher\n"
            "    burst: Maximum burst size for the rate limiter; stored, with no effect\n\n"
            "Raises:\n"
            "    TypeError: The rate is not a real number, or another argument is one a "
            "Publisher refuses\n"
            "    ValueError: The rate is one the rate limiter refuses (refused before anything "
            "is declared or registered)\n"
            "    Exception: The Zenoh publisher could not be declared or registered");
    cls.def("publish", &rate_limited_publish,
            nb::sig("def publish(self, message: Any, blocking: bool = True) -> bool"),
            nb::arg("self"), nb::arg("message").none(), nb::arg("blocking").none() = true,
            "Publish a message with rate limiting.\n\n"
            "Args:\n"
            "    message: Message to publish\n"
            "    blocking: Wait for the next slot (True) or skip the message when it is not "
            "yet due (False)\n\n"
            "Returns:\n"
            "    True if published, False if skipped\n\n"
            "Raises:\n"
            "    Exception: Encoding or sending failed");
    cls.def("publish_nowait", &publish_nowait,
            nb::sig("def publish_nowait(self, message: Any) -> bool"), nb::arg("self"),
            nb::arg("message").none(),
            "Try to publish without blocking.\n\n"
            "Args:\n"
            "    message: Message to publish\n\n"
            "Returns:\n"
            "    True if published, False if skipped");
    cls.def("set_rate", &set_rate, nb::sig("def set_rate(self, rate: SupportsFloat) -> None"),
            nb::arg("self"), nb::arg("rate").none(),
            "Update the publishing rate.\n\n"
            "Args:\n"
            "    rate: New publishing rate in Hz\n\n"
            "Raises:\n"
            "    TypeError: The rate is not a real number (the previous rate stays)\n"
            "    ValueError: The rate limiter refused the rate (the previous rate stays)");
    cls.def("get_rate", &get_rate, nb::sig("def get_rate(self) -> float"), nb::arg("self"),
            "Get current publishing rate.\n\n"
            "Returns:\n"
            "    The rate in Hz");
    cls.def("get_rate_stats", &get_rate_stats, nb::sig("def get_rate_stats(self) -> _RateStats"),
            nb::arg("self"),
            "Get rate limiting statistics.\n\n"
            "Returns:\n"
            "    Dictionary with actual, average and target rate, missed deadlines, "
            "iterations and the adaptive flag");
    cls.def("reset_rate_limiter", &reset_rate_limiter,
            nb::sig("def reset_rate_limiter(self) -> None"), nb::arg("self"),
            "Reset the rate limiter state.");
    return cls.build(nb::make_tuple(publisher_class));
}

nb::object build_publisher_class(nb::module_ &m) {
    rt::ClassBuilder cls(m, "Publisher",
                         "Publisher for sending messages on a topic.\n\n"
                         "Works standalone (without a session: it takes the shared session and\n"
                         "registers itself with the session manager) or with an explicit session\n"
                         "(node mode: neither registered nor unregistered by itself).");
    cls.def("__init__", &publisher_init,
            nb::sig("def __init__(self, topic: str, session: zenoh.Session | None = None, "
                    "serializer: _SerializerArg = UNSET, config: _ConfigArg = None, "
                    "qos: Mapping[str, Any] | None = None) -> None"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("session").none() = nb::none(),
            nb::arg("serializer").none() = core::unset(), nb::arg("config").none() = nb::none(),
            nb::arg("qos").none() = nb::none(),
            "Initialize a publisher.\n\n"
            "Args:\n"
            "    topic: Topic name (the Zenoh key expression)\n"
            "    session: Zenoh session; None takes the shared session (standalone mode)\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto\n"
            "    config: Optional Zenoh configuration or config file path (only used in "
            "standalone mode)\n"
            "    qos: Quality of service: reliability \"reliable\" or \"best_effort\" (default), "
            "congestion_control \"drop\" (default) or \"block\", priority a priority level "
            "(\"real_time\", \"interactive_high\", \"interactive_low\", \"data_high\", "
            "\"data\" (default), \"data_low\", \"background\")\n\n"
            "Raises:\n"
            "    TypeError: The session is neither a Zenoh session nor None, the serializer "
            "neither callable nor None, or qos neither a mapping nor None\n"
            "    Exception: The Zenoh publisher could not be declared or registered");
    cls.def("publish", &publish, nb::sig("def publish(self, message: Any) -> None"),
            nb::arg("self"), nb::arg("message").none(),
            "Publish a message.\n\n"
            "Args:\n"
            "    message: Message to publish; a byte string is sent unchanged\n\n"
            "Raises:\n"
            "    Exception: Encoding or sending failed");
    cls.def("publish_raw", &publish_raw,
            nb::sig("def publish_raw(self, data: bytes | bytearray) -> None"), nb::arg("self"),
            nb::arg("data").none(),
            "Publish raw bytes without serialization.\n\n"
            "Args:\n"
            "    data: Bytes to publish\n\n"
            "Raises:\n"
            "    Exception: Sending failed");
    cls.def("get_stats", &publisher_stats, nb::sig("def get_stats(self) -> _PublisherStats"),
            nb::arg("self"),
            "Get publisher statistics.\n\n"
            "Returns:\n"
            "    Dictionary with topic, publish count and last publish time in nanoseconds");
    cls.def("shutdown", &publisher_shutdown, nb::sig("def shutdown(self) -> None"), nb::arg("self"),
            "Shutdown the publisher and release resources.");

    add_property(cls, "session", names.session,
                 "Get the Zenoh session (for backward compatibility).");
    add_property(cls, "zenoh_publisher", names.zenoh_publisher,
                 "Get the Zenoh publisher (for backward compatibility).");

    add_context_manager(cls);
    return cls.build();
}

}  // namespace

TESSMIR_MODULE(api_publisher, "tessmir.api.publisher", false) {
    m.attr("__doc__") = "Publishers for sending messages on topics.";
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    names = Names{
        .topic = intern("topic"),
        .serializer = intern("serializer"),
        .session = intern("_session"),
        .managed_session = intern("_managed_session"),
        .publish_count = intern("_publish_count"),
        .last_publish_time_ns = intern("_last_publish_time_ns"),
        .lock = intern("_lock"),
        .zenoh_publisher = intern("_zenoh_publisher"),
        .put_gate = intern("_put_gate"),
        .put = intern("put"),
        .undeclare = intern("undeclare"),
        .get = intern("get"),
        .rate_limiter = intern("_rate_limiter"),
        .burst = intern("_burst"),
        .sleep = intern("sleep"),
        .try_acquire = intern("try_acquire"),
        .target_rate_hz = intern("target_rate_hz"),
        .get_stats = intern("get_stats"),
        .reset = intern("reset"),
        .publish = intern("publish"),
    };
    publisher_object = ObjectDescription{
        .log = &log,
        .globals = &globals,
        .name = names.topic,
        .session = names.session,
        .managed_session = names.managed_session,
        .entity = names.zenoh_publisher,
        .gate = nb::handle(),  // the put gate is not a shutdown gate
        .register_with = "register_publisher",
        .unregister = "unregister_publisher",
        .undeclare = &undeclare_publisher,
        .failure_prefix = "Failed to create publisher for ",
        .warning_prefix = "Error shutting down publisher: ",
    };
#pragma GCC diagnostic pop
    put_method.name(names.put);
    layout.names({names.serializer, names.zenoh_publisher, names.put_gate, names.lock,
                  names.publish_count, names.last_publish_time_ns});

    bind_module_imports(m, log, {"Any", "Callable", "Dict", "Optional", "Union"});
    m.attr("serialize_auto") = rt::from_import("tessmir.serialization.base", "serialize_auto");
    m.attr("RateLimiter") = rt::from_import("tessmir.utils", "RateLimiter");

    nb::object publisher_class = build_publisher_class(m);
    nb::object rate_limited_class = build_rate_limited_class(m, publisher_class);
    m.attr("Publisher") = publisher_class;
    m.attr("RateLimitedPublisher") = rate_limited_class;
    layout.add_class(publisher_class);
    layout.add_class(rate_limited_class);
}

}  // namespace tessmir::api

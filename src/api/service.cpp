// tessmir.api.service: Service, which answers the requests arriving on one
// service name through a Zenoh queryable, and ServiceClient, which calls a
// service with one Zenoh query and reads the first reply.
//
// Both are plain Python classes whose methods are the C++ functions below.
// The query handler runs on Zenoh's callback thread and keeps no reference to
// the query once it returns: Zenoh finishes a query when the last reference
// to it is gone.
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
#include "api/statistics.hpp"
#include "api/zenoh_calls.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::api {

namespace {

using rt::error_text;
using rt::get;
using rt::intern;
using rt::quoted;
using rt::set;
using rt::truthy;

// Service and ServiceClient keep all their state as attributes on the Python instance, and the
// per-query and per-call paths read those attributes through the two FieldLayouts. A Service
// validates its arguments, stores its codecs, takes a session, sets its counters, lock and
// shutdown gate, and only then declares its queryable. After that, _on_query runs for each query:
// it decodes the request, counts it, runs the handler, then encodes and replies, or sends an
// auto-encoded error dict instead. A ServiceClient's call encodes the request, sends one
// session.get, counts the call and decodes the first reply, turning each ordinary failure into a
// logged None. The module init fills the interned names, both object descriptions and both layouts
// before it builds the two classes.
rt::ModuleLogger log;
rt::ModuleGlobals globals;
nb::handle call_routine;  // the target of call_async's threads

// Attribute names interned once at module load; every get, set and field lookup below passes these
// handles rather than building strings.
struct Names {
    nb::handle service_name, handler, request_deserializer, response_serializer, session,
        managed_session, request_count, last_request_time_ns, lock, shutdown_gate, queryable,
        on_query, payload, to_bytes, reply, undeclare, request_serializer, response_deserializer,
        timeout, call_count, last_call_time_ns, call, ok, err, get, error;
} names;

// The fields the query handler and the call read and write, read directly on
// the library's own classes (see rt::FieldLayout).
rt::FieldLayout service_layout, client_layout;

// What the handler and the call use of Zenoh's queries, replies and payloads
// (one attribute per class: each keeps the class it was taken from).
rt::NativeAttribute query_payload_of, sample_payload_of, ok_of;
rt::NativeMethod to_bytes, reply_to;

// The service and the client as their lives see them (see
// ObjectDescription); filled in when the module loads. A client declares
// nothing and is never registered: it has a session only.
ObjectDescription service_object, client_object;

// ---- Service -------------------------------------------------------------

void service_init(nb::handle self, nb::handle service_name, nb::handle handler, nb::handle session,
                  nb::handle request_deserializer, nb::handle response_serializer,
                  nb::handle config) {
    // All arguments are checked before any attribute is set, so a rejected call raises before the
    // instance gets any field.
    require_callable("handler", handler);
    require_session(session, "declare_queryable");
    require_optional_codec("request_deserializer", request_deserializer);
    require_optional_codec("response_serializer", response_serializer);
    set(self, names.service_name, service_name);
    set(self, names.handler, handler);
    set(self, names.request_deserializer,
        codec_or_auto(request_deserializer, globals, "deserialize_auto"));
    set(self, names.response_serializer,
        codec_or_auto(response_serializer, globals, "serialize_auto"));

    // take_session returns true when it took the shared session (standalone mode); here that only
    // selects which log line is written.
    if (take_session(service_object, self, session, config))
        log.info("Created standalone service " + quoted(service_name));
    else
        log.info("Service " + quoted(service_name) + " started");

    set(self, names.request_count, nb::int_(0));
    set(self, names.last_request_time_ns, nb::none());
    set(self, names.lock, rt::new_py_lock());
    set(self, names.shutdown_gate, new_shutdown_gate());

    // The counters, lock and gate are set before the queryable is declared because _on_query reads
    // all of them once queries start arriving. The callback is the bound _on_query fetched from
    // self, so a subclass override is what Zenoh calls.
    declare_and_register(service_object, self, service_name, [&] {
        nb::object handler = get(self, names.on_query);
        return declare_with_callback([&] {
            return get(self, names.session).attr("declare_queryable")(service_name, handler);
        });
    });
}

// The request of a query: None without a payload, else the payload's bytes,
// decoded when the deserializer is set.
nb::object read_request(nb::handle self, nb::handle query) {
    // A query without a payload hands the handler None; with one, a falsy deserializer (None when
    // disabled) hands over the raw bytes.
    nb::object payload = query_payload_of(query);
    if (payload.is_none())
        return nb::none();
    nb::object raw = to_bytes(payload);
    nb::object deserializer = rt::Fields(service_layout, self).get(names.request_deserializer);
    return truthy(deserializer) ? decode_with(deserializer, raw) : raw;
}

// query.reply(service_name, payload). A reply refused at exit is dropped, as
// replies once shutdown has begun are: the process is ending, and neither the
// handler nor the query failed.
void send_reply(nb::handle self, nb::handle query, nb::handle payload) {
    nb::object name = rt::Fields(service_layout, self).get(names.service_name);
    rt::ZenohCall admitted;
    if (admitted)
        reply_to(query, name, payload);
}

// Once the service has begun shutting down, its handler leaves the query
// unanswered (see api/shutdown_gate.hpp).
void answer(nb::handle self, nb::handle query, nb::handle request, const ShutdownGate *gate) {
    nb::object handler = rt::Fields(service_layout, self).get(names.handler);
    // call_parking runs the handler. The gate is checked again afterwards because shutdown may
    // begin while the handler runs, and then no reply is sent.
    nb::object result = rt::call_parking(handler, request);
    if (shutdown_begun(gate))
        return;
    nb::object payload;
    // A handler that returns None answers with an empty payload, which the client's
    // read_first_reply turns back into None; with the serializer disabled, the result goes to
    // query.reply as it is.
    if (result.is_none()) {
        payload = nb::bytes("", 0);
    } else {
        nb::object serializer = rt::Fields(service_layout, self).get(names.response_serializer);
        payload = truthy(serializer) ? encode_with(serializer, result) : result;
    }
    send_reply(self, query, payload);
}

// The error reply is always encoded by the automatic codec, whatever the
// service's own response serializer is, so that every client can read it.
void answer_with_error(nb::handle self, nb::handle query, nb::handle error) {
    log.error("Service handler error for " + quoted(get(self, names.service_name)) + ": " +
              error_text(error));
    // The error key is what read_first_reply looks for in a dict response, logging its value and
    // returning None. For a handler raising ValueError("bad") the reply is {"error": "bad",
    // "type": "service_handler_error"}.
    nb::dict reply;
    reply["error"] = nb::str(error);
    reply["type"] = "service_handler_error";
    nb::object encoded = encode_with(globals["serialize_auto"], reply);
    send_reply(self, query, encoded);
}

void on_query(nb::handle self, nb::handle query) {
    guarded(
        [&] {
            nb::object gate_holder = rt::Fields(service_layout, self).find(names.shutdown_gate);
            ShutdownGate *gate = shutdown_gate_in(gate_holder);
            // Queries that arrive after shutdown began are dropped before any decoding or
            // counting.
            if (shutdown_begun(gate))
                return;
            // Decoding happens outside the inner guard: a request that fails to decode is not
            // counted and gets no error reply, only the outer log line.
            nb::object request = read_request(self, query);
            // count_event bumps the request count and time under the lock; when it reports false,
            // the query is left unanswered.
            if (!count_event(service_layout, self, names.lock, names.request_count,
                             names.last_request_time_ns, gate))
                return;
            // Failures of the handler, the serializer or the reply all reach the error callback,
            // which sends the error reply unless shutdown has begun in the meantime.
            guarded([&] { answer(self, query, request, gate); },
                    [&](nb::handle error) {
                        if (!shutdown_begun(gate))
                            answer_with_error(self, query, error);
                    });
        },
        [&](nb::handle error) {
            // Reached when reading, decoding or counting the request raised; no reply is sent for
            // the query.
            log.error("Failed to process query for service " +
                      quoted(get(self, names.service_name)) + ": " + error_text(error));
        });
}

nb::dict service_stats(nb::handle self) {
    // The lock is held so request_count and last_request_time_ns are read as the pair that
    // count_event writes under the same lock.
    rt::PyLockGuard guard(get(self, names.lock));
    nb::dict stats;
    stats["service_name"] = get(self, names.service_name);
    stats["request_count"] = get(self, names.request_count);
    stats["last_request_time_ns"] = get(self, names.last_request_time_ns);
    return stats;
}

// shut_down acts on the fields and hooks that service_object names, including undeclaring
// _queryable through its undeclare lambda.
void service_shutdown(nb::handle self) { shut_down(service_object, self); }

nb::object build_service_class(nb::module_ &m) {
    rt::ClassBuilder cls(m, "Service",
                         "Service that answers requests on a service name.\n\n"
                         "Works standalone (without a session: it takes the shared session and\n"
                         "registers itself with the session manager) or with an explicit session\n"
                         "(node mode: neither registered nor unregistered by itself).");
    // The UNSET defaults select the automatic codecs, while an explicit None disables decoding or
    // encoding.
    cls.def("__init__", &service_init,
            nb::sig("def __init__(self, service_name: str, handler: Callable[[Any], Any], "
                    "session: zenoh.Session | None = None, "
                    "request_deserializer: _DeserializerArg = UNSET, "
                    "response_serializer: _SerializerArg = UNSET, "
                    "config: _ConfigArg = None) -> None"),
            nb::arg("self"), nb::arg("service_name").none(), nb::arg("handler").none(),
            nb::arg("session").none() = nb::none(),
            nb::arg("request_deserializer").none() = core::unset(),
            nb::arg("response_serializer").none() = core::unset(),
            nb::arg("config").none() = nb::none(),
            "Initialize a service.\n\n"
            "Args:\n"
            "    service_name: Name of the service (the Zenoh key expression)\n"
            "    handler: Function that processes requests and returns responses.\n"
            "    session: Zenoh session; None takes the shared session (standalone mode)\n"
            "    request_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto.\n"
            "    response_serializer: Custom serialization, None to disable, or UNSET for auto.\n"
            "    config: Optional Zenoh configuration or config file path (only used in "
            "standalone mode).\n\n"
            "Raises:\n"
            "    TypeError: The handler is not callable, a codec is neither callable nor None, "
            "or the session is neither a Zenoh session nor None\n"
            "    Exception: The Zenoh queryable could not be declared or registered");
    // Both properties read the _session and _queryable fields that take_session and
    // declare_and_register fill.
    add_property(cls, "session", names.session,
                 "Get the Zenoh session (for backward compatibility).");
    add_property(cls, "queryable", names.queryable,
                 "Get the Zenoh queryable (for backward compatibility).");
    // _on_query is the name service_init looks up on self to get the queryable's callback.
    cls.def("_on_query", &on_query, nb::sig("def _on_query(self, query: zenoh.Query) -> None"),
            nb::arg("self"), nb::arg("query").none(),
            "Handle incoming query.\n\n"
            "Args:\n"
            "    query: The Zenoh query");
    cls.def("get_stats", &service_stats, nb::sig("def get_stats(self) -> _ServiceStats"),
            nb::arg("self"),
            "Get service statistics.\n\n"
            "Returns:\n"
            "    Dictionary with request count and last request time in nanoseconds.");
    cls.def("shutdown", &service_shutdown, nb::sig("def shutdown(self) -> None"), nb::arg("self"),
            "Shutdown the service and release resources.");
    add_context_manager(cls);
    return cls.build();
}

// ---- ServiceClient -------------------------------------------------------

void client_init(nb::handle self, nb::handle service_name, nb::handle session,
                 nb::handle request_serializer, nb::handle response_deserializer,
                 nb::handle timeout, nb::handle config) {
    // The session is checked for get, the method that every call and probe uses, rather than
    // declare_queryable.
    require_session(session, "get");
    require_codec("request_serializer", request_serializer);
    require_codec("response_deserializer", response_deserializer);
    // The stored default is checked here; each call checks it again through call_timeout, because
    // the field can be reassigned after construction.
    require_call_timeout(timeout);
    set(self, names.service_name, service_name);
    set(self, names.request_serializer,
        codec_or_auto(request_serializer, globals, "serialize_auto"));
    set(self, names.response_deserializer,
        codec_or_auto(response_deserializer, globals, "deserialize_auto"));
    set(self, names.timeout, timeout);
    // A client declares nothing, so the result of take_session is not used.
    take_session(client_object, self, session, config);
    set(self, names.call_count, nb::int_(0));
    set(self, names.last_call_time_ns, nb::none());
    set(self, names.lock, rt::new_py_lock());
    log.debug("Created service client for " + quoted(service_name));
}

// The first of a query's replies (waiting for it), or an empty object when
// the query ended without any.
nb::object first_reply(nb::handle replies) {
    // PyIter_Next blocks inside zenoh_call until a reply or the end arrives. A null result means
    // the replies ended unless an exception is set, which is then raised.
    nb::object iterator = rt::checked(PyObject_GetIter(replies.ptr()));
    nb::object reply = nb::steal(zenoh_call([&] { return PyIter_Next(iterator.ptr()); }));
    if (!reply.is_valid() && PyErr_Occurred())
        throw nb::python_error();
    return reply;
}

// How long a call waited, as its warning says it: the seconds Zenoh was
// given (an int as written, any other number as a float), or what stood for
// them.
std::string waited(const CallTimeout &limit, nb::handle chosen) {
    // For a chosen int 2 the text is "within 2s", and for 2.5 it is "within 2.5s"; any non-int
    // value is shown as limit.value converted to a float.
    switch (limit.kind) {
    case CallTimeout::zenoh_default: return "within Zenoh's default time-out";
    case CallTimeout::unlimited: return "without a time limit";
    case CallTimeout::seconds: break;
    }
    nb::object seconds =
        PyLong_CheckExact(chosen.ptr()) ? nb::borrow(chosen) : nb::object(nb::float_(limit.value));
    return "within " + rt::text(seconds) + "s";
}

void warn_no_response(nb::handle self, const CallTimeout &limit, nb::handle chosen) {
    log.warning("No response from service " + quoted(get(self, names.service_name)) + " " +
                waited(limit, chosen));
}

// What Zenoh's error reply for a query that timed out says: a service that
// is there but answers too late ends this way, not without a reply.
constexpr const char *kZenohTimeout = "Timeout";

// The text of an error reply: its payload decoded (UTF-8, undecodable bytes
// replaced), not the debug form Zenoh's error object prints as. An error
// without a readable payload is shown as its own text.
std::string reply_error_text(nb::handle err) {
    static nb::handle payload_name = rt::intern("payload");
    nb::object text;
    // catch_ordinary swallows failures while reading the payload, so building the log text does
    // not raise for them; text then stays empty and the error object's own text is used.
    rt::ExitSafeObject failed = catch_ordinary([&] {
        nb::object payload = rt::find(err, payload_name);
        if (!payload.is_valid() || payload.is_none())
            return;
        nb::object raw = get(payload, names.to_bytes)();
        // Only a bytes result is decoded; anything else falls back to the error object's text.
        if (PyBytes_Check(raw.ptr()))
            text = rt::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()),
                                                    PyBytes_GET_SIZE(raw.ptr()), "replace"));
    });
    return rt::text(text.is_valid() ? nb::handle(text) : err);
}

// The first reply decides the call; the others are dropped with the replies.
nb::object read_first_reply(nb::handle self, nb::handle replies, const CallTimeout &limit,
                            nb::handle chosen) {
    nb::object reply = first_reply(replies);
    // No reply at all, as when nothing answers on the name, is reported as no response.
    if (!reply.is_valid()) {
        warn_no_response(self, limit, chosen);
        return nb::none();
    }

    nb::object ok = ok_of(reply);
    if (!truthy(ok)) {
        std::string text = reply_error_text(get(reply, names.err));
        // Only an error text equal to Timeout is reported like a missing reply; every other error
        // reply is logged as a query error.
        if (text == kZenohTimeout) {
            warn_no_response(self, limit, chosen);
        } else {
            log.error("Query error from " + quoted(get(self, names.service_name)) + ": " + text);
        }
        return nb::none();
    }
    nb::object payload = sample_payload_of(ok);
    if (payload.is_none())
        return nb::none();
    nb::object raw = to_bytes(payload);
    // An empty payload, which is what a handler returning None sends, yields None without running
    // the deserializer.
    if (!truthy(raw))
        return nb::none();
    nb::object deserializer = rt::Fields(client_layout, self).get(names.response_deserializer);
    // Only None disables decoding here, whereas the service side tests the deserializer for
    // truthiness.
    nb::object response = deserializer.is_none() ? raw : decode_with(deserializer, raw);
    // Any dict with an error key counts as a failure, whether the service's error reply built it
    // or the handler returned it; its value is logged and None returned.
    if (PyDict_Check(response.ptr())) {
        PyObject *error = nullptr;
        // PyDict_GetItemRef returns -1 on error, 0 when the key is absent, and 1 with a new
        // reference, which steal then takes over.
        int found = PyDict_GetItemRef(response.ptr(), names.error.ptr(), &error);
        if (found < 0)
            throw nb::python_error();
        if (found == 1) {
            nb::object error_value = nb::steal(error);
            log.error("Service error from " + quoted(get(self, names.service_name)) + ": " +
                      rt::text(error_value));
            return nb::none();
        }
    }
    return response;
}

// session.get(name, payload=payload, timeout=timeout)
nb::object query(nb::handle session, nb::handle name, nb::handle payload, nb::handle timeout) {
    // Built once: the names of the last two vectorcall arguments, payload and timeout.
    static nb::handle keywords =
        rt::keep_for_process(nb::make_tuple(rt::intern("payload"), rt::intern("timeout")));
    // nargsf 2 counts session (the method's self) and name as positional, so the keywords tuple
    // names the last two entries.
    PyObject *args[] = {session.ptr(), name.ptr(), payload.ptr(), timeout.ptr()};
    return rt::checked(PyObject_VectorcallMethod(
        names.get.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.ptr()));
}

// The time-out Zenoh's query is given: None for its own default, else the
// seconds as a float.
nb::object query_timeout(const CallTimeout &limit) {
    // Only Zenoh's default maps to None; the unlimited and seconds kinds both pass limit.value.
    if (limit.kind == CallTimeout::zenoh_default)
        return nb::none();
    return nb::float_(limit.value);
}

nb::object call(nb::handle self, nb::handle request, nb::handle timeout) {
    // The override is checked before the guard, so a bad one raises to the caller, as the
    // docstring says, instead of becoming a logged None.
    require_call_timeout(timeout);
    nb::object result = nb::none();
    guarded(
        [&] {
            // The client's own time-out is a field anyone may set: one that
            // can never work fails this call as any failed call does.
            nb::object chosen = truthy(timeout)
                                    ? nb::borrow(timeout)
                                    : rt::Fields(client_layout, self).get(names.timeout);
            // A zero override is falsy, so call(req, timeout=0) runs with the client's own timeout
            // (5.0 unless changed), just as None does.
            const CallTimeout limit = call_timeout(chosen);
            nb::object payload;
            // A None request is sent as an empty payload; with the serializer disabled, the
            // request object goes to session.get unchanged.
            if (request.is_none()) {
                payload = nb::bytes("", 0);
            } else {
                nb::object serializer =
                    rt::Fields(client_layout, self).get(names.request_serializer);
                payload =
                    serializer.is_none() ? nb::borrow(request) : encode_with(serializer, request);
            }
            const rt::Fields fields(client_layout, self);
            nb::object session = fields.get(names.session);
            nb::object name = fields.get(names.service_name);
            nb::object seconds = query_timeout(limit);
            // zenoh_call runs the blocking session.get that sends the query.
            nb::object replies = zenoh_call([&] { return query(session, name, payload, seconds); });
            // The call is counted once the query is sent and before its reply is read, so calls
            // that get no answer still count; a failure while encoding or sending raises first and
            // is not counted.
            count_event(client_layout, self, names.lock, names.call_count, names.last_call_time_ns);
            result = read_first_reply(self, replies, limit, chosen);
        },
        [&](nb::handle error) {
            // Every failure inside the guard, an unusable stored timeout included, ends here as a
            // logged None.
            log.error("Failed to call service " + quoted(get(self, names.service_name)) + ": " +
                      error_text(error));
            result = nb::none();
        });
    return result;
}

// Body of a call_async thread: the call with the default time-out, then the
// callback (also with None, which is how every failed call ends).
void run_async_call(nb::handle self, nb::handle request, nb::handle callback) {
    // call is looked up on self by name, so a subclass override runs; no timeout is passed, so the
    // client's stored one applies.
    nb::object result = get(self, names.call)(request);
    // Without a callback the result is dropped.
    if (!truthy(callback))
        return;
    guarded([&] { rt::call_parking(callback, result); },
            [&](nb::handle error) {
                log.error("Error in async callback for " + quoted(get(self, names.service_name)) +
                          ": " + error_text(error));
            });
}

void call_async(nb::handle self, nb::handle request, nb::handle callback) {
    // The callback is checked on the caller's thread, so a bad one raises TypeError there rather
    // than on the call's thread.
    require_optional_callback("callback", callback);
    // In a child forked after Zenoh ran the call is refused here, where the
    // caller can see it, not on the call's own thread.
    rt::refuse_in_forked_child();
    // The thread name carries the service name, e.g. ServiceCall-add for a service named add.
    std::string name = "ServiceCall-" + rt::text(get(self, names.service_name));
    // The tuple hands self, request and callback to call_routine, which is _run_async_call;
    // call_async returns once the thread is started.
    rt::start_thread(call_routine, name, true, nb::make_tuple(self, request, callback));
}

// Probes every kProbePause seconds until the service answers, and once more
// at the deadline. A time-out of 0 or less returns at once, without a probe;
// an infinite one waits without end.
bool wait_for_service(nb::handle self, nb::handle timeout) {
    constexpr double kProbePause = 0.1;
    // Each probe's own Zenoh time-out, equal to the pause between probes.
    nb::object probe_timeout = nb::float_(0.1);
    // The negated test also returns false when the seconds come out as NaN.
    const double seconds = timeout_seconds(timeout);
    if (!(seconds > 0))
        return false;
    // With 0.25 s and instant probes, the probes run at 0, 0.1, 0.2 and 0.25 s, and the call then
    // returns false; the time each probe takes is added to this.
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        bool answered = false;
        guarded(
            [&] {
                // The session and name are read by attribute on every round, not through the
                // layout.
                nb::object session_get = get(get(self, names.session), names.get);
                nb::object name = get(self, names.service_name);
                nb::object replies = zenoh_call(
                    [&] { return session_get(name, nb::arg("timeout") = probe_timeout); });
                // answered is set only when the probe yields a first reply; a probe that raises is
                // ignored and counts as no answer.
                answered = first_reply(replies).is_valid();
            },
            [](nb::handle) {});
        if (answered)
            return true;
        const double left = deadline - monotonic_seconds();
        if (left <= 0)
            return false;
        // The last pause is cut to the time left, which puts the final probe at the deadline.
        rt::sleep_interruptible(std::min(kProbePause, left));
    }
}

nb::dict client_stats(nb::handle self) {
    // The lock is held so call_count and last_call_time_ns are read as the pair count_event writes
    // under it.
    rt::PyLockGuard guard(get(self, names.lock));
    nb::dict stats;
    stats["service_name"] = get(self, names.service_name);
    stats["call_count"] = get(self, names.call_count);
    stats["last_call_time_ns"] = get(self, names.last_call_time_ns);
    return stats;
}

nb::object build_client_class(nb::module_ &m) {
    rt::ClassBuilder cls(m, "ServiceClient",
                         "Client for calling services.\n\n"
                         "A convenient interface for service calls with request-reply semantics,\n"
                         "usable standalone (it takes the shared session) or with an explicit\n"
                         "session (node mode).");
    cls.def("__init__", &client_init,
            nb::sig("def __init__(self, service_name: str, session: zenoh.Session | None = None, "
                    "request_serializer: _SerializerArg = UNSET, "
                    "response_deserializer: _DeserializerArg = UNSET, "
                    "timeout: SupportsFloat | None = 5.0, config: _ConfigArg = None) -> None"),
            nb::arg("self"), nb::arg("service_name").none(), nb::arg("session").none() = nb::none(),
            nb::arg("request_serializer").none() = core::unset(),
            nb::arg("response_deserializer").none() = core::unset(),
            nb::arg("timeout").none() = 5.0, nb::arg("config").none() = nb::none(),
            "Initialize a service client.\n\n"
            "Args:\n"
            "    service_name: Name of the service to call\n"
            "    session: Zenoh session; None takes the shared session (standalone mode)\n"
            "    request_serializer: Custom serialization, None to disable, or UNSET for auto.\n"
            "    response_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto.\n"
            "    timeout: Default timeout for service calls in seconds.\n"
            "    config: Optional Zenoh configuration or config file path (only used in "
            "standalone mode).\n\n"
            "Raises:\n"
            "    TypeError: The session is neither a Zenoh session nor None, a codec neither "
            "callable nor None, or the timeout neither a real number nor None\n"
            "    ValueError: The timeout is negative or NaN (one longer than Zenoh takes, "
            "infinity included, is no limit)");
    // Only session is exposed, because a client has no queryable.
    add_property(cls, "session", names.session,
                 "Get the Zenoh session (for backward compatibility).");
    cls.def("call", &call,
            nb::sig("def call(self, request: Any = None, "
                    "timeout: SupportsFloat | None = None) -> Any"),
            nb::arg("self"), nb::arg("request").none() = nb::none(),
            nb::arg("timeout").none() = nb::none(),
            "Call the service and wait for response.\n\n"
            "Args:\n"
            "    request: Request to send\n"
            "    timeout: Optional timeout override.\n\n"
            "Returns:\n"
            "    Response from the service or None if timeout/error.\n\n"
            "Raises:\n"
            "    TypeError: The timeout is neither a real number nor None\n"
            "    ValueError: The timeout is negative or NaN");
    cls.def("call_async", &call_async,
            nb::sig("def call_async(self, request: Any = None, "
                    "callback: Callable[[Any], object] | None = None) -> None"),
            nb::arg("self"), nb::arg("request").none() = nb::none(),
            nb::arg("callback").none() = nb::none(),
            "Call the service asynchronously.\n\n"
            "Args:\n"
            "    request: Request to send\n"
            "    callback: Optional callback for the response.\n\n"
            "Raises:\n"
            "    TypeError: The callback is neither callable nor None");
    cls.def("wait_for_service", &wait_for_service,
            nb::sig("def wait_for_service(self, timeout: SupportsFloat = 5.0) -> bool"),
            nb::arg("self"), nb::arg("timeout").none() = 5.0,
            "Wait for the service to become available.\n\n"
            "Args:\n"
            "    timeout: Maximum time to wait in seconds.\n\n"
            "Returns:\n"
            "    True if service is available, False if timeout.");
    cls.def("get_stats", &client_stats, nb::sig("def get_stats(self) -> _ServiceClientStats"),
            nb::arg("self"),
            "Get client statistics.\n\n"
            "Returns:\n"
            "    Dictionary with call count and last call time in nanoseconds.");
    // _run_async_call is built as a function of the class and kept for the process, so
    // call_routine stays valid for every later call_async.
    call_routine = rt::keep_for_process(
        cls.function("_run_async_call", &run_async_call, nb::arg("client").none(),
                     nb::arg("request").none(), nb::arg("callback").none()));
    return cls.build();
}

}  // namespace

TESSMIR_MODULE(api_service, "tessmir.api.service", false) {
    m.attr("__doc__") =
        "Unified Service implementation for request-reply communication.\n\n"
        "Provides Service and ServiceClient, which work in standalone mode (without a\n"
        "Node) and in node-based mode (with an explicit session).";
    // globals is bound to the module, so globals["serialize_auto"] and the codec_or_auto lookups
    // read the module attributes set below.
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    names = Names{
        .service_name = intern("service_name"),
        .handler = intern("handler"),
        .request_deserializer = intern("request_deserializer"),
        .response_serializer = intern("response_serializer"),
        .session = intern("_session"),
        .managed_session = intern("_managed_session"),
        .request_count = intern("_request_count"),
        .last_request_time_ns = intern("_last_request_time_ns"),
        .lock = intern("_lock"),
        .shutdown_gate = intern("_shutdown_gate"),
        .queryable = intern("_queryable"),
        .on_query = intern("_on_query"),
        .payload = intern("payload"),
        .to_bytes = intern("to_bytes"),
        .reply = intern("reply"),
        .undeclare = intern("undeclare"),
        .request_serializer = intern("request_serializer"),
        .response_deserializer = intern("response_deserializer"),
        .timeout = intern("timeout"),
        .call_count = intern("_call_count"),
        .last_call_time_ns = intern("_last_call_time_ns"),
        .call = intern("call"),
        .ok = intern("ok"),
        .err = intern("err"),
        .get = intern("get"),
        .error = intern("error"),
    };
    // register_service and unregister_service are the names of the session-manager functions the
    // lifecycle calls, and undeclare calls self._queryable.undeclare().
    service_object = ObjectDescription{
        .log = &log,
        .globals = &globals,
        .name = names.service_name,
        .session = names.session,
        .managed_session = names.managed_session,
        .entity = names.queryable,
        .gate = names.shutdown_gate,
        .register_with = "register_service",
        .unregister = "unregister_service",
        .undeclare = [](nb::handle self) { get(get(self, names.queryable), names.undeclare)(); },
        .failure_prefix = "Failed to create service ",
        .warning_prefix = "Error shutting down service: ",
    };
    // With a null entity, gate and hooks, the only thing the lifecycle handles for a client is its
    // session.
    client_object = ObjectDescription{
        .log = &log,
        .globals = &globals,
        .name = names.service_name,
        .session = names.session,
        .managed_session = names.managed_session,
        .entity = nb::handle(),
        .gate = nb::handle(),
        .register_with = nullptr,
        .unregister = nullptr,
        .undeclare = nullptr,
        .failure_prefix = nullptr,
        .warning_prefix = nullptr,
    };
#pragma GCC diagnostic pop
    // Both of these read payload, but they are separate objects because one meets queries and the
    // other meets samples.
    query_payload_of.name(names.payload);
    sample_payload_of.name(names.payload);
    ok_of.name(names.ok);
    to_bytes.name(names.to_bytes);
    reply_to.name(names.reply);
    // The layouts take their names now and their classes once the classes are built below.
    service_layout.names({names.service_name, names.handler, names.request_deserializer,
                          names.response_serializer, names.request_count,
                          names.last_request_time_ns, names.lock, names.shutdown_gate});
    client_layout.names({names.service_name, names.request_serializer, names.response_deserializer,
                         names.timeout, names.session, names.call_count, names.last_call_time_ns,
                         names.lock});

    bind_module_imports(m, log, {"Any", "Callable", "Dict", "Optional", "Union"});
    // The automatic codecs are placed on the module before any __init__ can run, since
    // codec_or_auto and the error reply look them up there.
    m.attr("serialize_auto") = rt::from_import("tessmir.serialization.base", "serialize_auto");
    m.attr("deserialize_auto") = rt::from_import("tessmir.serialization.base", "deserialize_auto");

    nb::object service_class = build_service_class(m);
    nb::object client_class = build_client_class(m);
    m.attr("Service") = service_class;
    m.attr("ServiceClient") = client_class;
    // Each layout learns its class only after build, which means field reads through it come after
    // this point.
    service_layout.add_class(service_class);
    client_layout.add_class(client_class);
}

}  // namespace tessmir::api

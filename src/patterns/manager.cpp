// tessmir.patterns.manager: TopicConfig and ServiceConfig, the records that
// describe topics and services for bulk creation, and the managers that hold
// publishers, subscribers, services and service clients by name.
//
// Locking of the keyed managers (publishers, subscribers, services). `_lock`
// is a visible threading.Lock that serialises their changes: it is held over
// each whole add, remove and shutdown, creating or shutting down the objects
// included, so two threads adding one name create one object. A call never
// takes it twice: the bulk adders call `add` once per item without holding it.
// Readers never take it, so a slow creation (opening the shared session, a
// declaration) never holds them up. What keeps readers consistent is the GIL:
// every access to a manager's dictionaries is one C-API call on a dict, which
// no other thread can interleave, and a reader that visits every entry copies
// them in one such call and calls the objects from the copy, outside it.
//
// Objects that leave a dictionary are released only after `_lock` is, so that
// their destructors (a publisher's shuts it down) never run under it.
#include <deque>
#include <initializer_list>
#include <string>

#include "api/arguments.hpp"
#include "api/class_members.hpp"
#include "api/guards.hpp"
#include "api/module_imports.hpp"
#include "core/constants.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::patterns {

namespace {

using api::guarded;
using rt::error_text;
using rt::get;
using rt::intern;
using rt::quoted;
using rt::set;
using rt::truthy;

// Module-wide logger for every add, remove, initialisation and shutdown line below; the module
// body binds it to this module near its end, after the imports it needs.
rt::ModuleLogger log;
// Bound to this module first in the module body; the methods reach Publisher, Subscriber, Service,
// ServiceClient, TopicConfig and the manager classes through it by name when they are called, not
// when the classes are built, so they always see the module's current attributes.
rt::ModuleGlobals globals;

// Interned attribute names, filled once in the module body. The underscored ones (_config, _lock,
// _publishers, _subscribers, _services, _clients) are the keyed managers' own fields;
// publisher_manager, subscriber_manager and service_manager name CommunicationManager's attributes
// publishers, subscribers and services; the rest are attributes read from records and stored
// objects.
struct Names {
    nb::handle config, lock, publishers, subscribers, services, clients, publisher_manager,
        subscriber_manager, service_manager, topic, callback, serializer, deserializer, buffer_size,
        qos, enabled, add, shutdown, publish, get_stats, get_latest, wait_for_message, call,
        add_client, add_service;
} names;

// ---- one-step dictionary accesses -------------------------------------------

// d.get(key): the stored object, or an empty object.
nb::object lookup(nb::handle self, nb::handle dict_field, nb::handle key) {
    // The dictionary is read from the instance attribute on every call, so it is the one the
    // instance holds at that moment.
    nb::object dict = get(self, dict_field);
    PyObject *value = nullptr;
    // PyDict_GetItemRef hands back a new reference: 1 when the key is present, 0 when it is absent
    // (value stays null), -1 on an error such as an unhashable key.
    int found = PyDict_GetItemRef(dict.ptr(), key.ptr(), &value);
    if (found < 0)
        throw nb::python_error();
    // The reference is stolen, not borrowed again. An invalid object, not None, marks absence, so
    // a stored None would still count as found; callers test is_valid().
    return found == 1 ? nb::steal(value) : nb::object();
}

void store(nb::handle self, nb::handle dict_field, nb::handle key, nb::handle value) {
    nb::object dict = get(self, dict_field);
    // PyDict_SetItem replaces any value already under the key; add_keyed calls it only after
    // finding the key absent under `_lock`.
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// Deletes the entry and hands its value to the caller, who releases it.
nb::object take(nb::handle self, nb::handle dict_field, nb::handle key) {
    nb::object dict = get(self, dict_field);
    PyObject *value = nullptr;
    // PyDict_Pop returns -1 on error, 0 when the key is absent (value left null) and 1 when it
    // took the entry.
    if (PyDict_Pop(dict.ptr(), key.ptr(), &value) < 0)
        throw nb::python_error();
    // Stealing a null pointer gives an invalid object, so an absent key yields an empty result
    // rather than an error.
    return nb::steal(value);
}

using rt::checked;

nb::object dict_of(nb::handle self, nb::handle dict_field) {
    nb::object dict = get(self, dict_field);
    // PyDict_Keys, PyDict_Values and PyDict_Items need a real dict; if a field were rebound to,
    // say, a list, this raises TypeError "expected a dict, got list" instead.
    if (!PyDict_Check(dict.ptr()))
        rt::raise(PyExc_TypeError,
                  "expected a dict, got " + rt::text(dict.type().attr("__name__")));
    return dict;
}

nb::list keys_of(nb::handle self, nb::handle dict_field) {
    // The list is a snapshot taken in one call, so adds and removes made while a caller iterates
    // it do not change what it visits.
    return checked<nb::list>(PyDict_Keys(dict_of(self, dict_field).ptr()));
}

nb::list values_of(nb::handle self, nb::handle dict_field) {
    return checked<nb::list>(PyDict_Values(dict_of(self, dict_field).ptr()));
}

nb::list items_of(nb::handle self, nb::handle dict_field) {
    return checked<nb::list>(PyDict_Items(dict_of(self, dict_field).ptr()));
}

// Empties the dictionary and returns what it held, for the caller to release.
nb::list clear(nb::handle self, nb::handle dict_field) {
    nb::object dict = dict_of(self, dict_field);
    // The values are copied before the clear so they stay alive in `held` after the dict drops
    // them; their last references go only when the caller lets `held` go.
    nb::list held = checked<nb::list>(PyDict_Values(dict.ptr()));
    PyDict_Clear(dict.ptr());
    return held;
}

// ---- the keyed managers' changes ----------------------------------------------

// The whole of an add under `_lock`: an existing entry is returned with the
// duplicate warning; otherwise `create` makes the object, which is stored.
// In a child forked after Zenoh ran no add can work, and the lock may have
// been held at the fork by a thread of the parent, for good here: the add is
// refused before it (see runtime/zenoh_gate.hpp).
template <typename Create>
nb::object add_keyed(nb::handle self, nb::handle dict_field, nb::handle key,
                     const std::string &duplicate_line, const std::string &added_line,
                     Create &&create) {
    // Checked before the lock is touched, since in such a child taking it could block forever.
    rt::refuse_in_forked_child();
    // The guard lives to the end of the function, over the lookup, the creation and the store, so
    // a second thread adding the same key waits and then finds the entry.
    rt::PyLockGuard guard(get(self, names.lock));
    nb::object existing = lookup(self, dict_field, key);
    // On a duplicate the existing object comes back unchanged and `create` never runs, so the
    // arguments of this call are not applied to it.
    if (existing.is_valid()) {
        log.warning(duplicate_line);
        return existing;
    }
    // If `create` raises, the exception leaves before the store, so no entry is made, and the
    // guard releases the lock as it unwinds.
    nb::object created = create();
    store(self, dict_field, key, created);
    log.debug(added_line);
    return created;
}

// The whole of a remove under `_lock`: an absent key does nothing; a present
// one is shut down first (when `shut_down`), then deleted.
void remove_keyed(nb::handle self, nb::handle dict_field, nb::handle key, bool shut_down,
                  const std::string &removed_line) {
    // Declared before the guard so it is destroyed after it: locals go in reverse order, the guard
    // first.
    nb::object removed;  // released after the lock
    rt::PyLockGuard guard(get(self, names.lock));
    nb::object stored = lookup(self, dict_field, key);
    if (!stored.is_valid())
        return;
    // The shutdown comes before the deletion: if it raises, the exception propagates and the entry
    // stays in the dictionary.
    if (shut_down)
        get(stored, names.shutdown)();
    // Moving the popped value into `removed` keeps its last reference until after the lock is
    // released.
    removed = take(self, dict_field, key);
    log.debug(removed_line);
}

// Shuts down every object of `shut_down_field` in insertion order, then
// empties it and every field of `emptied_fields`; all under `_lock`. The
// closing line follows the release.
void shutdown_keyed(nb::handle self, nb::handle shut_down_field,
                    std::initializer_list<nb::handle> emptied_fields, const char *closing_line) {
    {
        // Declared before the guard for the same reason as in remove_keyed: the held objects are
        // released once the lock is.
        nb::list released;  // released after the lock
        rt::PyLockGuard guard(get(self, names.lock));
        // Iterates a snapshot of the values; a shutdown that raises ends the whole call before any
        // field is emptied.
        for (nb::handle obj : values_of(self, shut_down_field))
            get(obj, names.shutdown)();
        // Each returned list is appended as a single element, which is enough to keep every object
        // it holds alive until `released` goes.
        released.append(clear(self, shut_down_field));
        for (nb::handle field : emptied_fields)
            released.append(clear(self, field));
    }
    // Outside the block, so it is logged after both the lock and the objects have been released.
    log.info(closing_line);
}

// For each item of `items`: a text is added by name alone; an enabled
// TopicConfig (or a record derived from it) is added with its `fields`, read
// in the given order and passed by position; anything else is skipped. Each
// item goes through the manager's own `add`, which takes `_lock` by itself.
void add_many(nb::handle self, nb::handle items, std::initializer_list<nb::handle> fields) {
    // Any iterable is accepted, generators included; a bare string is iterable too, so
    // add_many("ab") adds topics "a" and "b".
    nb::object iterator = checked(PyObject_GetIter(items.ptr()));
    for (;;) {
        // PyIter_Next returns null both at the end and on an error; PyErr_Occurred tells the two
        // apart below.
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return;
        }
        // PyUnicode_Check also accepts str subclasses. The instance's own `add` is looked up, so a
        // subclass override is the one called.
        if (PyUnicode_Check(item.ptr())) {
            get(self, names.add)(item);
            continue;
        }
        // TopicConfig is read from the module globals at call time; instances of its subclasses
        // pass, and a negative result means isinstance itself raised.
        int is_record = PyObject_IsInstance(item.ptr(), globals["TopicConfig"].ptr());
        if (is_record < 0)
            throw nb::python_error();
        // Items that are neither text nor TopicConfig, an int for instance, are skipped without a
        // warning, as are records whose `enabled` is false.
        if (!is_record || !truthy(get(item, names.enabled)))
            continue;
        // The record's fields in the given order become positional arguments; for
        // PublisherManager, TopicConfig("a", qos={"k": 1}) turns into add("a", UNSET, {"k": 1}),
        // the callback field left out.
        nb::list args;
        for (nb::handle field : fields)
            args.append(get(item, field));
        checked(PyObject_CallObject(get(self, names.add).ptr(), nb::tuple(args).ptr()));
    }
}

// {name: obj.get_stats()} over a copy of the entries, in insertion order.
nb::dict stats_of(nb::handle self, nb::handle dict_field) {
    // Built from an items snapshot, so each get_stats runs outside any dict access; the result
    // keeps insertion order.
    nb::dict stats;
    for (nb::handle item : items_of(self, dict_field))
        stats[item[0]] = get(item[1], names.get_stats)();
    return stats;
}

// Every instance gets its own empty dicts and its own lock; `config` is stored unchanged, None
// included, and passed to every object the manager creates later.
void init_keyed(nb::handle self, nb::handle config, std::initializer_list<nb::handle> dict_fields,
                const char *initialized_line) {
    set(self, names.config, config);
    for (nb::handle field : dict_fields)
        set(self, field, nb::dict());
    set(self, names.lock, rt::new_py_lock());
    log.info(initialized_line);
}

// ---- TopicConfig and ServiceConfig --------------------------------------------

struct Annotations {
    // The objects used as dataclass annotations for the two records' fields.
    nb::object str, integer, boolean, floating, any, optional_callable, dict_str_any;
};

Annotations annotations() {
    nb::module_ typing = nb::module_::import_("typing");
    Annotations a;
    // The builtin type objects are borrowed, which adds the reference the object must own.
    a.str = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    a.integer = nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type));
    a.boolean = nb::borrow(reinterpret_cast<PyObject *>(&PyBool_Type));
    a.floating = nb::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
    a.any = typing.attr("Any");
    // typing.Optional[typing.Callable] and, below, typing.Dict[str, typing.Any], built once and
    // shared by both records.
    a.optional_callable = typing.attr("Optional")[typing.attr("Callable")];
    a.dict_str_any = typing.attr("Dict")[nb::make_tuple(a.str, a.any)];
    return a;
}

nb::object build_topic_config(nb::module_ &m, const Annotations &a) {
    // dataclasses rejects a dict as a plain default, and a shared one would be mutated across
    // records; default_factory=dict gives each TopicConfig a new qos dict.
    nb::object new_dict_each_time =
        nb::module_::import_("dataclasses")
            .attr("field")(nb::arg("default_factory") =
                               nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)));
    rt::ClassBuilder cls(m, "TopicConfig", "Configuration for a topic.");
    // `topic` has no default, so it is required and comes first; the order here is the
    // constructor's positional order, e.g. TopicConfig("a", print) sets topic and callback.
    cls.field("topic", a.str)
        .field("callback", a.optional_callable, nb::none())
        .field("serializer", a.any, core::unset())
        .field("deserializer", a.any, core::unset())
        .field("buffer_size", a.integer, nb::int_(1))
        .field("qos", a.dict_str_any, new_dict_each_time)
        .field("enabled", a.boolean, Py_True);
    return cls.build_dataclass();
}

nb::object build_service_config(nb::module_ &m, const Annotations &a) {
    rt::ClassBuilder cls(m, "ServiceConfig", "Configuration for a service.");
    // `name` is the one required field; `timeout` defaults to 5.0.
    cls.field("name", a.str)
        .field("handler", a.optional_callable, nb::none())
        .field("request_serializer", a.any, core::unset())
        .field("request_deserializer", a.any, core::unset())
        .field("response_serializer", a.any, core::unset())
        .field("response_deserializer", a.any, core::unset())
        .field("timeout", a.floating, nb::float_(5.0))
        .field("enabled", a.boolean, Py_True);
    return cls.build_dataclass();
}

// ---- the publisher and subscriber managers' common methods --------------------

// What a manager of objects by topic says of them.
struct TopicKind {
    // A pointer to a handle in `names`, not a copy: these constants are built at static
    // initialisation, while `names` is filled only later in the module body, so the handle is read
    // at call time.
    nb::handle *dictionary;    // the manager's field that holds them
    const char *object;        // "publisher"
    const char *opening_line;  // logged by __init__
    const char *closing_line;  // logged by shutdown
};
// Static constants that live for the whole process, which is what lets the lambdas below capture
// them by reference.
const TopicKind kPublishers{&names.publishers, "publisher", "PublisherManager initialized",
                            "PublisherManager shutdown"};
const TopicKind kSubscribers{&names.subscribers, "subscriber", "SubscriberManager initialized",
                             "SubscriberManager shutdown"};

// A text made once and kept: the functions' help texts.
const char *kept_text(std::string text) {
    // A deque, because emplace_back on it never moves the earlier strings, so every pointer
    // already handed out stays valid; a growing vector could move them. The function-local static
    // keeps them until exit.
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

std::string capitalized(const char *word) {
    std::string text = word;
    // ASCII shift of the first letter, assuming it is a lowercase letter: "publisher" becomes
    // "Publisher".
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

void def_init(rt::ClassBuilder &cls, const TopicKind &kind) {
    cls.def(
        "__init__",
        [&kind](nb::handle self, nb::handle config) {
            // The manager's one dictionary is set up from the kind; ServiceManager has its own
            // __init__ because it needs two.
            init_keyed(self, config, {*kind.dictionary}, kind.opening_line);
        },
        nb::sig("def __init__(self, config: _ConfigArg = None) -> None"), nb::arg("self"),
        nb::arg("config").none() = nb::none(),
        kept_text("Initialize " + std::string(kind.object) +
                  " manager.\n\nArgs:\n    config: Optional Zenoh configuration."));
}

void def_remove_and_get(rt::ClassBuilder &cls, const TopicKind &kind) {
    // Copied into a std::string so the help texts below can be joined with `+`.
    const std::string object = kind.object;
    cls.def(
        "remove",
        [&kind](nb::handle self, nb::handle topic) {
            // Removal shuts the object down first; the log line is built before the call, from the
            // topic given.
            remove_keyed(self, *kind.dictionary, topic, true,
                         "Removed " + std::string(kind.object) + " for " + quoted(topic));
        },
        nb::sig("def remove(self, topic: str) -> None"), nb::arg("self"), nb::arg("topic").none(),
        kept_text("Remove a " + object + ".\n\nArgs:\n    topic: Topic name."));
    cls.def(
        "get",
        [&kind](nb::handle self, nb::handle topic) {
            // Read without `_lock`, like every reader; an absent topic gives None.
            nb::object found = lookup(self, *kind.dictionary, topic);
            return found.is_valid() ? found : nb::none();
        },
        nb::sig(("def get(self, topic: str) -> " + capitalized(kind.object) + " | None").c_str()),
        nb::arg("self"), nb::arg("topic").none(),
        kept_text("Get a " + object +
                  " by topic.\n\nArgs:\n    topic: Topic name.\n\n"
                  "Returns:\n    " +
                  capitalized(kind.object) + " if exists, None otherwise."));
}

void def_topics_stats_shutdown(rt::ClassBuilder &cls, const TopicKind &kind) {
    // e.g. "publishers", for the help texts of get_stats and shutdown.
    const std::string objects = std::string(kind.object) + "s";
    cls.def(
        "get_topics", [&kind](nb::handle self) { return keys_of(self, *kind.dictionary); },
        nb::sig("def get_topics(self) -> list[str]"), nb::arg("self"), "Get list of all topics.");
    cls.def(
        "get_stats", [&kind](nb::handle self) { return stats_of(self, *kind.dictionary); },
        nb::sig(
            ("def get_stats(self) -> dict[str, _" + capitalized(kind.object) + "Stats]").c_str()),
        nb::arg("self"), kept_text("Get statistics for all " + objects + "."));
    cls.def(
        "shutdown",
        [&kind](nb::handle self) { shutdown_keyed(self, *kind.dictionary, {}, kind.closing_line); },
        nb::sig("def shutdown(self) -> None"), nb::arg("self"),
        kept_text("Shutdown all " + objects + "."));
}

// ---- PublisherManager ----------------------------------------------------------

// The arguments are checked as the constructor checks them, also when the
// topic has a publisher already: one that can never work is refused wherever
// it is given, not only by the first add.
nb::object publisher_add(nb::handle self, nb::handle topic, nb::handle serializer, nb::handle qos) {
    // Runs before add_keyed, so a bad argument raises before the fork check and before `_lock` is
    // taken.
    api::require_codec("serializer", serializer);
    api::require_qos(qos);
    return add_keyed(self, names.publishers, topic,
                     "Publisher for " + quoted(topic) + " already exists",
                     "Added publisher for " + quoted(topic), [&] {
                         // Created under `_lock` with the manager's stored config; the topic goes
                         // to the Publisher exactly as given.
                         return globals["Publisher"](
                             nb::arg("topic") = topic, nb::arg("serializer") = serializer,
                             nb::arg("config") = get(self, names.config), nb::arg("qos") = qos);
                     });
}

bool publisher_publish(nb::handle self, nb::handle topic, nb::handle message) {
    // Read without `_lock`, so a publish never waits for an add or a remove in progress.
    nb::object publisher = lookup(self, names.publishers, topic);
    if (!publisher.is_valid()) {
        // A missing topic is a warning and False, not an exception.
        log.warning("No publisher for topic " + quoted(topic));
        return false;
    }
    get(publisher, names.publish)(message);
    return true;
}

// Each publisher's failure is logged and the others still publish; an
// interruption or exit request ends the loop.
void publisher_publish_all(nb::handle self, nb::handle message) {
    // A snapshot of the values, so a publisher added or removed meanwhile does not disturb the
    // loop.
    for (nb::handle publisher : values_of(self, names.publishers))
        guarded([&] { get(publisher, names.publish)(message); },
                [&](nb::handle error) {
                    // The message names the topic read back from the publisher's own `topic`
                    // attribute.
                    log.error("Error publishing to " + quoted(get(publisher, names.topic)) + ": " +
                              error_text(error));
                });
}

nb::object build_publisher_manager(nb::module_ &m) {
    rt::ClassBuilder cls(m, "PublisherManager", "Manager for multiple publishers.");
    def_init(cls, kPublishers);
    // The defaults shown to Python, UNSET for the serializer and None for qos, are the ones the
    // call really receives.
    cls.def("add", &publisher_add,
            nb::sig("def add(self, topic: str, serializer: _SerializerArg = UNSET, "
                    "qos: Mapping[str, Any] | None = None) -> Publisher"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("serializer").none() = core::unset(),
            nb::arg("qos").none() = nb::none(),
            "Add a new publisher.\n\n"
            "Args:\n"
            "    topic: Topic name.\n"
            "    serializer: Custom serialization, None to disable, or UNSET for auto.\n"
            "    qos: Quality of service settings.\n\n"
            "Returns:\n"
            "    Created publisher.");
    cls.def(
        "add_many",
        [](nb::handle self, nb::handle topics) {
            // This order matches add(topic, serializer, qos), which add_many calls positionally.
            add_many(self, topics, {names.topic, names.serializer, names.qos});
        },
        nb::sig("def add_many(self, topics: Iterable[str | TopicConfig]) -> None"), nb::arg("self"),
        nb::arg("topics").none(),
        "Add multiple publishers at once.\n\n"
        "Args:\n"
        "    topics: List of topic names or TopicConfig objects.");
    def_remove_and_get(cls, kPublishers);
    cls.def("publish", &publisher_publish,
            nb::sig("def publish(self, topic: str, message: Any) -> bool"), nb::arg("self"),
            nb::arg("topic").none(), nb::arg("message").none(),
            "Publish to a specific topic.\n\n"
            "Args:\n"
            "    topic: Topic name.\n"
            "    message: Message to publish.\n\n"
            "Returns:\n"
            "    True if published, False if publisher doesn't exist.");
    cls.def("publish_all", &publisher_publish_all,
            nb::sig("def publish_all(self, message: Any) -> None"), nb::arg("self"),
            nb::arg("message").none(),
            "Publish same message to all topics.\n\n"
            "Args:\n"
            "    message: Message to publish.");
    def_topics_stats_shutdown(cls, kPublishers);
    api::add_enter_exit(cls);
    return cls.build();
}

// ---- SubscriberManager ---------------------------------------------------------

// Checked as publisher_add checks its arguments.
nb::object subscriber_add(nb::handle self, nb::handle topic, nb::handle callback,
                          nb::handle deserializer, nb::handle buffer_size) {
    // The callback and the deserializer may be None; buffer_size must be an integer.
    api::require_optional_callback("callback", callback);
    api::require_optional_codec("deserializer", deserializer);
    api::require_integer("buffer_size", buffer_size);
    return add_keyed(
        self, names.subscribers, topic, "Subscriber for " + quoted(topic) + " already exists",
        "Added subscriber for " + quoted(topic), [&] {
            // Created under `_lock` with the manager's stored config, buffer_size passed on
            // unchanged.
            return globals["Subscriber"](nb::arg("topic") = topic, nb::arg("callback") = callback,
                                         nb::arg("deserializer") = deserializer,
                                         nb::arg("config") = get(self, names.config),
                                         nb::arg("buffer_size") = buffer_size);
        });
}

// obj.<method>(*args) of the subscriber stored under `topic`, or None.
template <typename... Args>
nb::object ask_subscriber(nb::handle self, nb::handle topic, nb::handle method, Args &&...args) {
    // Read without `_lock`.
    nb::object subscriber = lookup(self, names.subscribers, topic);
    if (!subscriber.is_valid())
        return nb::none();
    return get(subscriber, method)(std::forward<Args>(args)...);
}

nb::dict subscriber_get_all_latest(nb::handle self) {
    nb::dict latest;
    // Over an items snapshot, so each get_latest runs outside any dict access.
    for (nb::handle item : items_of(self, names.subscribers)) {
        nb::object message = get(item[1], names.get_latest)();
        // Topics with no message are left out: with "a" holding 3 and "b" nothing, the result is
        // {"a": 3}.
        if (!message.is_none())
            latest[item[0]] = message;
    }
    return latest;
}

nb::object build_subscriber_manager(nb::module_ &m) {
    rt::ClassBuilder cls(m, "SubscriberManager", "Manager for multiple subscribers.");
    def_init(cls, kSubscribers);
    cls.def("add", &subscriber_add,
            nb::sig("def add(self, topic: str, callback: Callable[[Any], object] | None = None, "
                    "deserializer: _DeserializerArg = UNSET, "
                    "buffer_size: SupportsIndex = 1) -> Subscriber"),
            nb::arg("self"), nb::arg("topic").none(), nb::arg("callback").none() = nb::none(),
            nb::arg("deserializer").none() = core::unset(), nb::arg("buffer_size").none() = 1,
            "Add a new subscriber.\n\n"
            "Args:\n"
            "    topic: Topic name.\n"
            "    callback: Optional callback function.\n"
            "    deserializer: Custom deserialization, None to disable, or UNSET for auto.\n"
            "    buffer_size: Number of messages to buffer.\n\n"
            "Returns:\n"
            "    Created subscriber.");
    cls.def(
        "add_many",
        [](nb::handle self, nb::handle topics) {
            // This order matches add(topic, callback, deserializer, buffer_size).
            add_many(self, topics,
                     {names.topic, names.callback, names.deserializer, names.buffer_size});
        },
        nb::sig("def add_many(self, topics: Iterable[str | TopicConfig]) -> None"), nb::arg("self"),
        nb::arg("topics").none(),
        "Add multiple subscribers at once.\n\n"
        "Args:\n"
        "    topics: List of topic names or TopicConfig objects.");
    def_remove_and_get(cls, kSubscribers);
    cls.def(
        "get_latest",
        [](nb::handle self, nb::handle topic) {
            // No extra arguments: get_latest() on the stored subscriber, or None.
            return ask_subscriber(self, topic, names.get_latest);
        },
        nb::sig("def get_latest(self, topic: str) -> Any"), nb::arg("self"),
        nb::arg("topic").none(),
        "Get latest message from a topic.\n\n"
        "Args:\n"
        "    topic: Topic name.\n\n"
        "Returns:\n"
        "    Latest message or None.");
    cls.def("get_all_latest", &subscriber_get_all_latest,
            nb::sig("def get_all_latest(self) -> dict[str, Any]"), nb::arg("self"),
            "Get latest messages from all topics.\n\n"
            "Returns:\n"
            "    Dictionary mapping topics to latest messages.");
    cls.def(
        "wait_for_message",
        [](nb::handle self, nb::handle topic, nb::handle timeout) {
            // Checked before the lookup, so a bad timeout raises even for an unknown topic.
            api::require_timeout(timeout);
            return ask_subscriber(self, topic, names.wait_for_message, timeout);
        },
        nb::sig("def wait_for_message(self, topic: str, timeout: SupportsFloat = 5.0) -> Any"),
        nb::arg("self"), nb::arg("topic").none(), nb::arg("timeout").none() = 5.0,
        "Wait for a message on a specific topic.\n\n"
        "Args:\n"
        "    topic: Topic name.\n"
        "    timeout: Maximum wait time.\n\n"
        "Returns:\n"
        "    Received message or None.");
    def_topics_stats_shutdown(cls, kSubscribers);
    api::add_enter_exit(cls);
    return cls.build();
}

// ---- ServiceManager ------------------------------------------------------------

// Checked as publisher_add checks its arguments.
nb::object service_add(nb::handle self, nb::handle name, nb::handle handler,
                       nb::handle request_deserializer, nb::handle response_serializer) {
    // Unlike the codecs, the handler must be callable; None is refused.
    api::require_callable("handler", handler);
    api::require_optional_codec("request_deserializer", request_deserializer);
    api::require_optional_codec("response_serializer", response_serializer);
    // Services are keyed by name in `_services`, clients separately in `_clients`, so one name can
    // have both.
    return add_keyed(self, names.services, name, "Service " + quoted(name) + " already exists",
                     "Added service " + quoted(name), [&] {
                         // Passed by keyword, with the name as service_name; created under
                         // `_lock`.
                         return globals["Service"](
                             nb::arg("service_name") = name, nb::arg("handler") = handler,
                             nb::arg("request_deserializer") = request_deserializer,
                             nb::arg("response_serializer") = response_serializer,
                             nb::arg("config") = get(self, names.config));
                     });
}

// Checked as publisher_add checks its arguments.
nb::object client_add(nb::handle self, nb::handle name, nb::handle request_serializer,
                      nb::handle response_deserializer, nb::handle timeout) {
    api::require_codec("request_serializer", request_serializer);
    api::require_codec("response_deserializer", response_deserializer);
    // Checked as call() checks its own time-out override.
    api::require_call_timeout(timeout);
    return add_keyed(
        self, names.clients, name, "Client for " + quoted(name) + " already exists",
        "Added client for " + quoted(name), [&] {
            // The time-out is stored on the client as its default for calls.
            return globals["ServiceClient"](
                nb::arg("service_name") = name, nb::arg("request_serializer") = request_serializer,
                nb::arg("response_deserializer") = response_deserializer,
                nb::arg("timeout") = timeout, nb::arg("config") = get(self, names.config));
        });
}

// Through the stored client when there is one; otherwise through a temporary
// client, never stored, whose own time-out is the caller's when that is a
// true value and 5 s else.
nb::object service_call(nb::handle self, nb::handle service_name, nb::handle request,
                        nb::handle timeout) {
    // Checked before the lookup, so it applies to the stored and the temporary client alike.
    api::require_call_timeout(timeout);
    nb::object client = lookup(self, names.clients, service_name);
    if (!client.is_valid()) {
        // None or 0 both count as false: with timeout None or 0 the temporary client gets 5.0,
        // with 2 it gets 2.
        nb::object own_timeout =
            truthy(timeout) ? nb::borrow(timeout) : nb::object(nb::float_(5.0));
        // Made outside `_lock` and never stored; it is released when this call returns.
        client = globals["ServiceClient"](service_name, nb::arg("config") = get(self, names.config),
                                          nb::arg("timeout") = own_timeout);
    }
    // The caller's time-out goes to call() as given, None included.
    return get(client, names.call)(request, nb::arg("timeout") = timeout);
}

nb::dict service_stats(nb::handle self) {
    nb::dict stats;
    // Two nested maps, each name to its object's statistics, in insertion order.
    stats["services"] = stats_of(self, names.services);
    stats["clients"] = stats_of(self, names.clients);
    return stats;
}

nb::object build_service_manager(nb::module_ &m) {
    rt::ClassBuilder cls(m, "ServiceManager", "Manager for multiple services and service clients.");
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle config) {
            // Two dictionaries, services and clients, share one `_lock`.
            init_keyed(self, config, {names.services, names.clients}, "ServiceManager initialized");
        },
        nb::sig("def __init__(self, config: _ConfigArg = None) -> None"), nb::arg("self"),
        nb::arg("config").none() = nb::none(),
        "Initialize service manager.\n\n"
        "Args:\n"
        "    config: Optional Zenoh configuration.");
    cls.def("add_service", &service_add,
            nb::sig("def add_service(self, name: str, handler: Callable[[Any], Any], "
                    "request_deserializer: _DeserializerArg = UNSET, "
                    "response_serializer: _SerializerArg = UNSET) -> Service"),
            nb::arg("self"), nb::arg("name").none(), nb::arg("handler").none(),
            nb::arg("request_deserializer").none() = core::unset(),
            nb::arg("response_serializer").none() = core::unset(),
            "Add a new service.\n\n"
            "Args:\n"
            "    name: Service name.\n"
            "    handler: Function that processes requests and returns responses.\n"
            "    request_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto.\n"
            "    response_serializer: Custom serialization, None to disable, or UNSET for auto.\n\n"
            "Returns:\n"
            "    Created service.");
    cls.def("add_client", &client_add,
            nb::sig("def add_client(self, name: str, request_serializer: _SerializerArg = UNSET, "
                    "response_deserializer: _DeserializerArg = UNSET, "
                    "timeout: SupportsFloat | None = 5.0) -> ServiceClient"),
            nb::arg("self"), nb::arg("name").none(),
            nb::arg("request_serializer").none() = core::unset(),
            nb::arg("response_deserializer").none() = core::unset(),
            nb::arg("timeout").none() = 5.0,
            "Add a new service client.\n\n"
            "Args:\n"
            "    name: Service name.\n"
            "    request_serializer: Custom serialization, None to disable, or UNSET for auto.\n"
            "    response_deserializer: Custom deserialization, None to disable, or UNSET for "
            "auto.\n"
            "    timeout: Default timeout for calls in seconds.\n\n"
            "Returns:\n"
            "    Created client.");
    cls.def(
        "remove_service",
        [](nb::handle self, nb::handle name) {
            // A service is shut down before it is removed.
            remove_keyed(self, names.services, name, true, "Removed service " + quoted(name));
        },
        nb::sig("def remove_service(self, name: str) -> None"), nb::arg("self"),
        nb::arg("name").none(),
        "Remove a service.\n\n"
        "Args:\n"
        "    name: Service name.");
    cls.def(
        "remove_client",
        [](nb::handle self, nb::handle name) {
            // A client is only deleted, with no shutdown call; its destructor runs after the lock
            // is released.
            remove_keyed(self, names.clients, name, false, "Removed client for " + quoted(name));
        },
        nb::sig("def remove_client(self, name: str) -> None"), nb::arg("self"),
        nb::arg("name").none(),
        "Remove a service client.\n\n"
        "Args:\n"
        "    name: Service name.");
    cls.def("call", &service_call,
            nb::sig("def call(self, service_name: str, request: Any = None, "
                    "timeout: SupportsFloat | None = None) -> Any"),
            nb::arg("self"), nb::arg("service_name").none(), nb::arg("request").none() = nb::none(),
            nb::arg("timeout").none() = nb::none(),
            "Call a service by name.\n\n"
            "Args:\n"
            "    service_name: Service name.\n"
            "    request: Request to send.\n"
            "    timeout: Optional timeout override in seconds.\n\n"
            "Returns:\n"
            "    Response from the service or None if timeout/error.");
    cls.def(
        "get_service_names", [](nb::handle self) { return keys_of(self, names.services); },
        nb::sig("def get_service_names(self) -> list[str]"), nb::arg("self"),
        "Get list of all service names.\n\n"
        "Returns:\n"
        "    Names of the services.");
    cls.def(
        "get_client_names", [](nb::handle self) { return keys_of(self, names.clients); },
        nb::sig("def get_client_names(self) -> list[str]"), nb::arg("self"),
        "Get list of all client names.\n\n"
        "Returns:\n"
        "    Names of the clients.");
    cls.def("get_stats", &service_stats, nb::sig("def get_stats(self) -> _ServiceManagerStats"),
            nb::arg("self"),
            "Get statistics for all services and clients.\n\n"
            "Returns:\n"
            "    Dictionary with 'services' and 'clients', each mapping names to statistics.");
    cls.def(
        "shutdown",
        [](nb::handle self) {
            // Services are shut down; clients are only emptied, in the same locked section.
            shutdown_keyed(self, names.services, {names.clients}, "ServiceManager shutdown");
        },
        nb::sig("def shutdown(self) -> None"), nb::arg("self"),
        "Shutdown all services and drop all clients.");
    api::add_enter_exit(cls);
    return cls.build();
}

// ---- CommunicationManager ------------------------------------------------------

// self.<field>.<method>(*args, **kwargs), the arguments handed on as received.
nb::object forward(nb::handle self, nb::handle field, nb::handle method, nb::handle args,
                   nb::handle kwargs) {
    // Two attribute reads at call time, so the target is whatever manager the attribute holds
    // then.
    nb::object target = get(get(self, field), method);
    // nanobind supplies args as a tuple and kwargs as a dict, possibly empty, which is what
    // PyObject_Call takes.
    return checked(PyObject_Call(target.ptr(), args.ptr(), kwargs.ptr()));
}

// All three managers get the same config; each has its own dictionaries and lock.
void communication_init(nb::handle self, nb::handle config) {
    set(self, names.publisher_manager, globals["PublisherManager"](config));
    set(self, names.subscriber_manager, globals["SubscriberManager"](config));
    set(self, names.service_manager, globals["ServiceManager"](config));
    log.info("CommunicationManager initialized");
}

nb::dict communication_stats(nb::handle self) {
    nb::dict stats;
    // Each manager's own get_stats, so services holds the nested "services" and "clients" maps.
    stats["publishers"] = get(get(self, names.publisher_manager), names.get_stats)();
    stats["subscribers"] = get(get(self, names.subscriber_manager), names.get_stats)();
    stats["services"] = get(get(self, names.service_manager), names.get_stats)();
    return stats;
}

// Publishers first, then subscribers, then services (clients are dropped).
void communication_shutdown(nb::handle self) {
    get(get(self, names.publisher_manager), names.shutdown)();
    get(get(self, names.subscriber_manager), names.shutdown)();
    get(get(self, names.service_manager), names.shutdown)();
    // Reached only if all three shutdowns returned; one that raises stops the ones after it.
    log.info("CommunicationManager shutdown");
}

// The arguments go on as received (a manager replaced by another object gets
// them unchanged); the signature shown is that of the operation they reach.
void def_forwarder(rt::ClassBuilder &cls, const char *name, nb::handle field, nb::handle method,
                   const char *signature, const char *doc) {
    // The field and method handles are captured by value; they are interned names filled before
    // any class is built.
    cls.def(
        name,
        [field, method](nb::handle self, nb::args args, nb::kwargs kwargs) {
            // Arguments are not checked here; the manager's own method checks them.
            return forward(self, field, method, args, kwargs);
        },
        nb::sig(signature), nb::arg("self"), nb::arg("args"), nb::arg("kwargs"), doc);
}

nb::object build_communication_manager(nb::module_ &m) {
    rt::ClassBuilder cls(m, "CommunicationManager",
                         "Unified manager for publishers, subscribers, and services.");
    cls.def("__init__", &communication_init,
            nb::sig("def __init__(self, config: _ConfigArg = None) -> None"), nb::arg("self"),
            nb::arg("config").none() = nb::none(),
            "Initialize communication manager.\n\n"
            "Args:\n"
            "    config: Optional Zenoh configuration.");
    // Forwards to self.publishers.add.
    def_forwarder(cls, "add_publisher", names.publisher_manager, names.add,
                  "def add_publisher(self, topic: str, serializer: _SerializerArg = UNSET, "
                  "qos: Mapping[str, Any] | None = None) -> Publisher",
                  "Add a publisher.\n\n"
                  "Args:\n"
                  "    *args: Positional arguments for PublisherManager.add.\n"
                  "    **kwargs: Keyword arguments for PublisherManager.add.\n\n"
                  "Returns:\n"
                  "    Created publisher.");
    def_forwarder(cls, "add_subscriber", names.subscriber_manager, names.add,
                  "def add_subscriber(self, topic: str, "
                  "callback: Callable[[Any], object] | None = None, "
                  "deserializer: _DeserializerArg = UNSET, "
                  "buffer_size: SupportsIndex = 1) -> Subscriber",
                  "Add a subscriber.\n\n"
                  "Args:\n"
                  "    *args: Positional arguments for SubscriberManager.add.\n"
                  "    **kwargs: Keyword arguments for SubscriberManager.add.\n\n"
                  "Returns:\n"
                  "    Created subscriber.");
    // Forwards to self.services.add_service; add_service_client below goes to add_client.
    def_forwarder(cls, "add_service", names.service_manager, names.add_service,
                  "def add_service(self, name: str, handler: Callable[[Any], Any], "
                  "request_deserializer: _DeserializerArg = UNSET, "
                  "response_serializer: _SerializerArg = UNSET) -> Service",
                  "Add a service.\n\n"
                  "Args:\n"
                  "    *args: Positional arguments for ServiceManager.add_service.\n"
                  "    **kwargs: Keyword arguments for ServiceManager.add_service.\n\n"
                  "Returns:\n"
                  "    Created service.");
    def_forwarder(cls, "add_service_client", names.service_manager, names.add_client,
                  "def add_service_client(self, name: str, "
                  "request_serializer: _SerializerArg = UNSET, "
                  "response_deserializer: _DeserializerArg = UNSET, "
                  "timeout: SupportsFloat | None = 5.0) -> ServiceClient",
                  "Add a service client.\n\n"
                  "Args:\n"
                  "    *args: Positional arguments for ServiceManager.add_client.\n"
                  "    **kwargs: Keyword arguments for ServiceManager.add_client.\n\n"
                  "Returns:\n"
                  "    Created client.");
    cls.def(
        "publish",
        [](nb::handle self, nb::handle topic, nb::handle message) {
            // Positional; missing publishers give False as in PublisherManager.publish.
            return get(get(self, names.publisher_manager), names.publish)(topic, message);
        },
        nb::sig("def publish(self, topic: str, message: Any) -> bool"), nb::arg("self"),
        nb::arg("topic").none(), nb::arg("message").none(),
        "Publish a message.\n\n"
        "Args:\n"
        "    topic: Topic name.\n"
        "    message: Message to publish.\n\n"
        "Returns:\n"
        "    True if published, False if publisher doesn't exist.");
    cls.def(
        "get_latest",
        [](nb::handle self, nb::handle topic) {
            // None for an unknown topic, as in SubscriberManager.get_latest.
            return get(get(self, names.subscriber_manager), names.get_latest)(topic);
        },
        nb::sig("def get_latest(self, topic: str) -> Any"), nb::arg("self"),
        nb::arg("topic").none(),
        "Get latest message from a topic.\n\n"
        "Args:\n"
        "    topic: Topic name.\n\n"
        "Returns:\n"
        "    Latest message or None.");
    cls.def(
        "call_service",
        [](nb::handle self, nb::handle service_name, nb::handle request, nb::handle timeout) {
            // All three go on by position, so the ServiceManager's call rules on the time-out
            // apply unchanged.
            return get(get(self, names.service_manager), names.call)(service_name, request,
                                                                     timeout);
        },
        nb::sig("def call_service(self, service_name: str, request: Any = None, "
                "timeout: SupportsFloat | None = None) -> Any"),
        nb::arg("self"), nb::arg("service_name").none(), nb::arg("request").none() = nb::none(),
        nb::arg("timeout").none() = nb::none(),
        "Call a service.\n\n"
        "Args:\n"
        "    service_name: Service name.\n"
        "    request: Request to send.\n"
        "    timeout: Optional timeout override in seconds.\n\n"
        "Returns:\n"
        "    Response from the service or None if timeout/error.");
    cls.def("get_stats", &communication_stats,
            nb::sig("def get_stats(self) -> _CommunicationStats"), nb::arg("self"),
            "Get statistics for all managers.\n\n"
            "Returns:\n"
            "    Dictionary with 'publishers', 'subscribers' and 'services'.");
    // Publishers are shut down first, then subscribers, then services.
    cls.def("shutdown", &communication_shutdown, nb::sig("def shutdown(self) -> None"),
            nb::arg("self"), "Shutdown all managers: publishers, then subscribers, then services.");
    api::add_enter_exit(cls);
    return cls.build();
}

}  // namespace

TESSMIR_MODULE(patterns_manager, "tessmir.patterns.manager", false) {
    m.attr("__doc__") =
        "Manager classes for handling multiple publishers, subscribers, and services.";
    // Bound first, before any class is built.
    globals.bind(m);

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
    // Filled here at import time, after the static TopicKind constants exist; those read their
    // handle through a pointer and so see these values.
    names = Names{
        .config = intern("_config"),
        .lock = intern("_lock"),
        .publishers = intern("_publishers"),
        .subscribers = intern("_subscribers"),
        .services = intern("_services"),
        .clients = intern("_clients"),
        .publisher_manager = intern("publishers"),
        .subscriber_manager = intern("subscribers"),
        .service_manager = intern("services"),
        .topic = intern("topic"),
        .callback = intern("callback"),
        .serializer = intern("serializer"),
        .deserializer = intern("deserializer"),
        .buffer_size = intern("buffer_size"),
        .qos = intern("qos"),
        .enabled = intern("enabled"),
        .add = intern("add"),
        .shutdown = intern("shutdown"),
        .publish = intern("publish"),
        .get_stats = intern("get_stats"),
        .get_latest = intern("get_latest"),
        .wait_for_message = intern("wait_for_message"),
        .call = intern("call"),
        .add_client = intern("add_client"),
        .add_service = intern("add_service"),
    };
#pragma GCC diagnostic pop

    m.attr("threading") = nb::module_::import_("threading");
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Dict", "List", "Optional", "Union"})
        m.attr(name) = typing.attr(name);

    // The manager methods look up Publisher, Subscriber, Service and ServiceClient by name among
    // this module's globals when they are called, not when the classes are built.
    api::bind_api_classes(m);
    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    m.attr("UNSET") = rt::from_import("tessmir.core.constants", "UNSET");
    log.bind(m);

    // Built once and shared by both records.
    Annotations a = annotations();
    // Set before the managers exist; add_many reads it by name at call time.
    m.attr("TopicConfig") = build_topic_config(m, a);
    m.attr("ServiceConfig") = build_service_config(m, a);

    m.attr("PublisherManager") = build_publisher_manager(m);
    m.attr("SubscriberManager") = build_subscriber_manager(m);
    m.attr("ServiceManager") = build_service_manager(m);
    // CommunicationManager's __init__ builds its three managers from these module attributes by
    // name when it runs, so it uses whatever they hold at that time.
    m.attr("CommunicationManager") = build_communication_manager(m);
}

}  // namespace tessmir::patterns

// tessmir.core.session: the process-wide SessionManager that opens, shares,
// counts and closes the one shared Zenoh session, keeps the registries of
// live publishers, subscribers and services, and cleans up at exit.
//
// The manager is a plain Python class whose methods are the C++ functions
// below; its state lives in ordinary instance attributes so that it is
// visible and patchable exactly as the fields of the class are documented.
#include <string>

#include "core/config.hpp"
#include "core/env_vars.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::core {

namespace {

rt::ModuleLogger log;
nb::handle manager_class;

// Names are looked up in the module namespace at call time, so that tests
// and users can replace them (zenoh, the env readers, ZenohConfig).
rt::ModuleGlobals globals;
using rt::truthy;

// ---- construction -------------------------------------------------------

nb::object manager_new(nb::handle cls) {
    if (cls.attr("_instance").is_none()) {
        rt::PyLockGuard guard(cls.attr("_lock"));
        if (cls.attr("_instance").is_none()) {
            nb::object instance =
                nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)).attr("__new__")(cls);
            instance.attr("_initialized") = false;
            cls.attr("_instance") = instance;
        }
    }
    return cls.attr("_instance");
}

// How long the clean-up at exit waits, in all, for the Zenoh calls of other
// threads and for Zenoh's daemon callback threads once the session is closed.
// Closing ends them (pending queries end, puts fail, callback threads leave
// their loops), so the wait is short unless Zenoh itself is stuck or a
// callback is still busy.
constexpr double kExitDrainSeconds = 5.0;

// The clean-up at exit, while other threads (daemon threads, Zenoh's callback
// threads) may still call into the library and Zenoh:
// 1. close the Zenoh gate: from now on an operation of any other thread is
//    refused and fails as on a closed session, so no thread enters Zenoh again;
// 2. the clean-up proper: shut down the registered objects, then close the
//    session, which ends the operations in flight (pending queries end);
// 3. wait, bounded, until the threads still inside a Zenoh call have left it
//    (with the GIL released), then until Zenoh's callback threads that are
//    daemon threads have ended (the interpreter joins the others itself).
// Only then may finalization start: Python unwinds the threads that take the
// GIL back after that, which Zenoh's binding does not survive. The session is
// kept for the rest of the process: objects made on it may still hold it, and
// dropping a Zenoh session (closed or not) gives the GIL up inside Zenoh, on
// whatever thread drops the last of them.
//
// A child forked after Zenoh ran in its parent ends without any of that: the
// session and the objects it inherited are the parent's, and closing or
// undeclaring them there would wait for ever (see runtime/zenoh_gate.hpp). The
// session is kept all the same, since dropping it would wait too.
void clean_up_at_exit(nb::handle instance) {
    rt::close_zenoh_gate();
    nb::object session = instance.attr("_session");
    if (!session.is_none())
        rt::keep_for_process(session);
    if (rt::forked_after_zenoh())
        return;
    try {
        instance.attr("cleanup")();
    } catch (nb::python_error &) {
        rt::wait_for_zenoh_calls(kExitDrainSeconds);
        throw;
    }
    rt::wait_for_zenoh_calls(kExitDrainSeconds);
}

// Zenoh delivers samples and queries on threads that are not daemon threads,
// and the interpreter joins those before it runs atexit hooks: a subscriber
// still declared at exit would keep the process alive. So the clean-up is also
// hooked into threading's own exit hooks, which run before that join (or, when
// threading is already shutting down, into atexit after `cleanup`, so that it
// runs first); it takes the atexit registration of `cleanup` out, so that exit
// cleans up once.
void hook_exit_cleanup(nb::handle self) {
    nb::module_ atexit = nb::module_::import_("atexit");
    nb::object cleanup = self.attr("cleanup");
    atexit.attr("register")(cleanup);

    nb::object instance = nb::borrow(self);
    nb::object at_exit = nb::cpp_function(
        [instance]() {
            nb::module_::import_("atexit").attr("unregister")(instance.attr("cleanup"));
            clean_up_at_exit(instance);
        },
        nb::name("_cleanup_before_thread_join"));
    nb::module_ threading = nb::module_::import_("threading");
    try {
        threading.attr("_register_atexit")(at_exit);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_AttributeError))
            throw;
        atexit.attr("register")(at_exit);  // threading is already shutting down
    }
}

void manager_init(nb::handle self) {
    if (truthy(self.attr("_initialized")))
        return;
    self.attr("_initialized") = true;
    self.attr("_session") = nb::none();
    self.attr("_config") = nb::none();
    self.attr("_subscribers") = nb::dict();
    self.attr("_publishers") = nb::dict();
    self.attr("_services") = nb::dict();
    self.attr("_reference_count") = 0;
    self.attr("_session_lock") = rt::new_py_lock();
    hook_exit_cleanup(self);
    log.debug("SessionManager initialized");
}

// ---- the shared session -------------------------------------------------

// Steps 2 to 5 of opening: turn the caller's argument into a ZenohConfig.
nb::object choose_config(nb::handle config_arg) {
    static nb::handle path_like = rt::cached_attr("os", "PathLike");
    nb::object config = nb::borrow(config_arg);
    nb::object zenoh_config = globals["ZenohConfig"];
    nb::object path;  // the configuration path as text, or none

    if (config.is_none()) {
        path = globals["get_default_zenoh_config_path"]();
    } else if (nb::isinstance(config, zenoh_config)) {
        // used unchanged
    } else if (nb::isinstance<nb::str>(config)) {
        path = config;
    } else if (nb::isinstance(config, path_like)) {
        path = nb::str(config_file_path(config));  // any path object, as a record's file
    } else {
        rt::raise(PyExc_TypeError, "config must be a ZenohConfig, a path or a str, got " +
                                       rt::text(config.type().attr("__name__")));
    }

    if (path.is_valid() && !path.is_none() && nb::len(path) > 0) {
        nb::object fs_path = globals["Path"](path);
        if (truthy(fs_path.attr("exists")())) {
            log.info("Loading Zenoh config from file: " + rt::text(path));
            config = zenoh_config.attr("from_file")(fs_path);
        } else {
            log.warning("Config file not found: " + rt::text(path) + ", using defaults");
            config = nb::none();
        }
    }

    if (config.is_none()) {
        nb::object mode = globals["get_zenoh_mode"]();
        nb::object env_mode =
            nb::module_::import_("os").attr("environ").attr("get")(globals["ZENOH_MODE"]);
        if (!env_mode.is_none() && truthy(env_mode)) {
            if (rt::compare(mode, globals["ZenohMode"].attr("CLIENT"), Py_EQ)) {
                config = zenoh_config.attr("default_client")(globals["get_zenoh_router"]());
            } else {
                nb::dict extra;
                extra["mode"] = mode;
                config = zenoh_config(nb::arg("extra_config") = extra);
            }
        } else {
            config = zenoh_config.attr("default_peer")();
        }
    }
    return config;
}

// Step 6: build the dictionary, hand it to Zenoh as JSON text and open.
void open_session(nb::handle self, nb::handle config) {
    // A record naming a file that is not there opens with the rest of the
    // record, as a path that is not there does: that is said, not hidden.
    nb::object config_file = config.attr("config_file");
    nb::object path = config_file_path(config_file);
    const bool file_read = !path.is_none() && truthy(path.attr("exists")());
    if (!path.is_none() && !file_read)
        log.warning("Config file not found: " + rt::text(config_file) + ", using defaults");
    nb::object config_dict = config.attr("to_zenoh_config")();
    nb::object json_text = nb::module_::import_("json").attr("dumps")(config_dict);
    nb::object zenoh = globals["zenoh"];
    nb::object zenoh_conf = zenoh.attr("Config").attr("from_json5")(json_text);
    self.attr("_session") = zenoh.attr("open")(zenoh_conf);

    if (file_read) {
        log.info("Created shared Zenoh session from config file: " + rt::text(config_file));
    } else {
        nb::object mode = config_dict.attr("get")("mode", "peer");
        log.info("Created shared Zenoh session in " + rt::text(mode) + " mode");
    }
}

nb::object get_session(nb::handle self, nb::handle config_arg) {
    // In a child forked after Zenoh ran, a session the parent opened is dead
    // here, and no other can be opened. Refused before the lock, which a
    // thread of the parent may have held at the fork, for good here.
    rt::refuse_in_forked_child();
    rt::PyLockGuard guard(self.attr("_session_lock"));
    if (self.attr("_session").is_none()) {
        // Opening, from the choice of configuration on, passes the exit gate
        // as one Zenoh operation: refused at exit, before any file is read;
        // admitted, waited for by the clean-up there.
        rt::ZenohCall admitted;
        if (!admitted) {
            log.error(std::string("Failed to create Zenoh session: ") + rt::kSessionClosed);
            rt::refuse_zenoh_call(rt::kSessionClosed);
        }
        nb::object config = choose_config(config_arg);
        self.attr("_config") = config;
        try {
            open_session(self, config);
        } catch (nb::python_error &e) {
            if (rt::is_ordinary(e))
                log.error("Failed to create Zenoh session: " + rt::error_text(e));
            throw;
        }
    }
    self.attr("_reference_count") = self.attr("_reference_count") + nb::int_(1);
    return self.attr("_session");
}

void release_session(nb::handle self) {
    rt::PyLockGuard guard(self.attr("_session_lock"));
    nb::object count = self.attr("_reference_count");
    if (count > nb::int_(0)) {
        count = count - nb::int_(1);
        self.attr("_reference_count") = count;
        log.debug("Session reference count: " + rt::text(count));
    }
}

// ---- registries ---------------------------------------------------------

// Each registry operation below is one call on a dict, which the GIL makes
// indivisible: no lock of the manager's own is needed.
void register_in(nb::handle self, const char *registry, nb::handle name, nb::handle obj,
                 const std::string &line) {
    nb::borrow<nb::dict>(self.attr(registry))[name] = obj;
    log.debug(line + rt::quoted(name));
}

void unregister_from(nb::handle self, const char *registry, nb::handle name) {
    self.attr(registry).attr("pop")(name, nb::none());
}

nb::list registry_names(nb::handle self, const char *registry) {
    return nb::borrow<nb::dict>(self.attr(registry)).keys();
}

nb::dict get_active_topics(nb::handle self) {
    nb::dict topics;
    topics["publishers"] = registry_names(self, "_publishers");
    topics["subscribers"] = registry_names(self, "_subscribers");
    return topics;
}

nb::dict get_stats(nb::handle self) {
    nb::dict stats;
    for (auto [key, registry] :
         {std::pair{"publishers", "_publishers"}, std::pair{"subscribers", "_subscribers"},
          std::pair{"services", "_services"}})
        stats[key] = nb::borrow<nb::dict>(self.attr(registry)).attr("copy")();
    return stats;
}

// ---- clean-up -----------------------------------------------------------

void shut_down_registered(nb::handle self, const char *registry, const std::string &prefix) {
    // A snapshot: a standalone object's shutdown removes its own entry.
    nb::list items = nb::borrow<nb::dict>(self.attr(registry)).items();
    for (nb::handle item : items) {
        nb::handle name = item[0], obj = item[1];
        try {
            nb::borrow(obj).attr("shutdown")();
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e))
                throw;
            log.error(prefix + rt::text(name) + "': " + rt::error_text(e));
        }
    }
}

void forget_session(nb::handle self) {
    self.attr("_session") = nb::none();
    self.attr("_reference_count") = 0;
}

void close_session(nb::handle self) {
    rt::PyLockGuard guard(self.attr("_session_lock"));
    nb::object session = self.attr("_session");
    if (session.is_none())
        return;
    // Refused at exit, the session is left (open and known) to the thread
    // that cleans up there.
    rt::ZenohCall admitted;
    if (!admitted)
        return;
    // Whatever the close does, the session is forgotten afterwards.
    try {
        session.attr("close")();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) {
            forget_session(self);
            throw;
        }
        log.error("Error closing Zenoh session: " + rt::error_text(e));
    }
    forget_session(self);
}

void cleanup(nb::handle self) {
    log.info("Cleaning up SessionManager resources");
    shut_down_registered(self, "_subscribers", "Error shutting down subscriber for '");
    shut_down_registered(self, "_publishers", "Error shutting down publisher for '");
    shut_down_registered(self, "_services", "Error shutting down service '");
    close_session(self);
}

void reset(nb::handle self) {
    self.attr("cleanup")();
    self.attr("_initialized") = false;
    manager_class.attr("_instance") = nb::none();
}

nb::object build_manager_class(nb::module_ &m) {
    rt::ClassBuilder cls(m, "SessionManager",
                         "Singleton manager of the shared Zenoh session.\n\n"
                         "Opens one Zenoh session on first use, hands it to every caller, "
                         "counts the hand-outs, keeps registries of live publishers, "
                         "subscribers and services and cleans them up at exit.");
    nb::dict annotations;
    annotations["_instance"] = nb::module_::import_("typing").attr("Optional")["SessionManager"];
    cls.attr("__annotations__", annotations);
    cls.attr("_instance", nb::none());
    cls.attr("_lock", rt::new_py_lock());

    cls.def_static("__new__", &manager_new, nb::sig("def __new__(cls) -> Self"), nb::arg("cls"))
        .def("__init__", &manager_init, nb::sig("def __init__(self) -> None"), nb::arg("self"));
    cls.def("get_session", &get_session,
            nb::sig("def get_session(self, config: _ConfigArg = None) -> zenoh.Session"),
            nb::arg("self"), nb::arg("config") = nb::none(),
            "Get the shared Zenoh session, opening it on first use.\n\n"
            "Args:\n    config: ZenohConfig, path of a Zenoh configuration file, or None\n\n"
            "Returns:\n    The shared Zenoh session\n\n"
            "Raises:\n    Exception: The session could not be opened");
    cls.def("release_session", &release_session, nb::sig("def release_session(self) -> None"),
            nb::arg("self"),
            "Give back one reference to the shared session (it is never closed here).");
    cls.def(
        "register_subscriber",
        [](nb::handle self, nb::handle topic, nb::handle obj) {
            register_in(self, "_subscribers", topic, obj, "Registered subscriber for ");
        },
        nb::sig("def register_subscriber(self, topic: str, subscriber: Subscriber) -> None"),
        nb::arg("self"), nb::arg("topic"), nb::arg("subscriber"),
        "Register a subscriber under its topic.");
    cls.def(
        "register_publisher",
        [](nb::handle self, nb::handle topic, nb::handle obj) {
            register_in(self, "_publishers", topic, obj, "Registered publisher for ");
        },
        nb::sig("def register_publisher(self, topic: str, publisher: Publisher) -> None"),
        nb::arg("self"), nb::arg("topic"), nb::arg("publisher"),
        "Register a publisher under its topic.");
    cls.def(
        "register_service",
        [](nb::handle self, nb::handle name, nb::handle obj) {
            register_in(self, "_services", name, obj, "Registered service ");
        },
        nb::sig("def register_service(self, name: str, service: Service) -> None"), nb::arg("self"),
        nb::arg("name"), nb::arg("service"), "Register a service under its name.");
    cls.def(
        "unregister_subscriber",
        [](nb::handle self, nb::handle topic) { unregister_from(self, "_subscribers", topic); },
        nb::sig("def unregister_subscriber(self, topic: str) -> None"), nb::arg("self"),
        nb::arg("topic"), "Remove the subscriber registered under a topic.");
    cls.def(
        "unregister_publisher",
        [](nb::handle self, nb::handle topic) { unregister_from(self, "_publishers", topic); },
        nb::sig("def unregister_publisher(self, topic: str) -> None"), nb::arg("self"),
        nb::arg("topic"), "Remove the publisher registered under a topic.");
    cls.def(
        "unregister_service",
        [](nb::handle self, nb::handle name) { unregister_from(self, "_services", name); },
        nb::sig("def unregister_service(self, name: str) -> None"), nb::arg("self"),
        nb::arg("name"), "Remove the service registered under a name.");
    cls.def("get_active_topics", &get_active_topics,
            nb::sig("def get_active_topics(self) -> _ActiveTopics"), nb::arg("self"),
            "List the registered topics.\n\n"
            "Returns:\n    Dictionary with the lists 'publishers' and 'subscribers'");
    cls.def(
        "get_active_services", [](nb::handle self) { return registry_names(self, "_services"); },
        nb::sig("def get_active_services(self) -> list[str]"), nb::arg("self"),
        "List the registered services.\n\nReturns:\n    List of service names");
    cls.def("get_stats", &get_stats, nb::sig("def get_stats(self) -> _Registries"), nb::arg("self"),
            "Copies of the three registries.\n\n"
            "Returns:\n    Dictionary with 'publishers', 'subscribers' and 'services'");
    cls.def("cleanup", &cleanup, nb::sig("def cleanup(self) -> None"), nb::arg("self"),
            "Shut down every registered object, then close the shared session.");
    cls.def("reset", &reset, nb::sig("def reset(self) -> None"), nb::arg("self"),
            "Clean up, then detach this instance so that the next construction makes a new one.");
    return cls.build();
}

// The module functions forward to `_session_manager`, read at call time.
nb::object manager() { return globals["_session_manager"]; }

}  // namespace

TESSMIR_MODULE(core_session, "tessmir.core.session", false) {
    m.attr("__doc__") = "Core module with singleton session management for easy standalone usage.";
    globals.bind(m);

    m.attr("atexit") = nb::module_::import_("atexit");
    m.attr("os") = nb::module_::import_("os");
    m.attr("threading") = nb::module_::import_("threading");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Optional", "Dict", "Any"})
        m.attr(name) = typing.attr(name);
    m.attr("zenoh") = nb::module_::import_("zenoh");
    log.bind(m);

    m.attr("ZenohConfig") = rt::from_import("tessmir.core.config", "ZenohConfig");
    for (const char *name :
         {"TESSMIR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER", "ZenohMode",
          "get_default_zenoh_config_path", "get_zenoh_mode", "get_zenoh_router"})
        m.attr(name) = rt::from_import("tessmir.core.env_vars", name);

    nb::object cls = build_manager_class(m);
    manager_class = rt::keep_for_process(cls);
    m.attr("SessionManager") = cls;

    m.attr("_session_manager") = cls();

    rt::def(
        m, "get_session", [](nb::handle config) { return manager().attr("get_session")(config); },
        nb::sig("def get_session(config: _ConfigArg = None) -> zenoh.Session"),
        nb::arg("config") = nb::none(),
        "Get the shared Zenoh session.\n\n"
        "Args:\n    config: ZenohConfig, path of a Zenoh configuration file, or None\n\n"
        "Returns:\n    The shared Zenoh session");
    rt::def(
        m, "get_session_manager", []() { return manager(); },
        nb::sig("def get_session_manager() -> SessionManager"),
        "Get the process-wide SessionManager.\n\nReturns:\n    The SessionManager");
    rt::def(
        m, "cleanup_session", []() { manager().attr("cleanup")(); },
        nb::sig("def cleanup_session() -> None"),
        "Shut down all registered objects and close the shared session.");
    rt::def(
        m, "get_active_topics", []() { return manager().attr("get_active_topics")(); },
        nb::sig("def get_active_topics() -> _ActiveTopics"),
        "List the active topics.\n\n"
        "Returns:\n    Dictionary with the lists 'publishers' and 'subscribers'");
    rt::def(
        m, "get_active_services", []() { return manager().attr("get_active_services")(); },
        nb::sig("def get_active_services() -> list[str]"),
        "List the active services.\n\nReturns:\n    List of service names");
}

}  // namespace tessmir::core

// tessmir.core.env_vars: the environment variables the library reads, their
// defaults and their readers. Every reader looks at os.environ afresh.
#include "core/env_vars.hpp"

#include "runtime/runtime.hpp"

namespace tessmir::core {

namespace {

// The module namespace: DEFAULTS is looked up there at every call.
rt::ModuleGlobals globals;

// os.environ is fetched at each call, so changes to it, or a replaced os.environ, are seen at
// once.
nb::object environ() { return nb::module_::import_("os").attr("environ"); }

// A default of None means the fallback is DEFAULTS[var_name] when that key exists, otherwise None.
// A set variable always wins, even as empty text: with ZENOH_MODE="" the result is "".
nb::object get_env_var(nb::handle var_name, nb::handle dflt) {
    nb::object fallback = nb::borrow(dflt);
    if (dflt.is_none()) {
        // DEFAULTS is read from the module namespace at each call, so editing or replacing it
        // takes effect without reimporting.
        nb::object defaults = globals["DEFAULTS"];
        if (defaults.attr("__contains__")(var_name).is(nb::handle(Py_True)))
            fallback = defaults[var_name];
    }
    nb::object env = environ();
    if (env.attr("__contains__")(var_name).is(nb::handle(Py_True)))
        return env[var_name];
    return fallback;
}

// TESSMIR_ZENOH_CONFIG wins only when it is set and non-empty; otherwise ZENOH_CONFIG is returned
// as it is, which may be empty text or None. For example, TESSMIR_ZENOH_CONFIG="" with
// ZENOH_CONFIG="z.json5" gives "z.json5".
nb::object get_default_zenoh_config_path() {
    nb::object env = environ();
    nb::object first = env.attr("get")(kTessmirZenohConfig);
    if (!first.is_none() && nb::len(first) > 0)
        return first;
    return env.attr("get")(kZenohConfig);
}

}  // namespace

TESSMIR_MODULE(core_env_vars, "tessmir.core.env_vars", false) {
    m.attr("__doc__") = "Environment variable names, defaults and readers used by tessmir.";
    globals.bind(m);

    // Each name is exported as an attribute holding its own text, for example ZENOH_MODE ==
    // "ZENOH_MODE".
    m.attr(kTessmirZenohConfig) = kTessmirZenohConfig;
    m.attr(kZenohConfig) = kZenohConfig;
    m.attr(kZenohMode) = kZenohMode;
    m.attr(kZenohRouter) = kZenohRouter;
    m.attr(kLoguruLevel) = kLoguruLevel;

    nb::dict defaults;
    defaults[kZenohMode] = "peer";
    defaults[kZenohRouter] = kDefaultRouterEndpoint;
    defaults[kLoguruLevel] = "INFO";
    m.attr("DEFAULTS") = defaults;

    // Every attribute value is plain text, so ZenohMode.CLIENT compares equal to "client".
    rt::ClassBuilder mode(m, "ZenohMode", "Valid Zenoh session modes.");
    mode.attr("PEER", nb::str("peer"))
        .attr("CLIENT", nb::str("client"))
        .attr("ROUTER", nb::str("router"));
    m.attr("ZenohMode") = mode.build();

    rt::ClassBuilder level(m, "LogLevel", "Valid logging levels.");
    // Each level's value is its own name, for example LogLevel.DEBUG == "DEBUG".
    for (const char *name : {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        level.attr(name, nb::str(name));
    m.attr("LogLevel") = level.build();

    rt::def(m, "get_env_var", &get_env_var,
            nb::sig("def get_env_var(var_name: str, default: str | None = None) -> str | None"),
            nb::arg("var_name"), nb::arg("default") = nb::none(),
            "Get an environment variable, falling back to the given default or to DEFAULTS.\n\n"
            "Args:\n    var_name: Name of the environment variable\n"
            "    default: Value used when the variable is not set\n\n"
            "Returns:\n    The variable's value, the default, or None");
    rt::def(m, "get_default_zenoh_config_path", &get_default_zenoh_config_path,
            nb::sig("def get_default_zenoh_config_path() -> str | None"),
            "Get the Zenoh configuration file path from TESSMIR_ZENOH_CONFIG or ZENOH_CONFIG.\n\n"
            "Returns:\n    The path text, or None");
    // Passing "peer" explicitly bypasses DEFAULTS, so editing DEFAULTS does not change this
    // reader.
    rt::def(
        m, "get_zenoh_mode", []() { return get_env_var(nb::str(kZenohMode), nb::str("peer")); },
        nb::sig("def get_zenoh_mode() -> str"),
        "Get the Zenoh session mode from ZENOH_MODE (default \"peer\").\n\n"
        "Returns:\n    The mode text");
    // Passing None makes DEFAULTS the fallback, which is "tcp/localhost:7447" unless DEFAULTS is
    // changed. If that key is removed and the variable is unset, the result is None.
    rt::def(
        m, "get_zenoh_router", []() { return get_env_var(nb::str(kZenohRouter), nb::none()); },
        nb::sig("def get_zenoh_router() -> str"),
        "Get the router endpoint from ZENOH_ROUTER.\n\nReturns:\n    The endpoint text");
    // As in get_zenoh_mode, the fallback "INFO" is fixed here rather than read from DEFAULTS.
    rt::def(
        m, "get_log_level", []() { return get_env_var(nb::str(kLoguruLevel), nb::str("INFO")); },
        nb::sig("def get_log_level() -> str"),
        "Get the logging level from LOGURU_LEVEL (default \"INFO\").\n\n"
        "Returns:\n    The level text");
}

}  // namespace tessmir::core

// tessmir.core.config: ZenohConfig, an optional Zenoh configuration file plus
// extra keys laid over the file's top-level entries.
#include "core/config.hpp"
#include "core/env_vars.hpp"
#include "runtime/attrs.hpp"
#include "runtime/runtime.hpp"

namespace tessmir::core {

namespace {

// Bound to this module in the module body; json and Path are read through it from the module
// namespace when the functions run, not when they are defined.
rt::ModuleGlobals globals;
using rt::compare;
using rt::truthy;

// Chooses the parser from the suffix alone: exactly ".json" or ".json5" goes to json.load, and any
// other suffix (".yaml", ".yml", none, or ".JSON", since the comparison is case-sensitive) goes to
// yaml.safe_load.
nb::object parse_config_file(nb::handle config_file, nb::handle file) {
    nb::object suffix = config_file.attr("suffix");
    if (compare(suffix, nb::str(".json"), Py_EQ) || compare(suffix, nb::str(".json5"), Py_EQ))
        return globals["json"].attr("load")(file);
    // PyYAML is imported only when a non-JSON file is read, so reading JSON files never needs it.
    try {
        nb::module_ yaml = nb::module_::import_("yaml");
        return yaml.attr("safe_load")(file);
    } catch (nb::python_error &e) {
        // Only an ImportError from the import or from safe_load is replaced. YAML parse errors
        // propagate unchanged.
        if (!e.matches(PyExc_ImportError))
            throw;
        // Raises a new ImportError with this message while the original is being handled.
        rt::raise_in_handling(PyExc_ImportError, "PyYAML required for YAML config files", e);
    }
}

// Opens the file in text mode and closes it on every path. The parsed value is returned only after
// the close succeeds.
nb::object read_config_file(nb::handle config_file) {
    nb::object file = nb::module_::import_("builtins").attr("open")(config_file, "r");
    nb::object parsed;
    try {
        parsed = parse_config_file(config_file, file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (nb::python_error &) {
            // the parsing error is the one that matters
        }
        // Rethrows the parsing error; an error from the close above has already been swallowed.
        throw;
    }
    file.attr("close")();
    return parsed;
}

}  // namespace

nb::object config_file_path(nb::handle config_file) {
    if (!truthy(config_file))
        return nb::none();
    // Looked up once, on the first call; a later replacement of os.PathLike or pathlib.Path is not
    // seen here.
    static nb::handle path_like = rt::cached_attr("os", "PathLike");
    static nb::handle path = rt::cached_attr("pathlib", "Path");
    // A Path is checked first so that it comes back as the same object rather than being rebuilt.
    if (nb::isinstance(config_file, path))
        return nb::borrow(config_file);
    // os.fsdecode returns text unchanged and turns a PathLike into its fspath text (decoding a
    // bytes path), which is then wrapped in the module's Path; for example, PurePath("a/b")
    // becomes Path("a/b").
    if (nb::isinstance<nb::str>(config_file) || nb::isinstance(config_file, path_like)) {
        static nb::handle fsdecode = rt::cached_attr("os", "fsdecode");
        return globals["Path"](nb::borrow(fsdecode)(config_file));
    }
    return nb::borrow(config_file);
}

namespace {

// Starts from an empty dict, which the parsed file replaces only when the path exists, so a
// missing file gives just the extra keys. dict.update is a shallow overlay: extra {"scouting":
// {"multicast": {"enabled": False}}} replaces the file's whole "scouting" entry, not just its
// "multicast" part.
nb::object to_zenoh_config(nb::handle self) {
    nb::object result = nb::dict();
    nb::object config_file = config_file_path(self.attr("config_file"));
    if (!config_file.is_none() && truthy(config_file.attr("exists")()))
        result = read_config_file(config_file);
    result.attr("update")(self.attr("extra_config"));
    return result;
}

// Builds {"multicast": {"enabled": enabled}}, the value stored under the top-level "scouting" key.
nb::dict multicast_scouting(bool enabled) {
    nb::dict multicast;
    multicast["enabled"] = enabled;
    nb::dict scouting;
    scouting["multicast"] = multicast;
    return scouting;
}

}  // namespace

TESSMIR_MODULE(core_config, "tessmir.core.config", false) {
    m.attr("__doc__") = "Zenoh configuration record for tessmir sessions.";
    globals.bind(m);

    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    for (const char *name : {"Optional", "List", "Dict", "Any"})
        m.attr(name) = typing.attr(name);
    // json and Path must be stored here, because parse_config_file and config_file_path read them
    // through globals.
    m.attr("json") = nb::module_::import_("json");
    nb::object path_type = nb::module_::import_("pathlib").attr("Path");
    m.attr("Path") = path_type;

    // Annotation objects Optional[Path] and Dict[str, Any], with str taken from PyUnicode_Type.
    nb::object optional_path = typing.attr("Optional")[path_type];
    nb::object dict_str_any = typing.attr("Dict")[nb::make_tuple(
        nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)), typing.attr("Any"))];

    rt::ClassBuilder cls(m, "ZenohConfig",
                         "Zenoh configuration: an optional configuration file plus extra keys.\n\n"
                         "Args:\n"
                         "    config_file: Path of a Zenoh configuration file (JSON or YAML)\n"
                         "    extra_config: Configuration keys that replace the file's "
                         "top-level entries");
    cls.field("config_file", optional_path, nb::none());
    // default_factory=dict gives each record its own empty dict; dataclasses refuses a plain dict
    // as a default because it is mutable.
    cls.field("extra_config", dict_str_any,
              dataclasses.attr("field")(nb::arg("default_factory") = nb::borrow(
                                            reinterpret_cast<PyObject *>(&PyDict_Type))));

    cls.def("to_zenoh_config", &to_zenoh_config,
            nb::sig("def to_zenoh_config(self) -> dict[str, Any]"), nb::arg("self"),
            "Build the Zenoh configuration dictionary.\n\n"
            "Returns:\n    The file's content with the extra keys laid over it\n\n"
            "Raises:\n    ImportError: A YAML file is given and PyYAML is not installed");
    cls.def_class(
        "from_file",
        [](nb::handle cls, nb::handle config_file, nb::kwargs kwargs) {
            // Every keyword argument becomes an extra key, so from_file(p, mode="client") overlays
            // {"mode": "client"}. config_file is stored as given and turned into a Path only when
            // it is read.
            return cls(nb::arg("config_file") = config_file, nb::arg("extra_config") = kwargs);
        },
        nb::sig("def from_file(cls, config_file: _ConfigFile, **kwargs: Any) -> Self"),
        nb::arg("cls"), nb::arg("config_file"), nb::arg("kwargs"),
        "Create a configuration from a file.\n\n"
        "Args:\n    config_file: Path of the Zenoh configuration file\n"
        "    **kwargs: Extra configuration keys\n\n"
        "Returns:\n    A ZenohConfig");
    cls.def_class(
        "default_peer",
        [](nb::handle cls) {
            nb::dict extra;
            extra["mode"] = "peer";
            extra["scouting"] = multicast_scouting(true);
            // Gives {"mode": "peer", "scouting": {"multicast": {"enabled": True}}} with no file.
            return cls(nb::arg("extra_config") = extra);
        },
        nb::sig("def default_peer(cls) -> Self"), nb::arg("cls"),
        "Default peer-mode configuration with multicast scouting.\n\nReturns:\n    A ZenohConfig");
    cls.def_class(
        "default_client",
        [](nb::handle cls, nb::handle router_endpoint) {
            nb::dict connect;
            nb::list endpoints;
            // With the default endpoint this gives {"mode": "client", "connect": {"endpoints":
            // ["tcp/localhost:7447"]}, "scouting": {"multicast": {"enabled": False}}}.
            endpoints.append(router_endpoint);
            connect["endpoints"] = endpoints;
            nb::dict extra;
            extra["mode"] = "client";
            extra["connect"] = connect;
            extra["scouting"] = multicast_scouting(false);
            return cls(nb::arg("extra_config") = extra);
        },
        nb::sig("def default_client(cls, router_endpoint: str = 'tcp/localhost:7447') -> Self"),
        nb::arg("cls"), nb::arg("router_endpoint") = kDefaultRouterEndpoint,
        "Default client-mode configuration connecting to a router.\n\n"
        "Args:\n    router_endpoint: Zenoh endpoint of the router\n\n"
        "Returns:\n    A ZenohConfig");

    m.attr("ZenohConfig") = cls.build_dataclass();
}

}  // namespace tessmir::core

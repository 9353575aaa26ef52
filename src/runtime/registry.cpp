/*
 * Serves the modules compiled into this extension to Python's import system. Each registrar
 * records a dotted name, whether it is a package, and its body in one shared table.
 * install_module_finder makes the top module a package and puts a finder object on sys.meta_path.
 * When a listed name is imported, find_spec gives a ModuleSpec whose loader is that finder; the
 * import system then makes a default module and calls exec_module, which runs the body on it.
 */
#include "runtime/registry.hpp"

#include <map>
#include <string>

#include "runtime/attrs.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {

struct Entry {
    bool is_package;
    ModuleBody body;
};

// A function-local static, so registrars in other translation units can add entries during static
// initialization whatever order those units initialize in.
std::map<std::string, Entry> &entries() {
    static std::map<std::string, Entry> table;
    return table;
}

const Entry *lookup(const std::string &name) {
    auto it = entries().find(name);
    return it == entries().end() ? nullptr : &it->second;
}

// Origin reported by the specs of the submodules: the extension file itself.
nb::handle extension_origin;

// Gives None for names that are not strings or not in the table, so the import system goes on to
// the next finder.
nb::object find_spec(nb::handle self, nb::handle fullname) {
    if (!nb::isinstance<nb::str>(fullname))
        return nb::none();
    const Entry *entry = lookup(nb::cast<std::string>(fullname));
    if (!entry)
        return nb::none();
    nb::object spec_type = import("importlib.machinery").attr("ModuleSpec");
    // The finder itself is the loader, so its create_module and exec_module run for this spec.
    return spec_type(fullname, self, nb::arg("origin") = extension_origin,
                     nb::arg("is_package") = entry->is_package);
}

void exec_module(nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    const Entry *entry = lookup(name);
    if (!entry)
        throw nb::import_error(("tessmir has no module named " + name).c_str());
    nb::module_ m = nb::borrow<nb::module_>(module);
    entry->body(m);
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body) {
    entries()[dotted_name] = Entry{is_package, body};
}

void install_module_finder(nb::module_ &top) {
    // Kept for the life of the process because it is stored in a static handle.
    extension_origin = keep_for_process(top.attr("__spec__").attr("origin"));

    // The extension is the package `tessmir`: its submodules come from the finder.
    top.attr("__path__") = nb::list();
    top.attr("__package__") = top.attr("__name__");
    top.attr("__spec__").attr("submodule_search_locations") = nb::list();

    ClassBuilder cls(top, "_ExtensionModuleFinder",
                     "Imports the modules that are compiled into the tessmir extension.");
    cls.def(
        "find_spec",
        [](nb::handle self, nb::handle fullname, nb::handle, nb::handle) {
            return find_spec(self, fullname);
        },
        nb::arg("self"), nb::arg("fullname"), nb::arg("path") = nb::none(),
        nb::arg("target") = nb::none());
    // None lets the import system create an ordinary module object.
    cls.def(
        "create_module", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("self"),
        nb::arg("spec"));
    cls.def(
        "exec_module", [](nb::handle, nb::handle module) { exec_module(module); }, nb::arg("self"),
        nb::arg("module"));
    cls.def(
        "is_package",
        [](nb::handle, nb::handle fullname) {
            const Entry *entry = lookup(nb::cast<std::string>(fullname));
            if (!entry)
                throw nb::import_error("not a tessmir module");
            return entry->is_package;
        },
        nb::arg("self"), nb::arg("fullname"));
    nb::object finder_type = cls.build();
    nb::object finder = finder_type();

    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    // When a finder of this class from `tessmir` is already on sys.meta_path, no second one is
    // added.
    for (nb::handle existing : meta_path)
        if (compare(nb::type_name(existing.type()), nb::str("_ExtensionModuleFinder"), Py_EQ) &&
            nb::cast<std::string>(existing.type().attr("__module__")) == "tessmir")
            return;
    meta_path.insert(0, finder);
}

nb::module_ import(const char *name) {
    static nb::handle import_module =
        keep_for_process(nb::module_::import_("importlib").attr("import_module"));
    return nb::borrow<nb::module_>(import_module(name));
}

// For example, ("tessmir.core", "session") gives the attribute `session` if the module has one,
// and otherwise imports "tessmir.core.session".
nb::object from_import(const char *module, const char *name) {
    nb::module_ m = import(module);
    if (nb::hasattr(m, name))
        return m.attr(name);
    std::string full = std::string(module) + "." + name;
    return import(full.c_str());
}

}  // namespace tessmir::rt

// Every module of the package lives in this one extension. Each module body
// registers itself here under its dotted name; a meta-path finder installed by
// the package front serves those names to the import system, so that
// `import tessmir.core.session` runs the body once, on a real module object
// with a proper __spec__, __package__ and (for packages) __path__.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::rt {

using ModuleBody = void (*)(nb::module_ &);

struct ModuleRegistrar {
    ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body);
};

// Puts the finder at the front of sys.meta_path and makes `top` a package.
void install_module_finder(nb::module_ &top);

// importlib.import_module(name)
nb::module_ import(const char *name);

// `from module import name`: the attribute, or else the submodule of that name.
nb::object from_import(const char *module, const char *name);

}  // namespace tessmir::rt

// Defines the body of the module `dotted_name`:
//   TESSMIR_MODULE(core_session, "tessmir.core.session", false) { ... m ... }
#define TESSMIR_MODULE(ident, dotted_name, is_package)                      \
    static void tessmir_module_body_##ident(::nanobind::module_ &);         \
    static ::tessmir::rt::ModuleRegistrar tessmir_module_registrar_##ident( \
        dotted_name, is_package, &tessmir_module_body_##ident);             \
    static void tessmir_module_body_##ident(::nanobind::module_ &m)

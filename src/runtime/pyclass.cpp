#include "runtime/pyclass.hpp"

#include "runtime/refs.hpp"

namespace tessmir::rt {

nb::object new_class(nb::handle module, const char *name, nb::handle bases, nb::dict ns) {
    if (!ns.contains("__module__"))
        ns["__module__"] = module.attr("__name__");
    if (!ns.contains("__qualname__"))
        ns["__qualname__"] = name;
    nb::object base_tuple = bases.is_valid() && !bases.is_none() ? nb::borrow(bases)
                                                                 : nb::object(nb::tuple());
    return nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type))(name, base_tuple, ns);
}

ClassBuilder::ClassBuilder(nb::handle module, const char *name, const char *doc)
    : module_(nb::borrow(module)), name_(name) {
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = name;
    if (doc)
        ns_["__doc__"] = doc;
    // nanobind names functions after their scope; a throwaway namespace with
    // the class's names gives them the right __qualname__ and __module__
    // without touching the module. nanobind keeps a borrowed pointer to the
    // scope in each function, so the namespace must live as long as they do.
    scope_ = nb::module_::import_("types").attr("SimpleNamespace")();
    keep(scope_);
    scope_.attr("__module__") = module.attr("__name__");
    scope_.attr("__qualname__") = name;
    scope_.attr("__name__") = name;
}

ClassBuilder &ClassBuilder::field(const char *name, nb::handle annotation, nb::handle dflt) {
    annotations_[name] = annotation;
    if (dflt.is_valid())
        ns_[name] = dflt;
    return *this;
}

nb::object ClassBuilder::wrap(const char *builtin, nb::object fn) {
    return nb::module_::import_("builtins").attr(builtin)(fn);
}

nb::object ClassBuilder::build(nb::handle bases) {
    if (nb::len(annotations_) > 0)
        ns_["__annotations__"] = annotations_;
    return new_class(module_, name_.c_str(), bases, ns_);
}

nb::object ClassBuilder::build_dataclass(nb::dict options) {
    nb::object cls = build();
    nb::object dataclass = nb::module_::import_("dataclasses").attr("dataclass");
    return dataclass(**options)(cls);
}

nb::object new_enum(nb::handle module, const char *name, nb::handle members, nb::handle mixin) {
    nb::object enum_type = nb::module_::import_("enum").attr("Enum");
    nb::dict kwargs;
    kwargs["module"] = module.attr("__name__");
    kwargs["qualname"] = name;
    if (mixin.is_valid() && !mixin.is_none())
        kwargs["type"] = mixin;
    return enum_type(name, members, **kwargs);
}

}  // namespace tessmir::rt

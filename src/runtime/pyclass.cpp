#include "runtime/pyclass.hpp"

#include "runtime/refs.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    keep_for_process(scope_);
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

namespace {

// The text between the parentheses of "def name(...) -> result", split at
// the commas that separate parameters (not those inside brackets or quotes).
std::optional<std::vector<std::string>> parameter_texts(std::string_view signature) {
    size_t open = signature.find('(');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> params;
    std::string current;
    int depth = 0;
    char quote = 0;
    for (size_t i = open + 1; i < signature.size(); ++i) {
        char c = signature[i];
        if (quote) {
            current += c;
            if (c == '\\' && i + 1 < signature.size())
                current += signature[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}' || (c == ')' && depth > 0)) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            size_t first = current.find_first_not_of(' ');
            if (first != std::string::npos)
                params.push_back(current.substr(first));
            current.clear();
            if (c == ')')
                return params;
            continue;
        }
        current += c;
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    return first == std::string_view::npos ? std::string()
                                           : std::string(text.substr(first, last - first + 1));
}

// A default as nanobind writes it: "\N", the N-th object of its defaults
// tuple, or the literal text of a custom signature.
nb::object default_value(const std::string &text, nb::handle defaults) {
    if (text.size() > 1 && text[0] == '\\')
        return nb::borrow(defaults[std::stoul(text.substr(1))]);
    static nb::handle literal_eval = keep_for_process(nb::module_::import_("ast").attr("literal_eval"));
    return literal_eval(text);
}

// inspect.Signature of one nanobind function, or None when it has overloads.
nb::object inspect_signature(nb::handle function) {
    static nb::handle inspect = keep_for_process(nb::module_::import_("inspect"));
    nb::tuple overloads = nb::borrow<nb::tuple>(function.attr("__nb_signature__"));
    if (nb::len(overloads) != 1)
        return nb::none();
    nb::handle text = overloads[0][0];
    nb::handle defaults = overloads[0][2];
    auto params = parameter_texts(nb::cast<std::string_view>(text));
    if (!params)
        return nb::none();

    // Kinds as inspect numbers them; a "/" marker turns the parameters before
    // it positional-only, a "*" or "*args" makes those after it keyword-only.
    enum Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
    struct Param {
        std::string name;
        Kind kind;
        std::string default_text;
    };
    std::vector<Param> parsed;
    Kind kind = positional_or_keyword;
    for (const std::string &param : *params) {
        if (param == "/") {
            for (Param &earlier : parsed)
                earlier.kind = positional_only;
        } else if (param == "*") {
            kind = keyword_only;
        } else if (param.rfind("**", 0) == 0) {
            parsed.push_back({trimmed(param.substr(2)), var_keyword, {}});
        } else if (param[0] == '*') {
            parsed.push_back({trimmed(param.substr(1)), var_positional, {}});
            kind = keyword_only;
        } else {
            size_t equals = param.find(" = ");
            size_t name_end = std::min(param.find(':'), equals);
            parsed.push_back({trimmed(param.substr(0, name_end)), kind,
                              equals == std::string::npos ? std::string()
                                                          : trimmed(param.substr(equals + 3))});
        }
    }

    nb::object parameter = inspect.attr("Parameter");
    nb::list built;
    for (const Param &param : parsed) {
        if (param.default_text.empty())
            built.append(parameter(param.name, static_cast<int>(param.kind)));
        else
            built.append(parameter(param.name, static_cast<int>(param.kind),
                                   nb::arg("default") = default_value(param.default_text, defaults)));
    }
    return inspect.attr("Signature")(built);
}

}  // namespace

void expose_function_signatures() {
    nb::object probe = nb::cpp_function([] {});
    nb::object getter = nb::cpp_function(
        [](nb::handle function) -> nb::object {
            // inspect falls back to its generic answer on None; an error
            // here would break help() instead.
            try {
                return inspect_signature(function);
            } catch (const std::exception &) {
                return nb::none();
            }
        },
        nb::arg("function"));
    nb::object property = nb::module_::import_("builtins").attr("property")(getter);
    PyTypeObject *type = Py_TYPE(probe.ptr());
    nb::object type_dict = checked(PyType_GetDict(type));
    if (PyDict_SetItemString(type_dict.ptr(), "__signature__", property.ptr()) < 0)
        throw nb::python_error();
    PyType_Modified(type);
}

}  // namespace tessmir::rt

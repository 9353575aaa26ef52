#include "runtime/pyclass.hpp"

#include "runtime/refs.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessmir::rt {

nb::object new_class(nb::handle module, const char *name, nb::handle bases, nb::dict ns) {
    if (!ns.contains("__module__"))
        ns["__module__"] = module.attr("__name__");
    if (!ns.contains("__qualname__"))
        ns["__qualname__"] = name;
    nb::object base_tuple =
        bases.is_valid() && !bases.is_none() ? nb::borrow(bases) : nb::object(nb::tuple());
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

// The name in one parameter's text ("name: annotation = default", "*args",
// "**kwargs: annotation").
std::string parameter_name(std::string_view param) {
    size_t begin = param.find_first_not_of('*');
    size_t end = std::min({param.find(':'), param.find('='), param.size()});
    return trimmed(param.substr(begin, end - begin));
}

std::string default_text(std::string_view param) {
    size_t equals = param.find(" = ");
    return equals == std::string_view::npos ? std::string() : trimmed(param.substr(equals + 3));
}

// A signature text's parameters in the form DeclaredParameters writes them.
std::vector<std::string> parameter_tokens(const std::vector<std::string> &params) {
    std::vector<std::string> tokens;
    for (const std::string &param : params) {
        if (param == "/" || param == "*") {
            tokens.push_back(param);
            continue;
        }
        std::string stars = param.substr(0, param.find_first_not_of('*'));
        tokens.push_back(stars + parameter_name(param) + (default_text(param).empty() ? "" : "="));
    }
    return tokens;
}

std::string joined(const std::vector<std::string> &tokens) {
    std::string text;
    for (const std::string &token : tokens)
        text += (text.empty() ? "" : ", ") + token;
    return "(" + text + ")";
}

bool is_dotted_name(std::string_view text) {
    if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
}

// A default written in a signature text: a literal, or a name (UNSET) looked
// up in the function's module when the signature is asked for.
nb::object evaluated_default(const std::string &text, nb::handle function) {
    if (is_dotted_name(text) && text != "None" && text != "True" && text != "False") {
        static nb::handle modules = keep_for_process(nb::module_::import_("sys").attr("modules"));
        nb::object value = modules[function.attr("__module__")];
        for (size_t begin = 0; begin <= text.size();) {
            size_t end = std::min(text.find('.', begin), text.size());
            value = value.attr(nb::str(text.data() + begin, end - begin));
            begin = end + 1;
        }
        return value;
    }
    static nb::handle literal_eval =
        keep_for_process(nb::module_::import_("ast").attr("literal_eval"));
    return literal_eval(text);
}

// inspect.Signature of the definition `text` ("def name(...)"): a default
// is the object the function was declared with, while there are such, else
// the object the text names (a forwarder's text shows the parameters of the
// operation it hands its arguments to). None when the text does not parse.
nb::object inspect_signature(std::string_view text, nb::handle defaults, nb::handle function) {
    static nb::handle inspect = keep_for_process(nb::module_::import_("inspect"));
    auto params = parameter_texts(text);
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
            parsed.push_back({parameter_name(param), var_keyword, {}});
        } else if (param[0] == '*') {
            parsed.push_back({parameter_name(param), var_positional, {}});
            kind = keyword_only;
        } else {
            parsed.push_back({parameter_name(param), kind, default_text(param)});
        }
    }

    nb::object parameter = inspect.attr("Parameter");
    size_t declared = defaults.is_valid() ? nb::len(defaults) : 0;
    nb::list built;
    size_t defaults_seen = 0;
    for (const Param &param : parsed) {
        if (param.default_text.empty()) {
            built.append(parameter(param.name, static_cast<int>(param.kind)));
            continue;
        }
        nb::object value = defaults_seen < declared
                               ? nb::borrow(defaults[defaults_seen])
                               : evaluated_default(param.default_text, function);
        ++defaults_seen;
        built.append(
            parameter(param.name, static_cast<int>(param.kind), nb::arg("default") = value));
    }
    return inspect.attr("Signature")(built);
}

// The definition a function without an nb::sig shows: its nb::arg names,
// with a placeholder for each default, which the declared object stands in
// for. None without a name for every parameter.
std::optional<std::string> declared_text(const std::string &name,
                                         const DeclaredParameters &declared) {
    std::string text;
    size_t named = 0;
    for (const std::string &token : declared.tokens) {
        named += token != "*";
        text += text.empty() ? "" : ", ";
        text += token.ends_with('=') ? token.substr(0, token.size() - 1) + " = ..." : token;
    }
    if (named != declared.arity)
        return std::nullopt;
    return "def " + name + "(" + text + ")";
}

// What the library's functions and method descriptors share: the function
// (nanobind's, or the library's) whose name and documentation they show.
template <typename Object>
PyObject *shown_function(PyObject *self) {
    return reinterpret_cast<Object *>(self)->function;
}

template <typename Object>
PyObject *forwarded(PyObject *self, void *name) {
    return PyObject_GetAttrString(shown_function<Object>(self), static_cast<const char *>(name));
}

// The type's own __module__ ("tessmir") would answer for an instance: the
// function's is the module it was defined in. Any other attribute is the
// object's own, and an error names its type.
template <typename Object>
PyObject *getattro(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return PyObject_GetAttr(shown_function<Object>(self), name);
    return PyObject_GenericGetAttr(self, name);
}

// Pickled and copied by reference, as Python's own functions are: pickle
// finds the object again under its module and qualified name.
template <typename Object>
PyObject *reduce(PyObject *self, PyObject *) {
    return PyObject_GetAttrString(shown_function<Object>(self), "__qualname__");
}

template <typename Object>
PyObject *repr(PyObject *self, const char *kind) {
    PyObject *qualname = PyObject_GetAttrString(shown_function<Object>(self), "__qualname__");
    if (!qualname)
        return nullptr;
    PyObject *text = PyUnicode_FromFormat("<%s %R>", kind, qualname);
    Py_DECREF(qualname);
    return text;
}

// The library's function type: its own vectorcall entry hands every call on
// to nanobind's function unchanged.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;  // function_vectorcall
    PyObject *function;                       // nanobind's
    vectorcallfunc target;                    // its entry, or null when it has none
    PyObject *text;      // the definition inspect reads, or null: its generic answer
    PyObject *defaults;  // the declared default objects (a tuple), or null
};

FunctionObject *as_function_object(PyObject *self) {
    return reinterpret_cast<FunctionObject *>(self);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    FunctionObject *function = as_function_object(self);
    if (function->target)
        return function->target(function->function, args, nargsf, kwnames);
    return PyObject_Vectorcall(function->function, args, nargsf, kwnames);
}

// Read from a class or an instance, a function gives itself: it binds
// nothing, as nanobind's functions and Python's builtins do. Having __get__
// makes it a routine to inspect, which pydoc lists with its signature and
// documentation rather than as data.
PyObject *function_get(PyObject *self, PyObject *, PyObject *) { return Py_NewRef(self); }

PyObject *function_signature(PyObject *self, void *) {
    FunctionObject *function = as_function_object(self);
    if (!function->text)
        Py_RETURN_NONE;
    // inspect falls back to its generic answer on None; an error here would
    // break help() instead.
    try {
        return inspect_signature(nb::cast<std::string_view>(nb::handle(function->text)),
                                 nb::handle(function->defaults), self)
            .release()
            .ptr();
    } catch (const std::exception &) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
}

PyObject *function_repr(PyObject *self) { return repr<FunctionObject>(self, "function"); }

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function_object(self)->function);
    Py_VISIT(as_function_object(self)->defaults);
    return 0;
}

// Only the defaults go: a call never finds the function gone, and inspect
// then names the defaults from the text.
int function_clear(PyObject *self) {
    Py_CLEAR(as_function_object(self)->defaults);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject *function = as_function_object(self);
    Py_CLEAR(function->function);
    Py_CLEAR(function->text);
    Py_CLEAR(function->defaults);
    type->tp_free(self);
    Py_DECREF(type);
}

char name_attribute[] = "__name__", qualname_attribute[] = "__qualname__",
     doc_attribute[] = "__doc__", signature_attribute[] = "__signature__";

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __doc__ is a data descriptor rather than the type's own documentation:
// pydoc reads it through object.__getattribute__.
PyGetSetDef function_getset[] = {
    {"__name__", forwarded<FunctionObject>, nullptr, nullptr, name_attribute},
    {"__qualname__", forwarded<FunctionObject>, nullptr, nullptr, qualname_attribute},
    {"__doc__", forwarded<FunctionObject>, nullptr, nullptr, doc_attribute},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", reduce<FunctionObject>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_getattro, reinterpret_cast<void *>(getattro<FunctionObject>)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {0, nullptr},
};

PyType_Spec function_type_recipe = {
    .name = "tessmir.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

PyTypeObject *function_type() {
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(
        keep_for_process(checked(PyType_FromSpec(&function_type_recipe))).ptr());
    return type;
}

// The method descriptor as_method makes: binding gives a standard bound
// method (equal to every other binding of the same function to the same
// object, as the atexit and callback registries expect), and the type is
// flagged as a method descriptor, so that `obj.name(...)` calls the function
// with `obj` in front without making the bound method at all.
struct MethodObject {
    PyObject_HEAD PyObject *function;  // the method's __func__
    vectorcallfunc vectorcall;         // the method's own entry, method_vectorcall
    // What a call goes to: nanobind's function behind one of the library's,
    // else the function itself; `function` keeps it alive.
    PyObject *target;
    vectorcallfunc target_vectorcall;  // its entry, or null when it has none
};

MethodObject *as_method_object(PyObject *self) { return reinterpret_cast<MethodObject *>(self); }

PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    MethodObject *method = as_method_object(self);
    if (method->target_vectorcall)
        return method->target_vectorcall(method->target, args, nargsf, kwnames);
    return PyObject_Vectorcall(method->target, args, nargsf, kwnames);
}

PyObject *method_get(PyObject *self, PyObject *instance, PyObject *) {
    if (instance == nullptr || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *method_repr(PyObject *self) { return repr<MethodObject>(self, "method"); }

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_method_object(self)->function);
    return 0;
}

// No tp_clear: the function stays set for the method's whole life (a call
// never finds it gone); the collector breaks a cycle through it elsewhere.
void method_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_method_object(self)->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY,
     nullptr},
    {"__func__", Py_T_OBJECT_EX, offsetof(MethodObject, function), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__name__", forwarded<MethodObject>, nullptr, nullptr, name_attribute},
    {"__qualname__", forwarded<MethodObject>, nullptr, nullptr, qualname_attribute},
    {"__doc__", forwarded<MethodObject>, nullptr, nullptr, doc_attribute},
    {"__signature__", forwarded<MethodObject>, nullptr, nullptr, signature_attribute},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", reduce<MethodObject>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {Py_tp_methods, method_methods},
    {Py_tp_getattro, reinterpret_cast<void *>(getattro<MethodObject>)},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_get)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
    {0, nullptr},
};

PyType_Spec method_type_recipe = {
    .name = "tessmir.method_descriptor",
    .basicsize = sizeof(MethodObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = method_slots,
};

PyTypeObject *method_type() {
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(
        keep_for_process(checked(PyType_FromSpec(&method_type_recipe))).ptr());
    return type;
}

}  // namespace

nb::object own_function(nb::handle function, const DeclaredParameters &declared) {
    nb::object text;
    if (declared.signature)
        text = nb::str(declared.signature);
    else if (auto written =
                 declared_text(nb::cast<std::string>(function.attr("__name__")), declared))
        text = nb::str(written->c_str());
    // A forwarder's text names the parameters of another operation, whose
    // defaults are not the forwarder's.
    nb::object defaults;
    if (!(declared.signature && declared.takes_anything))
        defaults = nb::tuple(declared.defaults);

    FunctionObject *own = PyObject_GC_New(FunctionObject, function_type());
    if (!own)
        throw nb::python_error();
    own->vectorcall = function_vectorcall;
    own->function = nb::borrow(function).release().ptr();
    own->target = PyVectorcall_Function(function.ptr());
    own->text = text.release().ptr();
    own->defaults = defaults.release().ptr();
    PyObject_GC_Track(own);
    return nb::steal(reinterpret_cast<PyObject *>(own));
}

nb::object as_method(nb::handle callable) {
    MethodObject *method = PyObject_GC_New(MethodObject, method_type());
    if (!method)
        throw nb::python_error();
    method->function = nb::borrow(callable).release().ptr();
    method->vectorcall = method_vectorcall;
    // A call skips the library function's own entry, which would only hand
    // it on.
    method->target = Py_IS_TYPE(callable.ptr(), function_type())
                         ? as_function_object(callable.ptr())->function
                         : callable.ptr();
    method->target_vectorcall = PyVectorcall_Function(method->target);
    PyObject_GC_Track(method);
    return nb::steal(reinterpret_cast<PyObject *>(method));
}

void check_signature(const char *name, const std::string &qualname,
                     const DeclaredParameters &declared) {
    if (!declared.signature)
        return;
    std::string_view text = declared.signature;
    std::string head = std::string("def ") + name + "(";
    auto params = parameter_texts(text);
    if (text.substr(0, head.size()) != head || !params)
        throw std::logic_error(qualname + ": the nb::sig text \"" + std::string(text) +
                               "\" does not read \"" + head + "...)\"");
    if (declared.takes_anything)
        return;
    std::vector<std::string> written = parameter_tokens(*params);
    if (written != declared.tokens)
        throw std::logic_error(qualname + ": the nb::sig text declares " + joined(written) +
                               ", the function takes " + joined(declared.tokens));
}

}  // namespace tessmir::rt

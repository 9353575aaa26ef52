// Building plain Python classes, data classes and enumerations whose methods
// are C++ functions. The classes are real `type` instances (not nanobind
// types), so they behave exactly like classes written in Python: instances
// carry a __dict__, pickling, copying and dataclass machinery work unchanged.
#pragma once

#include "runtime/log.hpp"
#include "runtime/nb.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessmir::rt {

// The call signature R(A...) of a function, function pointer or lambda.
template <typename T>
struct signature_of : signature_of<decltype(&T::operator())> {};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> {
    using type = R(A...);
};
template <typename R, typename... A>
struct signature_of<R (*)(A...) noexcept> {
    using type = R(A...);
};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const> {
    using type = R(A...);
};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const noexcept> {
    using type = R(A...);
};

template <typename F, typename R, typename... A>
auto with_operation_impl(const Operation *op, F f, R (*)(A...)) {
    return [op, f](A... args) -> R {
        OperationScope scope(op);
        return f(std::forward<A>(args)...);
    };
}

// `f` with the same signature, marking `op` as the running operation while
// it runs (log records name it).
template <typename F>
auto with_operation(const Operation *op, F &&f) {
    using Signature = typename signature_of<std::decay_t<F>>::type;
    return with_operation_impl(op, std::decay_t<F>(std::forward<F>(f)),
                               static_cast<std::add_pointer_t<Signature>>(nullptr));
}

// Wraps any callable so that, stored in a class, it binds like a function
// (the instance is passed as the first argument). The wrapper is a method
// descriptor: help() and inspect list it as a method, and a call through an
// instance goes straight to the callable without a bound object in between.
nb::object as_method(nb::handle callable);

// What a function's nb::arg list and parameter types declare, in the form a
// signature text writes it ("name", "name=" with a default, "*" before
// keyword-only parameters, "*args", "**kwargs"), to be checked against the
// text of its nb::sig: the text is what help(), inspect and stub checkers
// read, the declaration is what calls go by.
struct DeclaredParameters {
    const char *signature = nullptr;  // the nb::sig text, if any
    std::vector<std::string> tokens;
    nb::list defaults;  // the default objects, in parameter order
    // (self, *args, **kwargs): the function takes whatever its text declares.
    bool takes_anything = false;
    size_t arity = 0;  // the C++ function's parameters
};

template <typename T>
struct parameter_annotation {
    static constexpr bool is_arg = false, has_default = false;
};
template <uint32_t Flags, bool Locked>
struct parameter_annotation<nb::arg_t<Flags, Locked>> {
    static constexpr bool is_arg = true, has_default = false;
};
template <uint32_t Flags, bool Locked>
struct parameter_annotation<nb::arg_v_t<Flags, Locked>> {
    static constexpr bool is_arg = true, has_default = true;
};

enum class ParameterKind : char { plain, var_positional, var_keyword };

template <typename R, typename... A>
constexpr std::array<ParameterKind, sizeof...(A)> parameter_kinds(R (*)(A...)) {
    return {(std::is_same_v<std::decay_t<A>, nb::args>     ? ParameterKind::var_positional
             : std::is_same_v<std::decay_t<A>, nb::kwargs> ? ParameterKind::var_keyword
                                                           : ParameterKind::plain)...};
}

template <typename F, typename... Extra>
DeclaredParameters declared_parameters(const Extra &...extra) {
    using Signature = typename signature_of<std::decay_t<F>>::type;
    constexpr auto kinds = parameter_kinds(static_cast<std::add_pointer_t<Signature>>(nullptr));
    DeclaredParameters declared;
    size_t index = 0;
    auto declare = [&](const auto &annotation) {
        using T = std::decay_t<decltype(annotation)>;
        if constexpr (parameter_annotation<T>::is_arg) {
            ParameterKind kind = index < kinds.size() ? kinds[index] : ParameterKind::plain;
            ++index;
            std::string token = kind == ParameterKind::var_positional ? "*"
                                : kind == ParameterKind::var_keyword  ? "**"
                                                                      : "";
            token += annotation.name_;
            if constexpr (parameter_annotation<T>::has_default) {
                token += '=';
                declared.defaults.append(annotation.value);
            }
            declared.tokens.push_back(std::move(token));
        } else if constexpr (std::is_same_v<T, nb::kw_only>) {
            declared.tokens.push_back("*");
        } else if constexpr (std::is_same_v<T, nb::sig>) {
            declared.signature = annotation.value;
        }
    };
    (declare(extra), ...);
    constexpr size_t n = kinds.size();
    declared.arity = n;
    declared.takes_anything = n >= 2 && n <= 3 && kinds[n - 2] == ParameterKind::var_positional &&
                              kinds[n - 1] == ParameterKind::var_keyword &&
                              (n == 2 || kinds[0] == ParameterKind::plain);
    return declared;
}

// Throws when the nb::sig text names other parameters (or defaults) than the
// declaration; `qualname` names the function in the message.
void check_signature(const char *name, const std::string &qualname,
                     const DeclaredParameters &declared);

// The object Python sees for `function` (one of nanobind's): an instance of
// the library's own function type, a routine to inspect and help() with the
// parameters `declared` names (and the default objects it was declared
// with), that gives itself back when read from a class or an instance, as
// nanobind's functions do, and whose call goes straight to `function`.
// nanobind's type has no __get__ and no parameters that inspect reads, and
// is not the library's to add them to.
nb::object own_function(nb::handle function, const DeclaredParameters &declared);

// A function named `name` in `scope` (a module, or a namespace standing in
// for a class), of the library's own function type. With an nb::sig, the
// text must declare the parameters the function takes.
template <typename F, typename... Extra>
nb::object make_function(nb::handle scope, const char *name, const std::string &qualname, F &&f,
                         const Extra &...extra) {
    DeclaredParameters declared = declared_parameters<F>(extra...);
    check_signature(name, qualname, declared);
    // nanobind takes the name from the nb::sig text when there is one.
    nb::object fn =
        nb::cpp_function(std::forward<F>(f), nb::scope(scope), nb::name(name), extra...);
    return own_function(fn, declared);
}

// What nanobind's module_::def does, with the library's own function type.
template <typename F, typename... Extra>
void def(nb::module_ &m, const char *name, F &&f, const Extra &...extra) {
    std::string qualname = nb::cast<std::string>(m.attr("__name__")) + "." + name;
    m.attr(name) = make_function(m, name, qualname, std::forward<F>(f), extra...);
}

// type(name, bases, ns) with __module__ and __qualname__ filled in.
nb::object new_class(nb::handle module, const char *name, nb::handle bases, nb::dict ns);

class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char *name, const char *doc = nullptr);

    // Instance method: `f` takes the instance as its first parameter, and
    // `extra` names every parameter, the instance included (nb::arg("self")).
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = as_method(function(name, std::forward<F>(f), extra...));
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("staticmethod", function(name, std::forward<F>(f), extra...));
        return *this;
    }

    // Class method: `f` takes the class as its first parameter (nb::arg("cls")).
    template <typename F, typename... Extra>
    ClassBuilder &def_class(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = wrap("classmethod", function(name, std::forward<F>(f), extra...));
        return *this;
    }

    ClassBuilder &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }

    // Declares a data class field (annotation, and a default unless `dflt` is null).
    ClassBuilder &field(const char *name, nb::handle annotation, nb::handle dflt = nb::handle());

    nb::dict &ns() { return ns_; }

    nb::object build(nb::handle bases = nb::handle());
    // Builds the class, then applies dataclasses.dataclass(**options) to it.
    nb::object build_dataclass(nb::dict options = nb::dict());

    // A free function carrying this class's qualified name. With an nb::sig,
    // the text must declare the parameters the function takes.
    template <typename F, typename... Extra>
    nb::object function(const char *name, F &&f, const Extra &...extra) {
        std::string qualname = name_ + "." + name;
        const Operation *op = new_operation(name, qualname);
        return make_function(scope_, name, qualname, with_operation(op, std::forward<F>(f)),
                             extra...);
    }

private:
    static nb::object wrap(const char *builtin, nb::object fn);

    nb::object module_;
    std::string name_;
    nb::dict ns_;
    nb::dict annotations_;
    nb::object scope_;  // stands in for the class while its functions are made
};

// enum.Enum(name, members, module=..., qualname=..., type=mixin)
nb::object new_enum(nb::handle module, const char *name, nb::handle members,
                    nb::handle mixin = nb::handle());

}  // namespace tessmir::rt

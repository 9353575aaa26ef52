// Building plain Python classes, data classes and enumerations whose methods
// are C++ functions. The classes are real `type` instances (not nanobind
// types), so they behave exactly like classes written in Python: instances
// carry a __dict__, pickling, copying and dataclass machinery work unchanged.
#pragma once

#include "runtime/log.hpp"
#include "runtime/nb.hpp"
// Users of the builder take the reference helpers (keep, truthy, checked)
// from here too.
#include "runtime/refs.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace tessmir::rt {

// The call signature R(A...) of a function, function pointer or lambda.
template <typename T>
struct signature_of : signature_of<decltype(&T::operator())> {};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> { using type = R(A...); };
template <typename R, typename... A>
struct signature_of<R (*)(A...) noexcept> { using type = R(A...); };
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const> { using type = R(A...); };
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const noexcept> { using type = R(A...); };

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
// (the instance is passed as the first argument).
inline nb::object as_method(nb::handle callable) {
    PyObject *m = PyInstanceMethod_New(callable.ptr());
    if (!m)
        throw nb::python_error();
    return nb::steal(m);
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

    // A free function carrying this class's qualified name.
    template <typename F, typename... Extra>
    nb::object function(const char *name, F &&f, const Extra &...extra) {
        const Operation *op = new_operation(name, name_ + "." + name);
        return nb::cpp_function(with_operation(op, std::forward<F>(f)), nb::scope(scope_),
                                nb::name(name), extra...);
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

// Makes inspect.signature() (and so help() and stub checkers) see the real
// parameters of the extension's functions: nanobind describes them only in
// __nb_signature__, which inspect does not read. Adds a computed __signature__
// to the type of nanobind's function objects; calls never go through it.
void expose_function_signatures();

}  // namespace tessmir::rt

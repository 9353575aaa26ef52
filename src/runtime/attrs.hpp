// Attribute access and small Python operations for hot paths: attribute
// names interned once, and thin wrappers over the C API that raise
// nb::python_error on failure.
#pragma once

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

#include <initializer_list>
#include <vector>

namespace tessmir::rt {

// An interned attribute name, made once and kept for the process.
inline nb::handle intern(const char *name) {
    return keep_for_process(checked(PyUnicode_InternFromString(name)));
}

// getattr(obj, name)
inline nb::object get(nb::handle obj, nb::handle name) {
    return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// setattr(obj, name, value)
inline void set(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// getattr(obj, name), or an empty object when there is no such attribute;
// errors other than AttributeError raise.
inline nb::object find(nb::handle obj, nb::handle name) {
    PyObject *r = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r) < 0)
        throw nb::python_error();
    return nb::steal(r);
}

// hasattr(obj, name); errors other than AttributeError raise.
inline bool has(nb::handle obj, nb::handle name) {
    PyObject *r = nullptr;
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r);
    if (found < 0)
        throw nb::python_error();
    Py_XDECREF(r);
    return found == 1;
}

// callable()
inline nb::object call(nb::handle callable) { return checked(PyObject_CallNoArgs(callable.ptr())); }

// a <op> b with the interpreter's comparison rules (Py_LT, Py_EQ, ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Whether `obj` is a str equal to the ASCII text `text`.
inline bool is_text(nb::handle obj, const char *text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// The int 1, for counting without making it each time.
inline PyObject *one() {
    static PyObject *value = PyLong_FromLong(1);  // immortal small int
    return value;
}

// obj.<name> += 1; returns the new value.
inline nb::object increment(nb::handle obj, nb::handle name) {
    nb::object count = get(obj, name);
    nb::object value = checked(PyNumber_Add(count.ptr(), one()));
    set(obj, name, value);
    return value;
}

// obj.<name>(args...) without a bound method object.
template <typename... Args>
inline nb::object call_method(nb::handle obj, nb::handle name, Args... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(
        name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Attributes and methods of objects of native classes whose instances carry
// no attributes of their own, such as Zenoh's samples, payloads, queries and
// publishers: getattr on such an object finds what its class defines, so
// that is taken from the class once and used directly for as long as the
// class keeps the version it had then (any change to a class or its bases
// gives it a new version tag). Objects of other classes (stand-ins in tests)
// go through getattr on every call.
class FixedAttribute {
public:
    void name(nb::handle name) { name_ = name; }

protected:
    // The class's attribute for an object of `type`, or null when getattr
    // must be asked.
    PyObject *found(PyTypeObject *type, bool (*usable)(PyObject *)) {
        if (type == type_ && tag_ != 0 && type->tp_version_tag == tag_)
            return attribute_;
        return bind(type, usable);
    }

    nb::handle name_;

private:
    PyObject *bind(PyTypeObject *type, bool (*usable)(PyObject *)) {
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
            PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
            !PyUnstable_Type_AssignVersionTag(type))
            return nullptr;
        const unsigned int tag = type->tp_version_tag;
        PyObject *attribute = _PyType_Lookup(type, name_.ptr());  // borrowed
        if (!attribute || !usable(attribute) || type->tp_version_tag != tag)
            return nullptr;
        // Kept for the process: what was kept before stays referenced too,
        // since a call on another thread may still be using it.
        attribute_ = keep_for_process(nb::borrow(attribute)).ptr();
        type_ = reinterpret_cast<PyTypeObject *>(
            keep_for_process(nb::borrow(reinterpret_cast<PyObject *>(type))).ptr());
        tag_ = tag;
        return attribute_;
    }

    PyTypeObject *type_ = nullptr;
    PyObject *attribute_ = nullptr;
    unsigned int tag_ = 0;
};

// obj.<name>
class NativeAttribute : public FixedAttribute {
public:
    nb::object operator()(nb::handle obj) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        PyObject *attribute = found(type, [](PyObject *) -> bool { return true; });
        if (!attribute)
            return rt::get(obj, name_);
        descrgetfunc get = Py_TYPE(attribute)->tp_descr_get;
        if (!get)
            return nb::borrow(attribute);
        return checked(get(attribute, obj.ptr(), reinterpret_cast<PyObject *>(type)));
    }
};

// obj.<name>(args...)
class NativeMethod : public FixedAttribute {
public:
    // The call's result, or null with the error set.
    PyObject *call(PyObject *const *args, size_t nargs) {
        PyObject *method = found(Py_TYPE(args[0]), [](PyObject *attribute) -> bool {
            return Py_IS_TYPE(attribute, &PyMethodDescr_Type);
        });
        if (method)
            return PyObject_Vectorcall(method, args, nargs, nullptr);
        return PyObject_VectorcallMethod(name_.ptr(), args, nargs, nullptr);
    }

    template <typename... Args>
    nb::object operator()(nb::handle obj, Args... args) {
        PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
        return checked(call(argv, 1 + sizeof...(Args)));
    }
};

// ---- fields of the library's own objects, on hot paths ---------------------
//
// The communication objects keep their state in visible instance fields
// (callers read them and may reassign them), which the handlers read and
// write on every message. For an instance of one of the library's own
// classes, as long as the class (and every base) defines no attribute of a
// field's name and keeps the plain attribute protocol, getattr and setattr
// of that field are exactly a read and a write of the instance dictionary;
// FieldLayout checks that once per version of the class (any change to a
// class gives it a new version tag), and Fields then uses the dictionary.
// A user's subclass is checked the same way, so that a write into its fields
// runs no code of its own either: what was found is remembered for the
// subclasses met last, and a subclass met again after being forgotten is
// checked afresh, so what a class gets never depends on how many others a
// program defines. Anything else (a class that defines such an attribute or
// its own attribute protocol, a reassigned __class__) goes through getattr
// and setattr.

class FieldLayout {
public:
    // The interned names of the fields that Fields reads and writes.
    void names(std::initializer_list<nb::handle> fields) { names_.assign(fields); }

    // A class whose instances may be read directly (the library's own).
    void add_class(nb::handle cls) {
        classes_.push_back(Known{reinterpret_cast<PyTypeObject *>(cls.ptr()), 0, false});
    }

    // The instance dictionary of `self` (a new reference) when its fields
    // may be read and written there; else null.
    PyObject *direct_dict(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        Known *known = find(classes_, type);
        if (!known || !known->current())
            known = look_up(type, known);
        if (!known || !known->direct)
            return nullptr;
        PyObject *dict = PyObject_GenericGetDict(self, nullptr);
        if (!dict || !PyDict_Check(dict)) {
            PyErr_Clear();
            Py_XDECREF(dict);
            return nullptr;
        }
        return dict;
    }

private:
    // A class and what was found for it. The class is compared by address
    // only and dereferenced only once an instance shows it is alive; a new
    // class at the address of a dead one has another version tag, and is
    // checked afresh.
    struct Known {
        PyTypeObject *type;
        unsigned int tag;  // the version of the class that `direct` was found for
        bool direct;

        // Whether `direct` was found for the class as it is now.
        bool current() const { return tag != 0 && type->tp_version_tag == tag; }
    };

    // How many subclasses of the library's classes are remembered at once.
    static constexpr std::size_t kSubclasses = 16;

    static Known *find(std::vector<Known> &known, PyTypeObject *type) {
        for (Known &k : known)
            if (k.type == type)
                return &k;
        return nullptr;
    }

    // What is known of `type` (`known` when it is one of the library's own
    // classes), checked afresh where it is not current; null for a class
    // that is none of the library's nor a subclass of one. Off the hot path,
    // which finds one of the library's own classes current.
    [[gnu::noinline]] Known *look_up(PyTypeObject *type, Known *known) {
        if (!known)
            known = find(subclasses_, type);
        if (!known)
            known = remember_subclass(type);
        if (known && !known->current())
            check(*known);
        return known;
    }

    // A subclass of one of the library's classes, remembered in place of
    // the one remembered longest once all places are taken; null for any
    // other class.
    Known *remember_subclass(PyTypeObject *type) {
        for (const Known &base : classes_) {
            if (!PyType_IsSubtype(type, base.type))
                continue;
            const Known fresh{type, 0, false};
            if (subclasses_.size() < kSubclasses) {
                subclasses_.push_back(fresh);
                return &subclasses_.back();
            }
            Known &forgotten = subclasses_[next_forgotten_];
            next_forgotten_ = (next_forgotten_ + 1) % kSubclasses;
            forgotten = fresh;
            return &forgotten;
        }
        return nullptr;
    }

    void check(Known &known) {
        PyTypeObject *type = known.type;
        known.direct = false;
        known.tag = 0;
        if (!PyUnstable_Type_AssignVersionTag(type))
            return;  // no version to go by: every access goes through getattr
        known.tag = type->tp_version_tag;
        if (type->tp_getattro != PyObject_GenericGetAttr ||
            type->tp_setattro != PyObject_GenericSetAttr)
            return;
        for (nb::handle name : names_)
            if (_PyType_Lookup(type, name.ptr()))
                return;
        // the lookups may have changed the class's version: then check again later
        known.direct = type->tp_version_tag == known.tag;
    }

    std::vector<nb::handle> names_;
    std::vector<Known> classes_, subclasses_;
    std::size_t next_forgotten_ = 0;
};

// The fields of one object for the span of a hot path: in its dictionary
// when the layout allows, else through getattr and setattr. Python code that
// runs meanwhile (a codec, a callback, a lock that waited, a destructor) may
// change the object or its class: take a new Fields after it.
class Fields {
public:
    Fields(FieldLayout &layout, nb::handle self)
        : self_(self), dict_(nb::steal(layout.direct_dict(self.ptr()))) {}
    Fields(Fields &&) = default;
    Fields &operator=(Fields &&) = default;

    // Whether reads and writes go straight to the instance dictionary, where
    // they run no code of the object's own.
    bool direct() const { return dict_.is_valid(); }

    // getattr(self, name)
    nb::object get(nb::handle name) const {
        nb::object value = in_dict(name);
        if (value.is_valid())
            return value;
        return rt::get(self_, name);  // missing: getattr raises what the caller would see
    }

    // getattr(self, name), or an empty object when there is no such
    // attribute (AttributeError).
    nb::object find(nb::handle name) const {
        nb::object value = in_dict(name);
        if (value.is_valid())
            return value;
        return rt::find(self_, name);
    }

    // setattr(self, name, value)
    void set(nb::handle name, nb::handle value) const {
        if (dict_.is_valid()) {
            if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) != 0)
                throw nb::python_error();
            return;
        }
        rt::set(self_, name, value);
    }

    // self.<name> += 1, as a plain addition of 1
    void increment(nb::handle name) const {
        nb::object count = get(name);
        set(name, checked(PyNumber_Add(count.ptr(), rt::one())));
    }

private:
    // The field from the instance dictionary, or an empty object when the
    // dictionary is not used or lacks it.
    nb::object in_dict(nb::handle name) const {
        if (!dict_.is_valid())
            return nb::object();
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(dict_.ptr(), name.ptr(), &value) < 0)
            throw nb::python_error();
        return nb::steal(value);
    }

    nb::handle self_;
    nb::object dict_;
};

}  // namespace tessmir::rt

// The names an object stream may give, and the objects they stand for.
#include "serialization/object_stream_admitted.hpp"

#include "runtime/numpy_api.hpp"
#include "serialization/object_stream_errors.hpp"

namespace tessmir::serialization::object_stream {

// Null until numpy_names() first runs. The struct it then points to is allocated once and never
// freed, and its handles are kept for the whole process.
const NumpyNames *numpy_names_loaded = nullptr;

const NumpyNames &numpy_names() {
    // NumPy is imported lazily, only when a stream first names one of its objects. Later calls
    // return the cached set.
    if (!numpy_names_loaded) {
        rt::numpy_api();
        nb::handle numpy = rt::numpy();
        nb::module_ multiarray = rt::import("numpy._core.multiarray");
        nb::module_ numeric = rt::import("numpy._core.numeric");
        // The pointer is assigned only after all five lookups succeed. If an import or attribute
        // lookup throws, it stays null and the next call tries again.
        numpy_names_loaded = new NumpyNames{rt::keep_for_process(numpy.attr("ndarray")),
                                            rt::keep_for_process(numpy.attr("dtype")),
                                            rt::keep_for_process(multiarray.attr("_reconstruct")),
                                            rt::keep_for_process(multiarray.attr("scalar")),
                                            rt::keep_for_process(numeric.attr("_frombuffer"))};
    }
    return *numpy_names_loaded;
}

// Compares by identity, so subclasses and look-alikes count as Other.
Admitted admitted_kind(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (o == reinterpret_cast<PyObject *>(&PyComplex_Type))
        return Admitted::Complex;
    if (o == reinterpret_cast<PyObject *>(&PySet_Type))
        return Admitted::Set;
    if (o == reinterpret_cast<PyObject *>(&PyFrozenSet_Type))
        return Admitted::FrozenSet;
    if (o == reinterpret_cast<PyObject *>(&PyByteArray_Type))
        return Admitted::ByteArray;
    // The NumPy checks are skipped until a stream has named NumPy. Before that, a stream cannot
    // have given one of these objects, so Other is correct without importing anything.
    if (const NumpyNames *np = numpy_names_loaded) {
        if (o == np->ndarray.ptr())
            return Admitted::NdArray;
        if (o == np->dtype.ptr())
            return Admitted::Dtype;
        if (o == np->reconstruct.ptr())
            return Admitted::Reconstruct;
        if (o == np->scalar.ptr())
            return Admitted::Scalar;
        if (o == np->frombuffer.ptr())
            return Admitted::FromBuffer;
    }
    return Admitted::Other;
}

// Complex, set, frozenset and bytearray of builtins; NumPy's ndarray and
// dtype classes; and the functions NumPy's pickling names to rebuild arrays
// (_reconstruct, _frombuffer) and array scalars (scalar), under NumPy 2's
// module names and NumPy 1's (numpy.core.*).
nb::object resolve_global(nb::handle module, nb::handle name, int proto) {
    // For example, a protocol-2 stream naming "__builtin__.set" resolves to set, while the same
    // name at protocol 3 is refused.
    if (rt::is_text(module, "builtins") || (proto < 3 && rt::is_text(module, "__builtin__"))) {
        if (rt::is_text(name, "complex"))
            return nb::borrow(reinterpret_cast<PyObject *>(&PyComplex_Type));
        if (rt::is_text(name, "set"))
            return nb::borrow(reinterpret_cast<PyObject *>(&PySet_Type));
        if (rt::is_text(name, "frozenset"))
            return nb::borrow(reinterpret_cast<PyObject *>(&PyFrozenSet_Type));
        if (rt::is_text(name, "bytearray"))
            return nb::borrow(reinterpret_cast<PyObject *>(&PyByteArray_Type));
    } else if (rt::is_text(module, "numpy")) {
        // Reaching numpy_names() here is what first imports NumPy and sets numpy_names_loaded.
        if (rt::is_text(name, "ndarray"))
            return nb::borrow(numpy_names().ndarray);
        if (rt::is_text(name, "dtype"))
            return nb::borrow(numpy_names().dtype);
    } else if (rt::is_text(module, "numpy._core.multiarray") ||
               rt::is_text(module, "numpy.core.multiarray")) {
        if (rt::is_text(name, "_reconstruct"))
            return nb::borrow(numpy_names().reconstruct);
        if (rt::is_text(name, "scalar"))
            return nb::borrow(numpy_names().scalar);
    } else if (rt::is_text(module, "numpy._core.numeric") ||
               rt::is_text(module, "numpy.core.numeric")) {
        if (rt::is_text(name, "_frombuffer"))
            return nb::borrow(numpy_names().frombuffer);
    }
    // Any pair not matched above ends here, including a known module with an unlisted name.
    // refuse() always throws, so nothing is returned. Both parts are quoted cut to 200 characters.
    refuse("global '" + stream_text(module) + "." + stream_text(name) + "' is forbidden");
}

}  // namespace tessmir::serialization::object_stream

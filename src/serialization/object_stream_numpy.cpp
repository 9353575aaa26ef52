// How the restricted object-stream reader rebuilds NumPy's objects.
#include "serialization/object_stream_numpy.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/gil.hpp"
#include "serialization/object_stream_admitted.hpp"
#include "serialization/object_stream_errors.hpp"
#include "serialization/object_stream_limits.hpp"

namespace tessmir::serialization {

namespace object_stream {

namespace {

using rt::checked;

// What names an element type to NumPy: NumPy's pickling writes its type
// string (bytes for _reconstruct). Lists and dicts describing fields are
// refused: NumPy converts every reference to a shared description anew, so
// a few hundred bytes of memoized descriptions nested thirty deep build a
// type of billions of fields.
void check_type_name(nb::handle name) {
    PyObject *o = name.ptr();
    // Admits a str or bytes type string, or an element type already built; every other object is
    // refused before NumPy sees it.
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyArray_DescrCheck(o))
        refuse("numpy element types are rebuilt only from their type string, not from a '" +
               tp_name(name) + "' object");
}

// Any element type passes, including subclasses of numpy.dtype.
bool is_dtype(nb::handle obj) { return PyArray_DescrCheck(obj.ptr()); }

// The lengths of a shape (an integer or a sequence of integers), each >= 0.
std::vector<npy_intp> shape_lengths(nb::handle shape) {
    // The lengths come back in the shape's order. A bare integer counts as a one-dimensional
    // shape, so 5 gives {5}.
    std::vector<npy_intp> dims;
    auto add = [&](PyObject *item) {
        if (!PyLong_Check(item))
            refuse("array shape lengths must be integers, not " + tp_name(item));
        // An integer beyond long long raises OverflowError here, which is passed on as the Python
        // error it is.
        long long n = PyLong_AsLongLong(item);
        if (n == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (n < 0)
            refuse("negative array shape length " + std::to_string(n));
        dims.push_back(static_cast<npy_intp>(n));
    };
    if (PyLong_Check(shape.ptr())) {
        add(shape.ptr());
    } else if (PyTuple_Check(shape.ptr()) || PyList_Check(shape.ptr())) {
        // Exact and subclassed tuples and lists both pass the checks above, and for both the
        // fast-sequence macros read the items in place.
        Py_ssize_t n = PySequence_Fast_GET_SIZE(shape.ptr());
        // The dimension count is checked before any item is read, so a very long tuple is refused
        // without walking it.
        if (n > NPY_MAXDIMS)
            refuse("array shape has more than " + std::to_string(NPY_MAXDIMS) + " dimensions");
        for (Py_ssize_t i = 0; i < n; ++i)
            add(PySequence_Fast_ITEMS(shape.ptr())[i]);
    } else {
        refuse("array shape must be a tuple, not " + tp_name(shape));
    }
    return dims;
}

// The caller must have checked that `tuple` is a tuple with more than `i` items. The value is not
// range-checked here; each caller checks it.
int64_t int_item(nb::handle tuple, Py_ssize_t i) {
    PyObject *item = PyTuple_GET_ITEM(tuple.ptr(), i);
    if (!PyLong_Check(item))
        refuse("malformed numpy state: integer expected, not " + tp_name(item));
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

}  // namespace

// ---- the admitted NumPy callables ---------------------------------------------

nb::object call_dtype(Limits &limits, nb::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) < 1)
        refuse("dtype takes an element type");
    // Only the first argument is inspected. Any further arguments go to numpy.dtype unchanged.
    check_type_name(PyTuple_GET_ITEM(args.ptr(), 0));
    nb::object dtype = checked(PyObject_Call(numpy_names().dtype.ptr(), args.ptr(), nullptr));
    // Registers the new type's expansion with the limits, so that later charges against this type
    // can find its node and value counts.
    limits.dtype_info(dtype);
    // The type's nesting is derived from its arguments, so an element type built over nested
    // containers counts as one level deeper.
    limits.note_nesting(dtype, limits.nesting_of_items(args));
    return dtype;
}

nb::object call_reconstruct(Limits &limits, nb::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) != 3)
        refuse("_reconstruct takes 3 arguments");
    nb::handle subtype = PyTuple_GET_ITEM(args.ptr(), 0);
    if (admitted_kind(subtype) != Admitted::NdArray)
        refuse("_reconstruct is admitted only for numpy.ndarray");
    // The shape is validated before the type is built. Its lengths are charged at 204, before
    // _reconstruct is called to allocate anything.
    std::vector<npy_intp> dims = shape_lengths(PyTuple_GET_ITEM(args.ptr(), 1));
    check_type_name(PyTuple_GET_ITEM(args.ptr(), 2));
    // The type string passes through numpy.dtype again, so str, bytes and an existing type all
    // reach charge_array and _reconstruct as an element type.
    nb::object dtype = numpy_names().dtype(nb::handle(PyTuple_GET_ITEM(args.ptr(), 2)));
    limits.charge_array(dims, dtype, nullptr);
    // The original shape object is passed on rather than `dims`; shape_lengths has already checked
    // its items.
    return numpy_names().reconstruct(subtype, nb::handle(PyTuple_GET_ITEM(args.ptr(), 1)), dtype);
}

nb::object call_scalar(Limits &limits, nb::handle args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n < 1 || n > 2 || !is_dtype(PyTuple_GET_ITEM(args.ptr(), 0)))
        refuse("scalar takes an element type and its data");
    nb::handle dtype = PyTuple_GET_ITEM(args.ptr(), 0);
    // A scalar given no data is charged as a 0-d array (empty `dims`, one element) of its type.
    if (n == 1)
        limits.charge_array({}, dtype, nullptr);
    else
        limits.dtype_info(dtype);
    nb::object value = checked(PyObject_Call(numpy_names().scalar.ptr(), args.ptr(), nullptr));
    // Only void scalars get a nesting entry, taken from their data when there is some and 0
    // otherwise.
    if (PyArray_IsScalar(value.ptr(), Void))  // it may hold the array it was made of
        limits.note_nesting(value, n == 2 ? limits.nesting_of(PyTuple_GET_ITEM(args.ptr(), 1)) : 0);
    return value;
}

nb::object call_frombuffer(Limits &limits, nb::handle args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n < 4 || n > 5 || !is_dtype(PyTuple_GET_ITEM(args.ptr(), 1)))
        refuse("_frombuffer takes a buffer, an element type, a shape and an order");
    // The shape and order are not charged here; only the element type is registered.
    limits.dtype_info(PyTuple_GET_ITEM(args.ptr(), 1));
    return checked(PyObject_Call(numpy_names().frombuffer.ptr(), args.ptr(), nullptr));
}

// ---- the pickled state of element types and arrays -----------------------------

// An element type described by its pickled state (what dtype.__reduce__
// writes: version, byte order, subarray, names, fields, item size,
// alignment, flags and, from version 4, metadata), built through NumPy's own
// constructors so that NumPy checks every offset, size and object field.
nb::object dtype_from_state(Limits &limits, nb::handle base, nb::handle state) {
    // A state that is not a tuple counts as length 0 and so is refused.
    Py_ssize_t n = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    if (n != 8 && n != 9)
        refuse("unsupported numpy.dtype state");
    int64_t version = int_item(state, 0);
    if (version != 3 && version != 4)
        refuse("unsupported numpy.dtype state version " + std::to_string(version));
    nb::handle endian = PyTuple_GET_ITEM(state.ptr(), 1);
    nb::handle subarray = PyTuple_GET_ITEM(state.ptr(), 2);
    nb::handle names = PyTuple_GET_ITEM(state.ptr(), 3);
    nb::handle fields = PyTuple_GET_ITEM(state.ptr(), 4);
    int64_t elsize = int_item(state, 5);
    int64_t flags = int_item(state, 7);
    // Version 3 states have 8 items; version 4 appends the metadata as a ninth.
    nb::handle metadata = n == 9 ? PyTuple_GET_ITEM(state.ptr(), 8) : Py_None;
    nb::handle dtype_type = numpy_names().dtype;

    std::string kind = nb::cast<std::string>(base.attr("kind"));
    nb::object dtype;
    uint32_t items_nesting = 0;
    // With field names, the type is rebuilt as a structured type from a names/formats/offsets
    // spec. NumPy's constructor then checks each offset against the item size.
    if (!names.is_none()) {
        if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr()))
            refuse("malformed numpy.dtype state: names and fields");
        nb::list formats, offsets, titles;
        bool titled = false;
        for (nb::handle name : names) {
            if (!PyUnicode_Check(name.ptr()))
                refuse("malformed numpy.dtype state: field names must be str");
            PyObject *entry = PyDict_GetItemWithError(fields.ptr(), name.ptr());
            if (!entry && PyErr_Occurred())
                throw nb::python_error();
            // Each field entry must be (element type, integer offset) or (element type, offset,
            // title); a name with no entry in `fields` is refused too.
            if (!entry || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 ||
                PyTuple_GET_SIZE(entry) > 3 || !is_dtype(PyTuple_GET_ITEM(entry, 0)) ||
                !PyLong_Check(PyTuple_GET_ITEM(entry, 1)))
                refuse("malformed numpy.dtype state: field '" + stream_text(name) + "'");
            formats.append(nb::handle(PyTuple_GET_ITEM(entry, 0)));
            offsets.append(nb::handle(PyTuple_GET_ITEM(entry, 1)));
            nb::handle title = PyTuple_GET_SIZE(entry) == 3 ? PyTuple_GET_ITEM(entry, 2) : Py_None;
            // Titles go into the spec only when at least one field has one, because an all-None
            // titles list is left out.
            titled = titled || !title.is_none();
            titles.append(title);
            // The structured type nests one level deeper than its deepest field type.
            items_nesting = std::max(items_nesting, limits.nesting_of(PyTuple_GET_ITEM(entry, 0)));
        }
        nb::dict spec;
        spec["names"] = nb::list(names);
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        if (titled)
            spec["titles"] = titles;
        spec["itemsize"] = elsize;
        bool aligned = (flags & NPY_ALIGNED_STRUCT) != 0;
        dtype = dtype_type(spec, nb::arg("align") = aligned);
    } else if (!subarray.is_none()) {
        if (!PyTuple_Check(subarray.ptr()) || PyTuple_GET_SIZE(subarray.ptr()) != 2 ||
            !is_dtype(PyTuple_GET_ITEM(subarray.ptr(), 0)))
            refuse("malformed numpy.dtype state: subarray");
        items_nesting = limits.nesting_of(PyTuple_GET_ITEM(subarray.ptr(), 0));
        dtype = dtype_type(nb::borrow(subarray));
    } else {
        // A base that is itself structured, but whose state gives neither names nor subarray, is
        // rebuilt as a plain void type.
        bool structured = !base.attr("fields").is_none() || !base.attr("subdtype").is_none();
        if (structured)
            kind = "V";
        if (kind == "S" || kind == "U" || kind == "V") {
            // A negative item size in the state falls back to the base's own itemsize.
            int64_t bytes = elsize >= 0 ? elsize : nb::cast<int64_t>(base.attr("itemsize"));
            // UCS-4 text stores 4 bytes per character, so an item size of 12 gives "U3" and 10 is
            // refused. "S5" and "V16" keep the byte count.
            if (kind == "U" && bytes % 4 != 0)
                refuse("malformed numpy.dtype state: text item size");
            dtype = dtype_type(kind + std::to_string(kind == "U" ? bytes / 4 : bytes));
        } else if (kind == "M" || kind == "m") {
            std::string unit = "generic";
            int64_t count = 1;
            // Datetime metadata is (dict, (unit bytes, count, ...)). A unit of b"ms" with count 5
            // gives "M8[5ms]"; count 1 gives "M8[ms]"; no metadata leaves the unit "generic" and
            // the type "M8".
            if (PyTuple_Check(metadata.ptr()) && PyTuple_GET_SIZE(metadata.ptr()) == 2) {
                nb::handle info = PyTuple_GET_ITEM(metadata.ptr(), 1);
                if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 4 ||
                    !PyBytes_Check(PyTuple_GET_ITEM(info.ptr(), 0)))
                    refuse("malformed numpy.dtype state: datetime metadata");
                PyObject *u = PyTuple_GET_ITEM(info.ptr(), 0);
                unit.assign(PyBytes_AS_STRING(u), static_cast<size_t>(PyBytes_GET_SIZE(u)));
                count = int_item(info, 1);
                // Only the dict part is kept as metadata, for the check at 329.
                metadata = PyTuple_GET_ITEM(metadata.ptr(), 0);
            }
            std::string text = kind + "8";
            if (unit != "generic")
                text += "[" + (count == 1 ? std::string() : std::to_string(count)) + unit + "]";
            dtype = dtype_type(text);
        } else {
            dtype = nb::borrow(base);
        }
        // The byte order is applied only to types that have one. "|" marks a type without one, and
        // any other text is refused.
        if (rt::is_text(endian, "<") || rt::is_text(endian, ">") || rt::is_text(endian, "=")) {
            if (!rt::is_text(dtype.attr("byteorder"), "|"))
                dtype = dtype.attr("newbyteorder")(endian);
        } else if (!rt::is_text(endian, "|")) {
            refuse("malformed numpy.dtype state: byte order");
        }
    }
    // Metadata is attached only when it is a non-empty dict. Any other value is dropped.
    if (PyDict_Check(metadata.ptr()) && PyDict_GET_SIZE(metadata.ptr()) > 0)
        dtype = dtype_type(dtype, nb::arg("metadata") = metadata);
    limits.dtype_info(dtype);
    limits.note_nesting(dtype, items_nesting);
    return dtype;
}

// An array described by its pickled state (version, shape, element type,
// Fortran order flag, data): the data are the element bytes in the array's
// memory order, or for element types holding objects a list of the elements
// in row-major order; either must match the shape exactly.
nb::object array_from_state(Limits &limits, nb::handle state) {
    Py_ssize_t n = PyTuple_Check(state.ptr()) ? PyTuple_GET_SIZE(state.ptr()) : 0;
    if (n != 4 && n != 5)
        refuse("unsupported numpy.ndarray state");
    // With five items the first is a version number, so the named items start at index 1 instead
    // of 0.
    Py_ssize_t at = n - 4;
    // Versions 0 and 1, and negative ones, are read the same way.
    if (n == 5 && int_item(state, 0) > 1)
        refuse("can't handle version " + std::to_string(int_item(state, 0)) +
               " of numpy.ndarray pickle");
    nb::handle shape = PyTuple_GET_ITEM(state.ptr(), at);
    nb::handle dtype = PyTuple_GET_ITEM(state.ptr(), at + 1);
    nb::handle fortran_flag = PyTuple_GET_ITEM(state.ptr(), at + 2);
    nb::handle data = PyTuple_GET_ITEM(state.ptr(), at + 3);
    // The Fortran flag must be an int, then reads as true when nonzero.
    if (!PyTuple_Check(shape.ptr()) || !is_dtype(dtype) || !PyLong_Check(fortran_flag.ptr()))
        refuse("malformed numpy.ndarray state");
    std::vector<npy_intp> dims = shape_lengths(shape);
    bool fortran = int_item(state, at + 2) != 0;
    PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(dtype.ptr());
    int64_t count = 0;
    // Objects in sub-arrays of the element type count in full: NumPy spreads
    // the sub-array into the array's shape and fills all of it.
    limits.charge_array(dims, dtype, &count);
    // The expected byte length of the data. array_bytes refuses it on overflow, so a shape (2, 3)
    // of 4-byte items needs exactly 24 bytes.
    int64_t nbytes = array_bytes(dims, PyDataType_ELSIZE(descr), nullptr);
    int nd = static_cast<int>(dims.size());

    // Types that hold object references take their elements from a list; every other type takes
    // raw bytes.
    if (PyDataType_REFCHK(descr)) {
        // `count` comes from charge_array, so shape (2, 3) needs a list of exactly 6 elements. A
        // list subclass is refused.
        if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != count)
            refuse("numpy object array state does not hold one element per array item");
        // The array is created in C order so that the list, which is row-major, can be walked with
        // a single pointer.
        nb::object array = checked(PyArray_Empty(nd, dims.data(), rt::stolen_by_numpy(descr), 0));
        PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.ptr());
        char *ptr = static_cast<char *>(PyArray_DATA(arr));
        // Each element is stored through the type's own setitem, one element size further each
        // time. The first failure stops the load.
        for (int64_t i = 0; i < count; ++i, ptr += PyDataType_ELSIZE(descr))
            if (PyArray_SETITEM(arr, ptr, PyList_GET_ITEM(data.ptr(), i)) < 0)
                throw nb::python_error();
        limits.note_nesting(array, limits.nesting_of_items(data));
        // Only after filling does a Fortran-ordered array get copied into that order, which keeps
        // the values at their row-major positions.
        if (fortran)
            array = checked(PyArray_NewCopy(arr, NPY_FORTRANORDER));
        return array;
    }

    nb::object bytes;
    // Latin-1 maps each code point below 256 to one byte; text holding anything higher fails to
    // encode and stops the load.
    if (PyUnicode_Check(data.ptr()))  // NumPy pickles from Python 2
        bytes = checked(PyUnicode_AsLatin1String(data.ptr()));
    else if (PyBytes_Check(data.ptr()))
        bytes = nb::borrow(data);
    else
        refuse("numpy array state data must be bytes, not " + tp_name(data));
    if (PyBytes_GET_SIZE(bytes.ptr()) != nbytes)
        refuse("numpy array state data size does not match the array size");
    nb::object array =
        checked(PyArray_Empty(nd, dims.data(), rt::stolen_by_numpy(descr), fortran ? 1 : 0));
    void *dst = PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.ptr()));
    const char *src = PyBytes_AS_STRING(bytes.ptr());
    // Copies of more than the threshold size run with the GIL released.
    rt::without_gil_above(static_cast<size_t>(nbytes),
                          [&] { std::memcpy(dst, src, static_cast<size_t>(nbytes)); });
    // NumPy hands back arrays of a foreign byte order in the native order.
    if (!PyArray_ISNBO(descr->byteorder))
        array = array.attr("astype")(dtype.attr("newbyteorder")("="));
    return array;
}

}  // namespace object_stream

}  // namespace tessmir::serialization

// The structure of NumPy's element types: the types a structured or
// sub-array type is made of, and the datetime types NumPy builds but cannot
// use.
#include "serialization/dtype_structure.hpp"

namespace tessmir::serialization {

namespace object_stream {

namespace {

// The fields dict maps each name to a tuple whose first item is the field's descr. The returned
// pointer is borrowed from that tuple. A missing or malformed entry yields nullptr, and an error
// raised during the lookup is rethrown.
PyArray_Descr *field_descr(PyObject *fields, PyObject *name) {
    PyObject *entry = PyDict_GetItemWithError(fields, name);
    if (!entry) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nullptr;
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1 ||
        !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)))
        return nullptr;
    return reinterpret_cast<PyArray_Descr *>(PyTuple_GET_ITEM(entry, 0));
}

bool zero_time_multiplier_within(PyArray_Descr *descr, uint32_t depth) {
    // Beyond kMaxNesting the answer is true, so a type nested too deeply counts as having a zero
    // multiplier rather than being walked further.
    if (depth > kMaxNesting || zero_time_multiplier_here(descr))
        return true;
    for (PyArray_Descr *part : descr_parts(descr))
        if (zero_time_multiplier_within(part, depth + 1))
            return true;
    return false;
}

}  // namespace

// ---- the structure of element types -------------------------------------------

bool zero_time_multiplier_here(PyArray_Descr *descr) {
    // Only datetime and timedelta types carry a time multiplier; every other kind answers false.
    if (!PyDataType_ISDATETIME(descr))
        return false;
    auto *meta = reinterpret_cast<PyArray_DatetimeDTypeMetaData *>(PyDataType_C_METADATA(descr));
    // meta.num is the unit multiplier, and a type whose metadata is absent answers false.
    return meta && meta->meta.num == 0;
}

// Parts are borrowed pointers. Fields are taken in the order of the names tuple, a sub-array type
// gives its base element type, and any other type gives an empty list.
std::vector<PyArray_Descr *> descr_parts(PyArray_Descr *descr) {
    std::vector<PyArray_Descr *> out;
    if (PyDataType_HASFIELDS(descr)) {
        PyObject *names = PyDataType_NAMES(descr);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
            if (PyArray_Descr *field =
                    field_descr(PyDataType_FIELDS(descr), PyTuple_GET_ITEM(names, i)))
                out.push_back(field);
    } else if (PyDataType_HASSUBARRAY(descr)) {
        out.push_back(PyDataType_SUBARRAY(descr)->base);
    }
    return out;
}

}  // namespace object_stream

bool zero_time_multiplier(nb::handle dtype) {
    // The dtype handle must hold an array descr, since it is cast without a check; the search
    // starts at depth 0.
    return object_stream::zero_time_multiplier_within(
        reinterpret_cast<PyArray_Descr *>(dtype.ptr()), 0);
}

}  // namespace tessmir::serialization

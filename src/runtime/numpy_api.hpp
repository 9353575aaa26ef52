// NumPy's C API, for the code that reads and writes array memory directly,
// and the numpy module itself.
//
// Include this header (and never <numpy/arrayobject.h> itself) in every file
// that uses the API: all translation units then share the one function table
// that numpy_api.cpp fills. Call rt::numpy_api() before the first use in a
// call path; it imports NumPy on first use and is cheap afterwards.
#pragma once

#include "runtime/nb.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tessmir_numpy_api
#ifndef TESSMIR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tessmir::rt {

// The numpy module, imported on first use and kept for the process (a fixed
// facility, never patched). Requires the GIL.
nb::handle numpy();

// Makes the NumPy C API usable (imports numpy when not yet done). Requires the
// GIL; raises the import error as a Python exception when NumPy is missing.
void numpy_api();

// The reference that a NumPy call which steals its element type
// (PyArray_Empty, PyArray_NewFromDescr, PyArray_FromBuffer, ...) takes: a new
// one, so that the caller's own reference stays its own.
inline PyArray_Descr *stolen_by_numpy(PyArray_Descr *descr) {
    Py_INCREF(descr);
    return descr;
}

}  // namespace tessmir::rt

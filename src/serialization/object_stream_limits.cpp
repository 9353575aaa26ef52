// The restricted reader's cost accounting: what a stream has asked for so
// far, against allowances that grow with its size.
#include "serialization/object_stream_limits.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "serialization/object_stream_admitted.hpp"
#include "serialization/object_stream_errors.hpp"

namespace tessmir::serialization::object_stream {

namespace {

using rt::checked;

constexpr int64_t kAllowancePerByte = 16;
constexpr int64_t kAllowanceFloor = 64 * 1024;
constexpr int64_t kHashPerByte = 64;
constexpr int64_t kHashFloor = 1 << 20;
// What the value handed back may cost to print, hash or copy, in units of
// about one object or a dozen characters of its text. NumPy prints element
// types and array items in Python code, several times slower per item.
constexpr int64_t kValuePerByte = 64;
constexpr int64_t kValueFloor = 1 << 19;
constexpr uint64_t kDtypeNodeCost = 16;
constexpr uint64_t kArrayItemCost = 4;
// Items of a numeric array that its text shows at most (NumPy summarizes
// longer ones).
constexpr uint64_t kShownItems = 1000;
// Hashing costs saturate here, far above any budget.
constexpr uint64_t kCostCap = uint64_t{1} << 62;

bool checked_mul(int64_t a, int64_t b, int64_t *out) { return !__builtin_mul_overflow(a, b, out); }

uint64_t saturated_add(uint64_t a, uint64_t b) {
    return std::min(kCostCap, a + std::min(kCostCap, b));
}

uint64_t saturated_mul(uint64_t a, uint64_t b) {
    uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? kCostCap : std::min(kCostCap, out);
}

}  // namespace

int64_t array_bytes(const std::vector<npy_intp> &dims, int64_t itemsize, int64_t *count) {
    int64_t elements = 1;
    for (npy_intp d : dims)
        if (!checked_mul(elements, d, &elements))
            refuse("array size overflows");
    int64_t bytes;
    if (!checked_mul(elements, itemsize, &bytes))
        refuse("array size overflows");
    if (count)
        *count = elements;
    return bytes;
}

Limits::Limits(Py_ssize_t size)
    : allowance_(kAllowanceFloor + kAllowancePerByte * static_cast<int64_t>(size)),
      hash_allowance_(kHashFloor + kHashPerByte * static_cast<int64_t>(size)),
      value_allowance_(
          static_cast<uint64_t>(kValueFloor + kValuePerByte * static_cast<int64_t>(size))) {}

// ---- sizes written as numbers -----------------------------------------------

void Limits::charge(int64_t bytes, const char *what) {
    if (bytes > allowance_)
        refuse(std::string("object stream asks for ") + what + " of " + std::to_string(bytes) +
               " bytes, more than its size allows");
    allowance_ -= bytes;
}

// ---- nesting ----------------------------------------------------------------

uint32_t Limits::nesting_of(nb::handle obj) const {
    PyObject *o = obj.ptr();
    bool tracked = PyTuple_Check(o) || PyFrozenSet_Check(o) ||
                   (numpy_loaded() &&
                    (PyArray_DescrCheck(o) || PyArray_Check(o) || PyArray_IsScalar(o, Void)));
    if (!tracked)
        return 0;
    auto it = nesting_.find(o);
    return it == nesting_.end() ? 1 : it->second.depth;
}

uint32_t Limits::nesting_of_items(nb::handle iterable) const {
    uint32_t deepest = 0;
    if (PyTuple_Check(iterable.ptr()) || PyList_Check(iterable.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable.ptr());
        PyObject **items = PySequence_Fast_ITEMS(iterable.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            deepest = std::max(deepest, nesting_of(items[i]));
    } else {
        for (nb::handle item : iterable)
            deepest = std::max(deepest, nesting_of(item));
    }
    return deepest;
}

void Limits::note_nesting(nb::handle obj, uint32_t items_nesting, uint64_t cost) {
    uint32_t depth = items_nesting + 1;
    if (depth > kMaxNesting)
        refuse("object stream nests containers deeper than " + std::to_string(kMaxNesting) +
               " levels");
    if (depth > 1 || cost > 0)
        nesting_[obj.ptr()] = {depth, cost, nb::borrow(obj)};
}

// ---- hashing work -------------------------------------------------------------

// The objects that hashing `obj` visits. Containers whose items add more
// than one each carry their cost in nesting_; the rest are counted here.
uint64_t Limits::hash_cost(nb::handle obj) {
    PyObject *o = obj.ptr();
    auto it = nesting_.find(o);
    if (it != nesting_.end() && it->second.cost > 0)
        return it->second.cost;
    if (PyTuple_Check(o))
        return 1 + static_cast<uint64_t>(PyTuple_GET_SIZE(o));
    if (PyFrozenSet_Check(o))  // hashed from its items' stored hashes
        return 1 + static_cast<uint64_t>(PySet_GET_SIZE(o));
    if (numpy_loaded()) {
        if (PyArray_DescrCheck(o))
            return dtype_info(obj).nodes;
        if (PyArray_IsScalar(o, Void)) {
            nb::object descr = checked(reinterpret_cast<PyObject *>(PyArray_DescrFromScalar(o)));
            return 1 + dtype_info(descr).nodes;
        }
    }
    return 1;
}

uint64_t Limits::items_cost(nb::handle sequence) {
    uint64_t cost = 1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.ptr());
    PyObject **items = PySequence_Fast_ITEMS(sequence.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        cost = std::min(kCostCap, cost + hash_cost(items[i]));
    return cost;
}

void Limits::spend_hashing(uint64_t cost) {
    if (cost > static_cast<uint64_t>(hash_allowance_))
        refuse("object stream asks for more hashing than its size allows");
    hash_allowance_ -= static_cast<int64_t>(cost);
}

void Limits::charge_hash(nb::handle key) { spend_hashing(hash_cost(key)); }

void Limits::charge_hash_items(nb::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) < 1)
        return;
    spend_hashing(iteration_hash_cost(PyTuple_GET_ITEM(args.ptr(), 0)));
}

// The hashing that set(x) or frozenset(x) does over what x yields.
uint64_t Limits::iteration_hash_cost(nb::handle iterable) {
    PyObject *o = iterable.ptr();
    if (PyTuple_Check(o) || PyList_Check(o))
        return items_cost(iterable);
    if (PyDict_Check(o)) {  // its keys, hashed again
        uint64_t cost = 1;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            cost = saturated_add(cost, hash_cost(key));
        return cost;
    }
    if (PyAnySet_Check(o))  // hashes stored with the items
        return 1 + static_cast<uint64_t>(PySet_GET_SIZE(o));
    if (PyUnicode_Check(o))
        return 1 + static_cast<uint64_t>(PyUnicode_GET_LENGTH(o));
    if (PyBytes_Check(o) || PyByteArray_Check(o))
        return 1 + static_cast<uint64_t>(PyObject_Length(o));
    if (!numpy_loaded())
        return 1;
    if (PyArray_DescrCheck(o) || PyArray_IsScalar(o, Void))  // yields its fields
        return hash_cost(iterable);
    if (!PyArray_Check(o))
        return 1;
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(o);
    if (PyArray_NDIM(arr) != 1)  // yields arrays, which do not hash (or nothing)
        return 2;
    npy_intp n = PyArray_DIM(arr, 0);
    PyArray_Descr *descr = PyArray_DESCR(arr);
    if (PyDataType_ISOBJECT(descr)) {  // yields the objects themselves
        uint64_t cost = 1;
        const char *ptr = static_cast<const char *>(PyArray_DATA(arr));
        for (npy_intp i = 0; i < n && cost < kCostCap; ++i, ptr += PyArray_STRIDE(arr, 0)) {
            PyObject *item;
            std::memcpy(&item, ptr, sizeof item);
            cost = saturated_add(cost, item ? hash_cost(item) : 1);
        }
        return cost;
    }
    // array scalars, each hashed through its element type
    uint64_t each = 1 + dtype_info(nb::handle(reinterpret_cast<PyObject *>(descr))).nodes;
    return saturated_add(1, saturated_mul(static_cast<uint64_t>(n), each));
}

// ---- element types -------------------------------------------------------------

namespace {

uint64_t subarray_length(PyArray_Descr *descr) {
    PyObject *shape = PyDataType_SUBARRAY(descr)->shape;  // a tuple of lengths
    uint64_t n = 1;
    for (Py_ssize_t i = 0; PyTuple_Check(shape) && i < PyTuple_GET_SIZE(shape); ++i) {
        long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(shape, i));
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        n = saturated_mul(n, v > 0 ? static_cast<uint64_t>(v) : 0);
    }
    return n;
}

}  // namespace

const Limits::DtypeInfo &Limits::dtype_info(nb::handle obj, uint32_t depth) {
    auto it = dtypes_.find(obj.ptr());
    if (it != dtypes_.end())
        return it->second;
    if (depth > kMaxNesting)
        refuse("object stream nests element types deeper than " + std::to_string(kMaxNesting) +
               " levels");
    auto *descr = reinterpret_cast<PyArray_Descr *>(obj.ptr());
    if (zero_time_multiplier_here(descr))
        refuse(
            "numpy datetime64 and timedelta64 element types must not count time in "
            "multiples of zero");
    uint64_t nodes = 1, items = 0;
    for (PyArray_Descr *part : descr_parts(descr)) {
        const DtypeInfo &info =
            dtype_info(nb::handle(reinterpret_cast<PyObject *>(part)), depth + 1);
        nodes = saturated_add(nodes, 1 + info.nodes);
        items = saturated_add(items, info.items);
    }
    if (PyDataType_HASSUBARRAY(descr))
        items = saturated_mul(items, subarray_length(descr));
    else if (!PyDataType_HASFIELDS(descr))
        items = 1;
    if (nodes > value_allowance_ / kDtypeNodeCost)
        refuse("numpy element type expands to more fields than the object stream's size allows");
    return dtypes_[obj.ptr()] = DtypeInfo{nodes, std::max<uint64_t>(items, 1), nb::borrow(obj)};
}

void Limits::charge_array(const std::vector<npy_intp> &dims, nb::handle dtype, int64_t *count) {
    const DtypeInfo &info = dtype_info(dtype);
    int64_t elements = 0;
    int64_t bytes = array_bytes(
        dims, PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr *>(dtype.ptr())), &elements);
    uint64_t values = saturated_mul(static_cast<uint64_t>(elements), info.items);
    charge(std::max<int64_t>(bytes, static_cast<int64_t>(std::min<uint64_t>(values, INT64_MAX))),
           "an array");
    if (count)
        *count = elements;
}

// ---- the value handed back ------------------------------------------------------
//
// Printing, hashing or copying a value visits every path through it: an
// object that a stream references twice (through the memo) is visited twice,
// so thirty levels of pairs of references to the level below make a few
// hundred bytes that take 2**30 steps to print. A value read from a stream
// that repeats references is walked as printing walks it, counting the steps
// against an allowance proportional to the stream's size.

// The steps of printing `obj` itself, without what it holds.
uint64_t Limits::print_cost(PyObject *o) {
    if (PyUnicode_Check(o))
        return 1 + static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)) / 16;
    if (PyBytes_Check(o) || PyByteArray_Check(o))
        return 1 + static_cast<uint64_t>(Py_SIZE(o)) / 8;
    if (PyLong_Check(o)) {
        Py_ssize_t n = PyLong_AsNativeBytes(o, nullptr, 0, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
        return 1 + (n > 0 ? static_cast<uint64_t>(n) / 8 : 0);
    }
    if (!numpy_loaded())
        return 1;
    if (PyArray_DescrCheck(o))
        return dtype_info(o).nodes * kDtypeNodeCost;
    if (PyArray_IsScalar(o, Void))
        return hash_cost(o) * kDtypeNodeCost;
    if (PyArray_Check(o)) {
        PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(o);
        uint64_t per_item =
            kArrayItemCost *
            dtype_info(nb::handle(reinterpret_cast<PyObject *>(PyArray_DESCR(arr)))).nodes;
        if (PyDataType_REFCHK(PyArray_DESCR(arr)))
            return 1 + per_item;  // and its items, walked as parts
        uint64_t shown = std::min<uint64_t>(static_cast<uint64_t>(PyArray_SIZE(arr)), kShownItems);
        return saturated_add(1 + per_item, saturated_mul(shown, per_item));
    }
    return 1;
}

// What printing `obj` goes on to print, as a list or tuple (a dict's own
// entries are read in place); null for a leaf.
nb::object Limits::parts(PyObject *o) {
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o))
        return nb::borrow(o);
    if (PyAnySet_Check(o))
        return checked(PySequence_List(o));
    if (numpy_loaded() && PyArray_Check(o) &&
        PyDataType_REFCHK(PyArray_DESCR(reinterpret_cast<PyArrayObject *>(o)))) {
        nb::object items = checked(PyArray_ToList(reinterpret_cast<PyArrayObject *>(o)));
        if (!PyList_Check(items.ptr()))  // a 0-dimensional array: its one item
            items = nb::make_tuple(items);
        return items;
    }
    return nb::object();
}

void Limits::note_repeated(nb::handle obj) {
    PyObject *o = obj.ptr();
    bool plain = PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
                 PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o) || o == Py_None;
    if (!plain) {
        shared_ = true;
        return;
    }
    repeated_cost_ = saturated_add(repeated_cost_, print_cost(o));
    if (repeated_cost_ > value_allowance_)
        refuse("object stream repeats references to more than its size allows");
}

void Limits::walk_value(nb::handle value) {
    uint64_t left = value_allowance_;
    auto spend = [&](uint64_t steps) {
        if (steps > left)
            refuse("object stream repeats references to more than its size allows");
        left -= steps;
    };
    struct Frame {
        PyObject *obj;
        nb::object parts;
        Py_ssize_t next;
        PyObject *pending;  // a dict's value, visited after its key
        bool tracked;
    };
    std::vector<Frame> path;
    // Containers on the path from the value down: met again, they print as
    // "[...]". Tuples hold no cycle of their own and are not tracked.
    std::unordered_set<PyObject *> on_path;
    auto visit = [&](PyObject *o) {
        if (PyFloat_CheckExact(o) || o == Py_None || PyBool_Check(o)) {
            spend(1);
            return;
        }
        bool tracked = !PyTuple_Check(o);
        if (tracked && on_path.count(o)) {
            spend(1);
            return;
        }
        spend(print_cost(o));
        nb::object inner = parts(o);
        if (!inner.is_valid())
            return;
        if (tracked)
            on_path.insert(o);
        path.push_back(Frame{o, std::move(inner), 0, nullptr, tracked});
    };
    visit(value.ptr());
    while (!path.empty()) {
        Frame &frame = path.back();
        PyObject *next = nullptr;
        PyObject *container = frame.parts.ptr();
        if (frame.pending) {
            next = frame.pending;
            frame.pending = nullptr;
        } else if (PyDict_Check(container)) {
            PyObject *key, *item;
            if (PyDict_Next(container, &frame.next, &key, &item)) {
                next = key;
                frame.pending = item;
            }
        } else if (frame.next < PySequence_Fast_GET_SIZE(container)) {
            next = PySequence_Fast_ITEMS(container)[frame.next++];
        }
        if (next) {
            visit(next);  // may grow `path`: `frame` is not used after this
        } else {
            if (frame.tracked)
                on_path.erase(frame.obj);
            path.pop_back();
        }
    }
}

}  // namespace tessmir::serialization::object_stream

// What an object stream may make the restricted reader hold and do, in
// proportion to its size.
//
// Every counted length is checked against the bytes that remain before
// anything is allocated (the reader does that as it reads). Beyond that:
// sizes written as numbers (bytearray(n), the shape given to _reconstruct, a
// scalar without data) may ask for at most kAllowancePerByte bytes per byte
// of stream (plus kAllowanceFloor) in total; hashable containers (tuples,
// frozensets, element types, object arrays) may nest at most kMaxNesting
// deep, since hashing and freeing them recurses on the C stack; and the
// hashing the reader does (dict keys, set and frozenset items) may visit at
// most kHashPerByte objects per byte of stream (plus kHashFloor) in total.
// Hashing a tuple or an element type visits everything inside it and caches
// nothing, so without that bound a few dozen bytes of shared references
// (t = (t, t), memoized, thirty times over) make a single dict key cost
// billions of steps. The value handed back is bounded too, by what printing,
// hashing or copying it costs. The allowances themselves are set in
// object_stream_limits.cpp.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/dtype_structure.hpp"

namespace tessmir::serialization::object_stream {

// The byte size of an array of `dims` items of `itemsize` bytes, and its item
// count in `count` unless null; refused when either overflows.
int64_t array_bytes(const std::vector<npy_intp> &dims, int64_t itemsize, int64_t *count);

// What a stream has made the reader do so far, against its allowances.
class Limits {
public:
    // For a stream of `size` bytes.
    explicit Limits(Py_ssize_t size);

    // ---- sizes written as numbers
    void charge(int64_t bytes, const char *what);
    // Charges an array of `dims` elements of `dtype` against the allowance,
    // in bytes or in expanded values, whichever is more.
    void charge_array(const std::vector<npy_intp> &dims, nb::handle dtype, int64_t *count);

    // ---- nesting of hashable containers
    uint32_t nesting_of(nb::handle obj) const;
    uint32_t nesting_of_items(nb::handle iterable) const;
    // `cost`: the objects hashing `obj` visits, when more than hash_cost's
    // default for it (else 0).
    void note_nesting(nb::handle obj, uint32_t items_nesting, uint64_t cost = 0);

    // ---- hashing work
    uint64_t hash_cost(nb::handle obj);
    uint64_t items_cost(nb::handle sequence);  // 1 + the cost of the items
    void charge_hash(nb::handle key);
    void spend_hashing(uint64_t cost);
    // For set(x) and frozenset(x): hashing the items x yields.
    void charge_hash_items(nb::handle args);

    // ---- element types: what they expand to
    struct DtypeInfo {
        uint64_t nodes;  // element types met when printing or hashing it, shared ones each time
        uint64_t items;  // values in one element, sub-arrays expanded
        nb::object obj;
    };
    const DtypeInfo &dtype_info(nb::handle descr, uint32_t depth = 0);

    // ---- the value handed back
    // An object pushed again (memo, DUP).
    void note_repeated(nb::handle obj);
    // Refuses a value that costs more to print, hash or copy than the stream
    // allows; walked only when the stream shared an object other than a
    // plain value.
    void check_value(nb::handle value) {
        if (shared_)
            walk_value(value);
    }

private:
    uint64_t iteration_hash_cost(nb::handle iterable);
    uint64_t print_cost(PyObject *obj);
    nb::object parts(PyObject *obj);
    void walk_value(nb::handle value);

    int64_t allowance_;
    int64_t hash_allowance_;
    const uint64_t value_allowance_;
    // An object other than a plain value was pushed twice (memo, DUP): the
    // value may be a graph, walked at the end. Plain values pushed again
    // only add what printing them costs each time.
    bool shared_ = false;
    uint64_t repeated_cost_ = 0;
    std::unordered_map<PyObject *, DtypeInfo> dtypes_;
    // Nesting depth (and hashing cost) of the containers deeper than 1,
    // holding them so that no other object can take their address while the
    // stream is read.
    struct Tracked {
        uint32_t depth;
        uint64_t cost;
        nb::object obj;
    };
    std::unordered_map<PyObject *, Tracked> nesting_;
};

}  // namespace tessmir::serialization::object_stream

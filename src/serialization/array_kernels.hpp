// Array kernels: the elements of a strided array copied into row-major order,
// on raw memory, without Python.
#pragma once

#include <cstdint>

namespace tessmir::serialization {

// The most axes gather_row_major takes (NumPy's own limit).
constexpr int kMaxGatherAxes = 64;

// Copies the elements of the array at `src` (`nd` axes of lengths `shape`
// and byte strides `strides`, elements of `itemsize` bytes) into `dst` in
// row-major order. Lengths and strides are NumPy's (npy_intp is intptr_t).
// Needs no GIL.
void gather_row_major(const char *src, int nd, const std::intptr_t *shape,
                      const std::intptr_t *strides, std::intptr_t itemsize, char *dst);

}  // namespace tessmir::serialization

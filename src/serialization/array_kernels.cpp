// Array kernels: the elements of a strided array copied into row-major order.
//
// Axes of length one are dropped and axes contiguous with each other merged
// first; then each row is copied straight, or, when some axis runs faster
// through memory than the last one (a transposed view, for instance), each
// plane spanned by those two axes is copied tile by tile so that both sides
// stay in cache, with small blocks transposed in SSE2 registers where the
// elements lie next to each other.
#include "serialization/array_kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessmir::serialization {

using std::intptr_t;

namespace {

template <typename T>
void gather_row(const char *src, intptr_t stride, intptr_t n, char *dst) {
    for (intptr_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i * stride, sizeof v);
        std::memcpy(dst + i * static_cast<intptr_t>(sizeof v), &v, sizeof v);
    }
}

void gather_row_any(const char *src, intptr_t stride, intptr_t n, intptr_t itemsize, char *dst) {
    if (stride == itemsize) {
        std::memcpy(dst, src, static_cast<size_t>(n * itemsize));
        return;
    }
    switch (itemsize) {
    case 1: gather_row<uint8_t>(src, stride, n, dst); return;
    case 2: gather_row<uint16_t>(src, stride, n, dst); return;
    case 4: gather_row<uint32_t>(src, stride, n, dst); return;
    case 8: gather_row<uint64_t>(src, stride, n, dst); return;
    default:
        for (intptr_t i = 0; i < n; ++i)
            std::memcpy(dst + i * itemsize, src + i * stride, static_cast<size_t>(itemsize));
    }
}

// Planes whose source runs fastest along their rows while the destination
// runs fastest along their columns (a transposed view, for instance).
// Element (r, c) is read at src + r * src_row + c * src_col and written at
// dst + r * dst_row + c * sizeof(element). A plane is walked in square tiles
// of Block::kTile elements, so that both sides stay in cache, and each tile
// in square blocks of Block::kSize elements that Block::copy copies at once;
// the rows and columns a tile has left over past its last whole block go
// element by element.

// One element at a time, for any row stride.
template <typename T>
struct OneElement {
    using Element = T;
    static constexpr intptr_t kSize = 1;
    static constexpr intptr_t kTile = 8;
    static void copy(const char *src, intptr_t src_col, char *dst, intptr_t dst_row) {
        T v;
        std::memcpy(&v, src, sizeof v);
        std::memcpy(dst, &v, sizeof v);
    }
};

template <typename Block>
void gather_plane_tiled(const char *src, intptr_t rows, intptr_t cols, intptr_t src_row,
                        intptr_t src_col, char *dst, intptr_t dst_row) {
    using Element = typename Block::Element;
    constexpr intptr_t size = sizeof(Element);
    constexpr intptr_t n = Block::kSize;
    constexpr intptr_t tile = Block::kTile;
    for (intptr_t r0 = 0; r0 < rows; r0 += tile) {
        const intptr_t r1 = std::min(rows, r0 + tile);
        const intptr_t r_blocks = r1 - (r1 - r0) % n;  // the rows whole blocks cover
        for (intptr_t c0 = 0; c0 < cols; c0 += tile) {
            const intptr_t c1 = std::min(cols, c0 + tile);
            const intptr_t c_blocks = c1 - (c1 - c0) % n;
            for (intptr_t r = r0; r < r_blocks; r += n)
                for (intptr_t c = c0; c < c_blocks; c += n)
                    Block::copy(src + r * src_row + c * src_col, src_col,
                                dst + r * dst_row + c * size, dst_row);
            if constexpr (n > 1) {
                using One = OneElement<Element>;
                if (c_blocks < c1)  // the columns right of the blocks
                    gather_plane_tiled<One>(src + r0 * src_row + c_blocks * src_col, r_blocks - r0,
                                            c1 - c_blocks, src_row, src_col,
                                            dst + r0 * dst_row + c_blocks * size, dst_row);
                if (r_blocks < r1)  // the rows below them, full width
                    gather_plane_tiled<One>(src + r_blocks * src_row + c0 * src_col, r1 - r_blocks,
                                            c1 - c0, src_row, src_col,
                                            dst + r_blocks * dst_row + c0 * size, dst_row);
            }
        }
    }
}

#if defined(__SSE2__)
template <int Width>
__m128i interleave_low(__m128i a, __m128i b) {
    if constexpr (Width == 1)
        return _mm_unpacklo_epi8(a, b);
    else if constexpr (Width == 2)
        return _mm_unpacklo_epi16(a, b);
    else if constexpr (Width == 4)
        return _mm_unpacklo_epi32(a, b);
    else
        return _mm_unpacklo_epi64(a, b);
}

template <int Width>
__m128i interleave_high(__m128i a, __m128i b) {
    if constexpr (Width == 1)
        return _mm_unpackhi_epi8(a, b);
    else if constexpr (Width == 2)
        return _mm_unpackhi_epi16(a, b);
    else if constexpr (Width == 4)
        return _mm_unpackhi_epi32(a, b);
    else
        return _mm_unpackhi_epi64(a, b);
}

// Transposes N registers of N elements each, starting with Width-byte
// elements: each step interleaves pairs of registers in runs of Width bytes,
// then the next step does the same in runs twice as long, until the runs
// are 8 bytes long and every register holds one column.
template <int Width, int N>
void transpose_registers(__m128i (&rows)[N]) {
    constexpr int group = 16 / Width;  // registers whose runs mix in this step
    __m128i out[N];
    for (int h = 0; h < N; h += group)
        for (int k = 0; k < group / 2; ++k) {
            out[h + k] = interleave_low<Width>(rows[h + 2 * k], rows[h + 2 * k + 1]);
            out[h + k + group / 2] = interleave_high<Width>(rows[h + 2 * k], rows[h + 2 * k + 1]);
        }
    for (int i = 0; i < N; ++i)
        rows[i] = out[i];
    if constexpr (Width < 8)
        transpose_registers<2 * Width>(rows);
}

// Blocks of 16 by 16 bytes (16 x 16 one-byte elements, down to 2 x 2
// eight-byte ones) transposed in SSE2 registers, for elements that lie next
// to each other along the rows (src_row is the element size).
template <typename T>
struct RegisterBlock {
    using Element = T;
    static constexpr intptr_t kSize = 16 / sizeof(T);
    static constexpr intptr_t kTile = sizeof(T) <= 2 ? 32 : 16;
    static void copy(const char *src, intptr_t src_col, char *dst, intptr_t dst_row) {
        __m128i rows[kSize];
        for (intptr_t i = 0; i < kSize; ++i)
            rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * src_col));
        transpose_registers<sizeof(T)>(rows);
        for (intptr_t i = 0; i < kSize; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i * dst_row), rows[i]);
    }
};
#endif

template <typename T>
void gather_plane(const char *src, intptr_t rows, intptr_t cols, intptr_t src_row, intptr_t src_col,
                  char *dst, intptr_t dst_row) {
#if defined(__SSE2__)
    if (src_row == static_cast<intptr_t>(sizeof(T)))
        return gather_plane_tiled<RegisterBlock<T>>(src, rows, cols, src_row, src_col, dst,
                                                    dst_row);
#endif
    gather_plane_tiled<OneElement<T>>(src, rows, cols, src_row, src_col, dst, dst_row);
}

void gather_plane_any(const char *src, intptr_t rows, intptr_t cols, intptr_t src_row,
                      intptr_t src_col, char *dst, intptr_t dst_row, intptr_t itemsize) {
    switch (itemsize) {
    case 1: return gather_plane<uint8_t>(src, rows, cols, src_row, src_col, dst, dst_row);
    case 2: return gather_plane<uint16_t>(src, rows, cols, src_row, src_col, dst, dst_row);
    case 4: return gather_plane<uint32_t>(src, rows, cols, src_row, src_col, dst, dst_row);
    case 8: return gather_plane<uint64_t>(src, rows, cols, src_row, src_col, dst, dst_row);
    default:
        for (intptr_t r = 0; r < rows; ++r)
            gather_row_any(src + r * src_row, src_col, cols, itemsize, dst + r * dst_row);
    }
}

}  // namespace

void gather_row_major(const char *src, int nd_in, const intptr_t *shape_in,
                      const intptr_t *strides_in, intptr_t itemsize, char *dst) {
    // Drop unit axes and merge axes that are contiguous with each other.
    intptr_t shape[kMaxGatherAxes], stride[kMaxGatherAxes];
    int nd = 0;
    for (int i = 0; i < nd_in; ++i) {
        if (shape_in[i] == 1)
            continue;
        if (nd > 0 && stride[nd - 1] == strides_in[i] * shape_in[i]) {
            shape[nd - 1] *= shape_in[i];
            stride[nd - 1] = strides_in[i];
        } else {
            shape[nd] = shape_in[i];
            stride[nd] = strides_in[i];
            ++nd;
        }
    }
    if (nd == 0) {
        std::memcpy(dst, src, static_cast<size_t>(itemsize));
        return;
    }
    intptr_t dst_stride[kMaxGatherAxes];
    dst_stride[nd - 1] = itemsize;
    for (int i = nd - 2; i >= 0; --i)
        dst_stride[i] = dst_stride[i + 1] * shape[i + 1];

    const int last = nd - 1;
    int fast = -1;  // an axis the source runs along faster than along the last one
    if (stride[last] != itemsize)
        for (int i = 0; i < last; ++i)
            if (std::llabs(stride[i]) < std::llabs(stride[last]) &&
                (fast < 0 || std::llabs(stride[i]) < std::llabs(stride[fast])))
                fast = i;

    int outer[kMaxGatherAxes];
    int k = 0;
    for (int i = 0; i < last; ++i)
        if (i != fast)
            outer[k++] = i;
    intptr_t index[kMaxGatherAxes] = {};
    intptr_t src_off = 0, dst_off = 0;
    for (;;) {
        if (fast >= 0)
            gather_plane_any(src + src_off, shape[fast], shape[last], stride[fast], stride[last],
                             dst + dst_off, dst_stride[fast], itemsize);
        else
            gather_row_any(src + src_off, stride[last], shape[last], itemsize, dst + dst_off);
        int t = k - 1;
        for (; t >= 0; --t) {
            int d = outer[t];
            if (++index[t] < shape[d]) {
                src_off += stride[d];
                dst_off += dst_stride[d];
                break;
            }
            src_off -= stride[d] * (shape[d] - 1);
            dst_off -= dst_stride[d] * (shape[d] - 1);
            index[t] = 0;
        }
        if (t < 0)
            break;
    }
}

}  // namespace tessmir::serialization

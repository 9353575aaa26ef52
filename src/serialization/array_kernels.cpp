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
#include <xmmintrin.h>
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

// A plane whose source runs fastest along its rows while the destination
// runs fastest along its columns (a transposed view, for instance), copied
// tile by tile so that both sides stay in cache. Element (r, c) is read at
// src + r * src_row + c * src_col and written at dst + r * dst_row + c * size.
template <typename T>
void gather_plane(const char *src, intptr_t rows, intptr_t cols, intptr_t src_row,
                  intptr_t src_col, char *dst, intptr_t dst_row) {
    constexpr intptr_t kTile = 8;
    constexpr intptr_t size = sizeof(T);
    for (intptr_t r0 = 0; r0 < rows; r0 += kTile) {
        intptr_t r1 = std::min(rows, r0 + kTile);
        for (intptr_t c0 = 0; c0 < cols; c0 += kTile) {
            intptr_t c1 = std::min(cols, c0 + kTile);
            for (intptr_t r = r0; r < r1; ++r)
                for (intptr_t c = c0; c < c1; ++c) {
                    T v;
                    std::memcpy(&v, src + r * src_row + c * src_col, sizeof v);
                    std::memcpy(dst + r * dst_row + c * size, &v, sizeof v);
                }
        }
    }
}

#if defined(__SSE2__)
// The same for 4-byte elements lying next to each other along the rows:
// 4 x 4 blocks transposed in registers, in 16 x 16 tiles.
void gather_plane_4x4(const char *src, intptr_t rows, intptr_t cols, intptr_t src_col, char *dst,
                      intptr_t dst_row) {
    constexpr intptr_t kTile = 16;
    for (intptr_t r0 = 0; r0 < rows; r0 += kTile) {
        intptr_t r1 = std::min(rows, r0 + kTile);
        for (intptr_t c0 = 0; c0 < cols; c0 += kTile) {
            intptr_t c1 = std::min(cols, c0 + kTile);
            intptr_t r = r0;
            for (; r + 4 <= r1; r += 4) {
                intptr_t c = c0;
                for (; c + 4 <= c1; c += 4) {
                    const char *s = src + r * 4 + c * src_col;
                    __m128 a = _mm_loadu_ps(reinterpret_cast<const float *>(s));
                    __m128 b = _mm_loadu_ps(reinterpret_cast<const float *>(s + src_col));
                    __m128 e = _mm_loadu_ps(reinterpret_cast<const float *>(s + 2 * src_col));
                    __m128 f = _mm_loadu_ps(reinterpret_cast<const float *>(s + 3 * src_col));
                    _MM_TRANSPOSE4_PS(a, b, e, f);
                    char *d = dst + r * dst_row + c * 4;
                    _mm_storeu_ps(reinterpret_cast<float *>(d), a);
                    _mm_storeu_ps(reinterpret_cast<float *>(d + dst_row), b);
                    _mm_storeu_ps(reinterpret_cast<float *>(d + 2 * dst_row), e);
                    _mm_storeu_ps(reinterpret_cast<float *>(d + 3 * dst_row), f);
                }
                if (c < c1)
                    gather_plane<uint32_t>(src + r * 4 + c * src_col, 4, c1 - c, 4, src_col,
                                           dst + r * dst_row + c * 4, dst_row);
            }
            if (r < r1)
                gather_plane<uint32_t>(src + r * 4 + c0 * src_col, r1 - r, c1 - c0, 4, src_col,
                                       dst + r * dst_row + c0 * 4, dst_row);
        }
    }
}

// 8-byte elements lying next to each other along the rows: 2 x 2 blocks.
void gather_plane_2x2(const char *src, intptr_t rows, intptr_t cols, intptr_t src_col, char *dst,
                      intptr_t dst_row) {
    constexpr intptr_t kTile = 16;
    for (intptr_t r0 = 0; r0 < rows; r0 += kTile) {
        intptr_t r1 = std::min(rows, r0 + kTile);
        for (intptr_t c0 = 0; c0 < cols; c0 += kTile) {
            intptr_t c1 = std::min(cols, c0 + kTile);
            intptr_t r = r0;
            for (; r + 2 <= r1; r += 2) {
                intptr_t c = c0;
                for (; c + 2 <= c1; c += 2) {
                    const char *s = src + r * 8 + c * src_col;
                    __m128d a = _mm_loadu_pd(reinterpret_cast<const double *>(s));
                    __m128d b = _mm_loadu_pd(reinterpret_cast<const double *>(s + src_col));
                    char *d = dst + r * dst_row + c * 8;
                    _mm_storeu_pd(reinterpret_cast<double *>(d), _mm_unpacklo_pd(a, b));
                    _mm_storeu_pd(reinterpret_cast<double *>(d + dst_row), _mm_unpackhi_pd(a, b));
                }
                if (c < c1)
                    gather_plane<uint64_t>(src + r * 8 + c * src_col, 2, c1 - c, 8, src_col,
                                           dst + r * dst_row + c * 8, dst_row);
            }
            if (r < r1)
                gather_plane<uint64_t>(src + r * 8 + c0 * src_col, r1 - r, c1 - c0, 8, src_col,
                                       dst + r * dst_row + c0 * 8, dst_row);
        }
    }
}

// 2-byte elements: 8 x 8 blocks.
void gather_plane_8x8(const char *src, intptr_t rows, intptr_t cols, intptr_t src_col, char *dst,
                      intptr_t dst_row) {
    constexpr intptr_t kTile = 32;
    for (intptr_t r0 = 0; r0 < rows; r0 += kTile) {
        intptr_t r1 = std::min(rows, r0 + kTile);
        for (intptr_t c0 = 0; c0 < cols; c0 += kTile) {
            intptr_t c1 = std::min(cols, c0 + kTile);
            intptr_t r = r0;
            for (; r + 8 <= r1; r += 8) {
                intptr_t c = c0;
                for (; c + 8 <= c1; c += 8) {
                    const char *s = src + r * 2 + c * src_col;
                    __m128i x[8], a[8], b[8];
                    for (int i = 0; i < 8; ++i)
                        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i * src_col));
                    for (int i = 0; i < 4; ++i) {
                        a[i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
                        a[i + 4] = _mm_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
                    }
                    for (int h = 0; h < 8; h += 4)
                        for (int i = 0; i < 2; ++i) {
                            b[h + i] = _mm_unpacklo_epi32(a[h + 2 * i], a[h + 2 * i + 1]);
                            b[h + i + 2] = _mm_unpackhi_epi32(a[h + 2 * i], a[h + 2 * i + 1]);
                        }
                    char *d = dst + r * dst_row + c * 2;
                    for (int i = 0; i < 4; ++i) {
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * i) * dst_row),
                                         _mm_unpacklo_epi64(b[2 * i], b[2 * i + 1]));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (2 * i + 1) * dst_row),
                                         _mm_unpackhi_epi64(b[2 * i], b[2 * i + 1]));
                    }
                }
                if (c < c1)
                    gather_plane<uint16_t>(src + r * 2 + c * src_col, 8, c1 - c, 2, src_col,
                                           dst + r * dst_row + c * 2, dst_row);
            }
            if (r < r1)
                gather_plane<uint16_t>(src + r * 2 + c0 * src_col, r1 - r, c1 - c0, 2, src_col,
                                       dst + r * dst_row + c0 * 2, dst_row);
        }
    }
}

// 1-byte elements: 16 x 16 blocks.
void gather_plane_16x16(const char *src, intptr_t rows, intptr_t cols, intptr_t src_col,
                        char *dst, intptr_t dst_row) {
    constexpr intptr_t kTile = 32;
    for (intptr_t r0 = 0; r0 < rows; r0 += kTile) {
        intptr_t r1 = std::min(rows, r0 + kTile);
        for (intptr_t c0 = 0; c0 < cols; c0 += kTile) {
            intptr_t c1 = std::min(cols, c0 + kTile);
            intptr_t r = r0;
            for (; r + 16 <= r1; r += 16) {
                intptr_t c = c0;
                for (; c + 16 <= c1; c += 16) {
                    const char *s = src + r + c * src_col;
                    __m128i x[16], t[16], u[16], w[16];
                    for (int i = 0; i < 16; ++i)
                        x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i * src_col));
                    for (int k = 0; k < 8; ++k) {
                        t[k] = _mm_unpacklo_epi8(x[2 * k], x[2 * k + 1]);
                        t[k + 8] = _mm_unpackhi_epi8(x[2 * k], x[2 * k + 1]);
                    }
                    for (int h = 0; h < 16; h += 8)
                        for (int k = 0; k < 4; ++k) {
                            u[h + k] = _mm_unpacklo_epi16(t[h + 2 * k], t[h + 2 * k + 1]);
                            u[h + k + 4] = _mm_unpackhi_epi16(t[h + 2 * k], t[h + 2 * k + 1]);
                        }
                    for (int q = 0; q < 16; q += 4)
                        for (int k = 0; k < 2; ++k) {
                            w[q + k] = _mm_unpacklo_epi32(u[q + 2 * k], u[q + 2 * k + 1]);
                            w[q + k + 2] = _mm_unpackhi_epi32(u[q + 2 * k], u[q + 2 * k + 1]);
                        }
                    char *d = dst + r * dst_row + c;
                    for (int q = 0; q < 16; q += 4)
                        for (int k = 0; k < 2; ++k) {
                            __m128i lo = w[q + 2 * k], hi = w[q + 2 * k + 1];
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (q + 2 * k) * dst_row),
                                             _mm_unpacklo_epi64(lo, hi));
                            _mm_storeu_si128(
                                reinterpret_cast<__m128i *>(d + (q + 2 * k + 1) * dst_row),
                                _mm_unpackhi_epi64(lo, hi));
                        }
                }
                if (c < c1)
                    gather_plane<uint8_t>(src + r + c * src_col, 16, c1 - c, 1, src_col,
                                          dst + r * dst_row + c, dst_row);
            }
            if (r < r1)
                gather_plane<uint8_t>(src + r + c0 * src_col, r1 - r, c1 - c0, 1, src_col,
                                      dst + r * dst_row + c0, dst_row);
        }
    }
}
#endif

void gather_plane_any(const char *src, intptr_t rows, intptr_t cols, intptr_t src_row,
                      intptr_t src_col, char *dst, intptr_t dst_row, intptr_t itemsize) {
    switch (itemsize) {
    case 1:
#if defined(__SSE2__)
        if (src_row == 1)
            return gather_plane_16x16(src, rows, cols, src_col, dst, dst_row);
#endif
        gather_plane<uint8_t>(src, rows, cols, src_row, src_col, dst, dst_row);
        return;
    case 2:
#if defined(__SSE2__)
        if (src_row == 2)
            return gather_plane_8x8(src, rows, cols, src_col, dst, dst_row);
#endif
        gather_plane<uint16_t>(src, rows, cols, src_row, src_col, dst, dst_row);
        return;
    case 4:
#if defined(__SSE2__)
        if (src_row == 4)
            return gather_plane_4x4(src, rows, cols, src_col, dst, dst_row);
#endif
        gather_plane<uint32_t>(src, rows, cols, src_row, src_col, dst, dst_row);
        return;
    case 8:
#if defined(__SSE2__)
        if (src_row == 8)
            return gather_plane_2x2(src, rows, cols, src_col, dst, dst_row);
#endif
        gather_plane<uint64_t>(src, rows, cols, src_row, src_col, dst, dst_row);
        return;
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

// tessmir.serialization.numpy_serializer: the array codec.
//
// The array payload is a header packed like struct format
// "=BB{N}IB{M}s" (compression flag, dimension count, the lengths, dtype
// string length, dtype string) followed by the element bytes in row-major
// order, raw or as one zlib stream. The writer produces the whole payload in
// one pre-sized byte string: contiguous arrays are copied once, straight
// from their memory, and strided arrays are gathered once, in tiles when
// their fastest axis is not the last one. The reader checks every bound
// before it uses it, inflates no further than the size its header promises,
// and builds the array over the element bytes.
#include "serialization/numpy_serializer.hpp"

#include "runtime/threads.hpp"
#include <optional>

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/object_stream_reader.hpp"

namespace tessmir::serialization {

namespace {

// Dimension counts the reader accepts; the writer refuses the others.
constexpr int kMaxDims = 32;
// Copies and zlib runs above this size release the GIL.
constexpr size_t kReleaseGilAbove = 256 * 1024;

rt::ModuleGlobals globals;

nb::object module_global(const char *name) { return globals[name]; }

using rt::checked;

using rt::truthy;

nb::handle zlib_error() {
    static nb::handle type = rt::cached_attr("zlib", "error");
    return type;
}

// Raises type(message) with `context` (an exception instance) as its
// __context__, as a raise inside an except block does.
[[noreturn]] void raise_with_context(nb::handle type, const std::string &message,
                                     nb::handle context) {
    nb::object exc = type(nb::str(message.data(), message.size()));
    PyException_SetContext(exc.ptr(), nb::borrow(context).release().ptr());
    PyErr_SetRaisedException(exc.release().ptr());
    throw nb::python_error();
}

// ---- writing ----------------------------------------------------------------

// The struct format of the header, for the cases where struct itself must
// report a field out of range.
nb::object struct_header(nb::handle flag, nb::handle ndim, nb::handle shape, nb::handle dtype_str) {
    Py_ssize_t n = nb::len(shape);
    std::string format =
        "=BB" + std::to_string(n) + "IB" + std::to_string(nb::len(dtype_str)) + "s";
    nb::list args;
    args.append(flag);
    args.append(ndim);
    for (nb::handle length : shape)
        args.append(length);
    args.append(nb::len(dtype_str));
    args.append(dtype_str);
    return module_global("struct").attr("pack")(format, *nb::tuple(args));
}

[[noreturn]] void refuse_dimensions(long long ndim) {
    rt::raise(PyExc_ValueError, "Cannot serialize array with " + std::to_string(ndim) +
                                    " dimensions: the array payload holds 1 to " +
                                    std::to_string(kMaxDims));
}

[[noreturn]] void refuse_objects(nb::handle dtype) {
    rt::raise(PyExc_ValueError, "Cannot serialize array of dtype " + rt::text(dtype) +
                                    ": its elements are references to Python objects, not data");
}

int checked_level(int level) {
    if (level < -1 || level > 9)
        rt::raise(zlib_error(), "Bad compression level");
    return level;
}

// What the writer needs of one array, every check done.
struct Plan {
    nb::object array;         // the array to write (an ndarray unless `generic`)
    std::string header;       // the packed header
    Py_ssize_t nbytes = 0;    // element bytes
    bool generic = false;     // an object that only looks like an array: tobytes() gives its data
};

Plan plan_generic(nb::object array, bool compress);

Plan plan_payload(nb::handle obj, bool compress) {
    rt::numpy_api();
    nb::object array = nb::borrow(obj);
    if (!PyArray_CheckExact(array.ptr())) {
        // Anything but a plain ndarray is handled as a Python object would
        // be: a missing attribute raises its AttributeError, and a subclass
        // writes what its own tobytes gives (a masked array its fill values).
        nb::object flags = array.attr("flags");
        if (truthy(flags["C_CONTIGUOUS"]))
            return plan_generic(array, compress);
        array = module_global("np").attr("ascontiguousarray")(array);
        if (!PyArray_CheckExact(array.ptr()))
            return plan_generic(array, compress);
    }
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.ptr());
    int nd = PyArray_NDIM(arr);
    if (nd < 1 || nd > kMaxDims)
        refuse_dimensions(nd);
    PyArray_Descr *descr = PyArray_DESCR(arr);
    if (PyDataType_REFCHK(descr))
        refuse_objects(nb::handle(reinterpret_cast<PyObject *>(descr)));

    nb::object dtype_text = nb::handle(reinterpret_cast<PyObject *>(descr)).attr("str");
    Py_ssize_t m = 0;
    const char *dtype_str = PyUnicode_AsUTF8AndSize(dtype_text.ptr(), &m);
    if (!dtype_str)
        throw nb::python_error();
    const npy_intp *dims = PyArray_DIMS(arr);
    bool fits = m <= 255;
    for (int i = 0; i < nd; ++i)
        fits = fits && dims[i] <= static_cast<npy_intp>(UINT32_MAX);
    if (!fits) {
        struct_header(nb::int_(compress ? 1 : 0), nb::int_(nd), array.attr("shape"),
                      dtype_text.attr("encode")("ascii"));
        rt::raise(PyExc_ValueError, "array header does not fit its fields");  // not reached
    }

    Plan plan;
    plan.header.reserve(3 + 4 * static_cast<size_t>(nd) + static_cast<size_t>(m));
    plan.header.push_back(static_cast<char>(compress ? 1 : 0));
    plan.header.push_back(static_cast<char>(nd));
    for (int i = 0; i < nd; ++i) {
        uint32_t length = static_cast<uint32_t>(dims[i]);
        plan.header.append(reinterpret_cast<const char *>(&length), sizeof length);
    }
    plan.header.push_back(static_cast<char>(m));
    plan.header.append(dtype_str, static_cast<size_t>(m));
    plan.nbytes = PyArray_NBYTES(arr);
    plan.array = std::move(array);
    return plan;
}

Plan plan_generic(nb::object array, bool compress) {
    nb::object ndim = array.attr("ndim");
    long long nd = PyLong_AsLongLong(ndim.ptr());
    if (nd == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (nd < 1 || nd > kMaxDims)
        refuse_dimensions(nd);
    nb::object dtype = array.attr("dtype");
    if (nb::hasattr(dtype, "hasobject") && truthy(dtype.attr("hasobject")))
        refuse_objects(dtype);
    nb::object dtype_str = dtype.attr("str").attr("encode")("ascii");
    nb::object header =
        struct_header(nb::int_(compress ? 1 : 0), ndim, array.attr("shape"), dtype_str);
    Plan plan;
    plan.header.assign(PyBytes_AS_STRING(header.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(header.ptr())));
    plan.array = std::move(array);
    plan.generic = true;
    return plan;
}

template <typename T>
void gather_row(const char *src, npy_intp stride, npy_intp n, char *dst) {
    for (npy_intp i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i * stride, sizeof v);
        std::memcpy(dst + i * static_cast<npy_intp>(sizeof v), &v, sizeof v);
    }
}

void gather_row_any(const char *src, npy_intp stride, npy_intp n, npy_intp itemsize, char *dst) {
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
        for (npy_intp i = 0; i < n; ++i)
            std::memcpy(dst + i * itemsize, src + i * stride, static_cast<size_t>(itemsize));
    }
}

// A plane whose source runs fastest along its rows while the destination
// runs fastest along its columns (a transposed view, for instance), copied
// tile by tile so that both sides stay in cache. Element (r, c) is read at
// src + r * src_row + c * src_col and written at dst + r * dst_row + c * size.
template <typename T>
void gather_plane(const char *src, npy_intp rows, npy_intp cols, npy_intp src_row,
                  npy_intp src_col, char *dst, npy_intp dst_row) {
    constexpr npy_intp kTile = 8;
    constexpr npy_intp size = sizeof(T);
    for (npy_intp r0 = 0; r0 < rows; r0 += kTile) {
        npy_intp r1 = std::min(rows, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols; c0 += kTile) {
            npy_intp c1 = std::min(cols, c0 + kTile);
            for (npy_intp r = r0; r < r1; ++r)
                for (npy_intp c = c0; c < c1; ++c) {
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
void gather_plane_4x4(const char *src, npy_intp rows, npy_intp cols, npy_intp src_col, char *dst,
                      npy_intp dst_row) {
    constexpr npy_intp kTile = 16;
    for (npy_intp r0 = 0; r0 < rows; r0 += kTile) {
        npy_intp r1 = std::min(rows, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols; c0 += kTile) {
            npy_intp c1 = std::min(cols, c0 + kTile);
            npy_intp r = r0;
            for (; r + 4 <= r1; r += 4) {
                npy_intp c = c0;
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
void gather_plane_2x2(const char *src, npy_intp rows, npy_intp cols, npy_intp src_col, char *dst,
                      npy_intp dst_row) {
    constexpr npy_intp kTile = 16;
    for (npy_intp r0 = 0; r0 < rows; r0 += kTile) {
        npy_intp r1 = std::min(rows, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols; c0 += kTile) {
            npy_intp c1 = std::min(cols, c0 + kTile);
            npy_intp r = r0;
            for (; r + 2 <= r1; r += 2) {
                npy_intp c = c0;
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
void gather_plane_8x8(const char *src, npy_intp rows, npy_intp cols, npy_intp src_col, char *dst,
                      npy_intp dst_row) {
    constexpr npy_intp kTile = 32;
    for (npy_intp r0 = 0; r0 < rows; r0 += kTile) {
        npy_intp r1 = std::min(rows, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols; c0 += kTile) {
            npy_intp c1 = std::min(cols, c0 + kTile);
            npy_intp r = r0;
            for (; r + 8 <= r1; r += 8) {
                npy_intp c = c0;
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
void gather_plane_16x16(const char *src, npy_intp rows, npy_intp cols, npy_intp src_col,
                        char *dst, npy_intp dst_row) {
    constexpr npy_intp kTile = 32;
    for (npy_intp r0 = 0; r0 < rows; r0 += kTile) {
        npy_intp r1 = std::min(rows, r0 + kTile);
        for (npy_intp c0 = 0; c0 < cols; c0 += kTile) {
            npy_intp c1 = std::min(cols, c0 + kTile);
            npy_intp r = r0;
            for (; r + 16 <= r1; r += 16) {
                npy_intp c = c0;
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

void gather_plane_any(const char *src, npy_intp rows, npy_intp cols, npy_intp src_row,
                      npy_intp src_col, char *dst, npy_intp dst_row, npy_intp itemsize) {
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
        for (npy_intp r = 0; r < rows; ++r)
            gather_row_any(src + r * src_row, src_col, cols, itemsize, dst + r * dst_row);
    }
}

// Copies any strided array into `dst` in row-major order. Needs no GIL.
void gather(const char *src, int nd_in, const npy_intp *shape_in, const npy_intp *strides_in,
            npy_intp itemsize, char *dst) {
    // Drop unit axes and merge axes that are contiguous with each other.
    npy_intp shape[NPY_MAXDIMS], stride[NPY_MAXDIMS];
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
    npy_intp dst_stride[NPY_MAXDIMS];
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

    int outer[NPY_MAXDIMS];
    int k = 0;
    for (int i = 0; i < last; ++i)
        if (i != fast)
            outer[k++] = i;
    npy_intp index[NPY_MAXDIMS] = {};
    npy_intp src_off = 0, dst_off = 0;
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

// Writes the element bytes of an ndarray in row-major order into `dst`.
void copy_elements(PyArrayObject *arr, char *dst, size_t nbytes) {
    if (nbytes == 0)
        return;
    const char *src = static_cast<const char *>(PyArray_DATA(arr));
    auto copy = [&] {
        if (PyArray_IS_C_CONTIGUOUS(arr))
            std::memcpy(dst, src, nbytes);
        else
            gather(src, PyArray_NDIM(arr), PyArray_DIMS(arr), PyArray_STRIDES(arr),
                   PyArray_ITEMSIZE(arr), dst);
    };
    if (nbytes > kReleaseGilAbove) {
        rt::GilRelease release;
        copy();
    } else {
        copy();
    }
}

// Large buffers are written once right after they are allocated, so their
// first touch is all page faults: like NumPy's own allocator, ask the kernel
// for huge pages there (where transparent huge pages are on "madvise").
void advise_huge_pages(void *data, size_t size) {
    constexpr size_t kHugeAdviceAbove = size_t{4} << 20;
    if (size < kHugeAdviceAbove)
        return;
    const uintptr_t page = 4096;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

nb::object new_bytes(Py_ssize_t size) {
    nb::object bytes = checked(PyBytes_FromStringAndSize(nullptr, size));
    advise_huge_pages(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(size));
    return bytes;
}

// zlib.compress(data, level) into `out` after its first `at` bytes, then
// shrinks `out` to the end of the stream. `out` must hold at least `at` plus
// deflateBound bytes; deflate_bound() gives that figure.
size_t deflate_bound(size_t n, int level) {
    z_stream zs{};
    if (deflateInit(&zs, level) != Z_OK)
        return compressBound(static_cast<uLong>(n)) + 64;
    size_t bound = deflateBound(&zs, static_cast<uLong>(n));
    deflateEnd(&zs);
    return bound;
}

void deflate_into(const char *src, size_t n, int level, nb::object &out, size_t at) {
    z_stream zs{};
    int err = deflateInit(&zs, level);
    if (err == Z_MEM_ERROR)
        rt::raise(PyExc_MemoryError, "Out of memory while compressing data");
    if (err != Z_OK)
        rt::raise(zlib_error(), "Bad compression level");
    char *dst = PyBytes_AS_STRING(out.ptr()) + at;
    size_t cap = static_cast<size_t>(PyBytes_GET_SIZE(out.ptr())) - at;
    {
        std::optional<rt::GilRelease> release;
        if (n > kReleaseGilAbove)
            release.emplace();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(src));
        zs.next_out = reinterpret_cast<Bytef *>(dst);
        size_t in_left = n, out_left = cap;
        do {
            uInt chunk_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
            uInt chunk_out = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
            zs.avail_in = chunk_in;
            zs.avail_out = chunk_out;
            err = deflate(&zs, in_left == chunk_in ? Z_FINISH : Z_NO_FLUSH);
            in_left -= chunk_in - zs.avail_in;
            out_left -= chunk_out - zs.avail_out;
        } while (err == Z_OK || (err == Z_BUF_ERROR && out_left > 0));
        deflateEnd(&zs);
    }
    if (err != Z_STREAM_END)
        rt::raise(zlib_error(), "Error " + std::to_string(err) + " while compressing data");
    PyObject *resized = out.release().ptr();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(at + zs.total_out)) < 0)
        throw nb::python_error();
    out = nb::steal(resized);
}

nb::object write_payload(const Plan &plan, bool compress, int level, std::string_view prefix) {
    size_t head = prefix.size() + plan.header.size();
    auto put = [](char *dst, std::string_view bytes) {  // an empty view may have no address
        if (!bytes.empty())
            std::memcpy(dst, bytes.data(), bytes.size());
    };
    nb::object generic_data;
    const char *contiguous = nullptr;  // the element bytes, when they lie in one piece
    size_t nbytes = static_cast<size_t>(plan.nbytes);
    PyArrayObject *arr = nullptr;
    if (plan.generic) {
        generic_data = plan.array.attr("tobytes")();
        if (!PyBytes_Check(generic_data.ptr()))
            generic_data = checked(PyBytes_FromObject(generic_data.ptr()));
        contiguous = PyBytes_AS_STRING(generic_data.ptr());
        nbytes = static_cast<size_t>(PyBytes_GET_SIZE(generic_data.ptr()));
    } else {
        arr = reinterpret_cast<PyArrayObject *>(plan.array.ptr());
        if (PyArray_IS_C_CONTIGUOUS(arr))
            contiguous = static_cast<const char *>(PyArray_DATA(arr));
    }

    if (!compress) {
        nb::object out = new_bytes(static_cast<Py_ssize_t>(head + nbytes));
        char *dst = PyBytes_AS_STRING(out.ptr());
        put(dst, prefix);
        put(dst + prefix.size(), plan.header);
        if (arr)
            copy_elements(arr, dst + head, nbytes);
        else if (nbytes > kReleaseGilAbove) {
            rt::GilRelease release;
            std::memcpy(dst + head, contiguous, nbytes);
        } else {
            std::memcpy(dst + head, contiguous, nbytes);
        }
        return out;
    }

    // zlib reads one contiguous block: a strided array is gathered first.
    std::unique_ptr<char, decltype(&std::free)> gathered(nullptr, &std::free);
    if (!contiguous && nbytes > 0) {
        gathered.reset(static_cast<char *>(std::malloc(nbytes)));
        if (!gathered)
            throw std::bad_alloc();
        copy_elements(arr, gathered.get(), nbytes);
        contiguous = gathered.get();
    }
    nb::object out = new_bytes(static_cast<Py_ssize_t>(head + deflate_bound(nbytes, level)));
    char *dst = PyBytes_AS_STRING(out.ptr());
    put(dst, prefix);
    put(dst + prefix.size(), plan.header);
    deflate_into(contiguous ? contiguous : "", nbytes, level, out, head);
    return out;
}

// compression_level as zlib.compress takes it: an integer (or an object with
// an integer index) within C's int.
int level_argument(nb::handle level) {
    int value = PyLong_AsInt(level.ptr());
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// ---- reading ----------------------------------------------------------------

[[noreturn]] void invalid(const char *what) { rt::raise(PyExc_ValueError, what); }

// A failure inside the guarded reconstruction step: ValueError
// "Failed to reconstruct array: " and the text of the error beneath.
[[noreturn]] void reconstruct_failed(nb::python_error &e) {
    rt::raise_in_handling(PyExc_ValueError, "Failed to reconstruct array: " + rt::error_text(e), e);
}

[[noreturn]] void reconstruct_failed(const std::string &inner) {
    nb::object error = nb::handle(PyExc_ValueError)(nb::str(inner.data(), inner.size()));
    raise_with_context(PyExc_ValueError, "Failed to reconstruct array: " + inner, error);
}

// A zlib stream inflated in steps, as zlib.decompress inflates it: into an
// output buffer the caller grows up to the size the header promises, then,
// past that size, into a scratch buffer that only counts. Neither the size
// nor the soundness of a stream that inflates past its promise costs memory;
// the output buffer grows with what the stream really yields, so a header
// promising gigabytes over a few bytes allocates nothing of the sort.
class Inflater {
public:
    Inflater(const uint8_t *src, size_t n) : in_left_(n) {
        zs_.next_in = const_cast<Bytef *>(src);
        err_ = inflateInit(&zs_);
        ready_ = err_ == Z_OK;
    }
    ~Inflater() {
        if (ready_)
            inflateEnd(&zs_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Inflates into out[0, room), or only counts when `out` is null, until the
    // output is full, the stream ends or fails, or the input runs out. Needs
    // no GIL.
    void run(char *out, size_t room) {
        static thread_local char scratch[64 * 1024];
        if (!ready_ || ended_)
            return;
        for (;;) {
            if (zs_.avail_in == 0 && in_left_ > 0) {
                uInt chunk = static_cast<uInt>(std::min<size_t>(in_left_, UINT_MAX));
                zs_.avail_in = chunk;
                in_left_ -= chunk;
            }
            uInt chunk_out;
            if (out) {
                if (room == 0)
                    return;
                chunk_out = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
                zs_.next_out = reinterpret_cast<Bytef *>(out);
            } else {
                chunk_out = sizeof scratch;
                zs_.next_out = reinterpret_cast<Bytef *>(scratch);
            }
            zs_.avail_out = chunk_out;
            err_ = inflate(&zs_, in_left_ == 0 ? Z_FINISH : Z_NO_FLUSH);
            size_t made = chunk_out - zs_.avail_out;
            produced_ += made;
            if (out) {
                out += made;
                room -= made;
            }
            if (err_ == Z_STREAM_END) {
                ended_ = true;
                return;
            }
            if (err_ != Z_OK && err_ != Z_BUF_ERROR)
                return;  // the stream is broken
            if (zs_.avail_out > 0 && zs_.avail_in == 0 && in_left_ == 0)
                return;  // the input ends before the stream does
        }
    }

    bool ended() const { return ended_; }
    bool failed() const { return !ended_ && (!ready_ || (err_ != Z_OK && err_ != Z_BUF_ERROR)); }
    uint64_t produced() const { return produced_; }

    // Raises what zlib.decompress raises for this stream, if it is unsound.
    void check() const {
        if (ended_)
            return;
        if (err_ == Z_MEM_ERROR)
            rt::raise(PyExc_MemoryError, "Out of memory while decompressing data");
        const char *zmsg = err_ == Z_VERSION_ERROR ? "library version mismatch" : zs_.msg;
        if (!zmsg) {
            switch (err_) {
            case Z_BUF_ERROR: zmsg = "incomplete or truncated stream"; break;
            case Z_STREAM_ERROR: zmsg = "inconsistent stream state"; break;
            case Z_DATA_ERROR: zmsg = "invalid input data"; break;
            default: break;
            }
        }
        std::string text = "Error " + std::to_string(err_) + " while decompressing data";
        if (zmsg)
            text += std::string(": ") + std::string(zmsg).substr(0, 200);
        nb::object error = zlib_error()(nb::str(text.data(), text.size()));
        raise_with_context(PyExc_ValueError, "Failed to decompress data: " + text, error);
    }

    // Runs to the end of the stream, counting only.
    void drain() {
        rt::GilRelease release;
        run(nullptr, 0);
    }

private:
    z_stream zs_{};
    size_t in_left_;
    int err_ = Z_OK;
    bool ready_ = false;
    bool ended_ = false;
    uint64_t produced_ = 0;
};

// The element bytes of a compressed payload, inflated into a byte string of
// exactly `expected` bytes, or the error zlib.decompress followed by the
// size check would give.
nb::object inflate_elements(const uint8_t *src, size_t n, size_t expected) {
    Inflater z(src, n);
    size_t capacity = std::min(expected, std::max<size_t>(size_t{1} << 20, 8 * n));
    nb::object out = new_bytes(static_cast<Py_ssize_t>(capacity));
    for (;;) {
        size_t filled = static_cast<size_t>(z.produced());
        if (capacity == 0) {
            z.drain();
            break;
        }
        {
            rt::GilRelease release;
            z.run(PyBytes_AS_STRING(out.ptr()) + filled, capacity - filled);
        }
        if (z.ended() || z.failed() || z.produced() < capacity)
            break;
        if (capacity == expected) {  // full, yet the stream goes on: count the rest
            z.drain();
            break;
        }
        capacity = std::min(expected, 2 * capacity);
        PyObject *grown = out.release().ptr();
        if (_PyBytes_Resize(&grown, static_cast<Py_ssize_t>(capacity)) < 0)
            throw nb::python_error();
        out = nb::steal(grown);
        advise_huge_pages(PyBytes_AS_STRING(grown), capacity);
    }
    z.check();
    if (z.produced() != expected)
        reconstruct_failed("Data size mismatch: expected " + std::to_string(expected) + ", got " +
                           std::to_string(z.produced()));
    return out;
}

// The bytes of `data` as a contiguous buffer, held for the duration.
class BufferView {
public:
    explicit BufferView(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0)
            throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    Py_ssize_t size() const { return view_.len; }
    bool readonly() const { return view_.readonly != 0; }

private:
    Py_buffer view_;
};

// np.frombuffer(buffer, dtype, offset=offset).reshape(dims).
nb::object array_over(nb::handle buffer, nb::handle dtype, Py_ssize_t offset,
                      std::vector<npy_intp> &dims) {
    PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(dtype.ptr());
    nb::object flat =
        checked(PyArray_FromBuffer(buffer.ptr(), rt::stolen_by_numpy(descr), -1, offset));
    PyArray_Dims shape{dims.data(), static_cast<int>(dims.size())};
    return checked(PyArray_Newshape(reinterpret_cast<PyArrayObject *>(flat.ptr()), &shape,
                                    NPY_CORDER));
}

nb::object deserialize_payload(nb::handle data, Py_ssize_t offset) {
    rt::numpy_api();
    BufferView view(data);
    Py_ssize_t size = view.size();
    if (offset > size)
        offset = size;
    const uint8_t *base = view.data() + offset;
    const Py_ssize_t len = size - offset;

    if (len < 3)
        invalid("Invalid serialized data: too short");
    bool compressed = base[0] == 1;
    int nd = base[1];
    Py_ssize_t pos = 2;
    if (nd == 0 || nd > kMaxDims)
        rt::raise(PyExc_ValueError, "Invalid number of dimensions: " + std::to_string(nd));
    if (len < 2 + 4 * nd)
        invalid("Invalid serialized data: incomplete shape");
    std::vector<npy_intp> dims(static_cast<size_t>(nd));
    for (int i = 0; i < nd; ++i) {
        uint32_t length;
        std::memcpy(&length, base + pos, sizeof length);
        dims[static_cast<size_t>(i)] = static_cast<npy_intp>(length);
        pos += 4;
    }
    if (len <= pos)
        invalid("Invalid serialized data: missing dtype length");
    Py_ssize_t m = base[pos];
    pos += 1;
    if (len < pos + m)
        invalid("Invalid serialized data: incomplete dtype");
    nb::object dtype_str =
        checked(PyUnicode_DecodeASCII(reinterpret_cast<const char *>(base + pos), m, nullptr));
    pos += m;
    const uint8_t *elements = base + pos;
    const size_t element_len = static_cast<size_t>(len - pos);

    // The element type and the size the header promises. For a compressed
    // payload a failure here is reported only after the stream is known to
    // be sound, since zlib's complaint comes first.
    nb::object dtype;
    std::string size_error;
    std::unique_ptr<nb::python_error> dtype_error;
    int64_t expected = 0;
    try {
        dtype = checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyArrayDescr_Type),
                                            dtype_str.ptr()));
    } catch (nb::python_error &e) {
        // NumPy's dtype parser lets other errors out for some malformed
        // strings (a SyntaxError from its literal parser, for one); malformed
        // input is a ValueError here whatever the parser raised.
        if (!rt::is_ordinary(e) || e.matches(PyExc_MemoryError))
            throw;
        dtype_error = std::make_unique<nb::python_error>(std::move(e));
    }
    if (!dtype_error && zero_time_multiplier(dtype))
        size_error = "datetime64 and timedelta64 element types must not count time in multiples "
                     "of zero";
    if (!dtype_error && size_error.empty()) {
        // NumPy's own limit: the product of the non-zero lengths times the
        // item size must fit in a signed 64-bit size.
        int64_t bytes = PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr *>(dtype.ptr()));
        bool empty = false;
        for (npy_intp d : dims) {
            if (d == 0) {
                empty = true;
                continue;
            }
            if (__builtin_mul_overflow(bytes, static_cast<int64_t>(d), &bytes)) {
                size_error = "array is too big; `arr.size * arr.dtype.itemsize` is larger than "
                             "the maximum possible size.";
                break;
            }
        }
        expected = empty ? 0 : bytes;
    }

    if (!compressed) {
        if (dtype_error)
            reconstruct_failed(*dtype_error);
        if (!size_error.empty())
            reconstruct_failed(size_error);
        if (static_cast<uint64_t>(expected) != element_len)
            reconstruct_failed("Data size mismatch: expected " + std::to_string(expected) +
                               ", got " + std::to_string(element_len));
        try {
            int alignment = PyDataType_ALIGNMENT(reinterpret_cast<PyArray_Descr *>(dtype.ptr()));
            if (PyBytes_CheckExact(data.ptr()) &&
                reinterpret_cast<uintptr_t>(elements) % static_cast<uintptr_t>(alignment) == 0)
                return array_over(data, dtype, offset + pos, dims);
            // Elements that are not aligned for their type are copied once,
            // into memory of the array's own; the array is read-only unless
            // the input could be written to, as a slice of the input would be.
            PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(dtype.ptr());
            if (PyDataType_REFCHK(descr) || PyDataType_ELSIZE(descr) == 0)
                return array_over(data, dtype, offset + pos, dims);  // NumPy refuses these
            nb::object array =
                checked(PyArray_NewFromDescr(&PyArray_Type, rt::stolen_by_numpy(descr), nd,
                                             dims.data(), nullptr, nullptr, 0, nullptr));
            PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.ptr());
            if (element_len > kReleaseGilAbove) {
                rt::GilRelease release;
                std::memcpy(PyArray_DATA(arr), elements, element_len);
            } else if (element_len > 0) {
                std::memcpy(PyArray_DATA(arr), elements, element_len);
            }
            if (view.readonly() || PyBytes_Check(data.ptr()))
                PyArray_CLEARFLAGS(arr, NPY_ARRAY_WRITEABLE);
            return array;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                throw;
            reconstruct_failed(e);
        }
    }

    if (dtype_error || !size_error.empty()) {
        Inflater z(elements, element_len);
        z.drain();
        z.check();
        if (dtype_error)
            reconstruct_failed(*dtype_error);
        reconstruct_failed(size_error);
    }
    nb::object inflated = inflate_elements(elements, element_len, static_cast<size_t>(expected));
    try {
        return array_over(inflated, dtype, 0, dims);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        reconstruct_failed(e);
    }
}

}  // namespace

// ---- the C++ entry points ---------------------------------------------------

nb::object serialize_numpy(nb::handle array, bool compress, int compression_level,
                           std::string_view prefix) {
    Plan plan = plan_payload(array, compress);
    int level = compress ? checked_level(compression_level) : 1;
    return write_payload(plan, compress, level, prefix);
}

nb::object deserialize_numpy(nb::handle data, Py_ssize_t offset) {
    return deserialize_payload(data, offset);
}

nb::object serialize_numpy_with_metadata(nb::handle array, nb::handle metadata, bool compress) {
    Plan plan = plan_payload(array, compress);
    std::string prefix(4, '\0');
    if (truthy(metadata)) {
        nb::object pickle = rt::import("pickle");
        nb::object stream = pickle.attr("dumps")(metadata, pickle.attr("HIGHEST_PROTOCOL"));
        Py_ssize_t length = PyBytes_GET_SIZE(stream.ptr());
        if (static_cast<uint64_t>(length) > UINT32_MAX)
            module_global("struct").attr("pack")("=I", length);  // raises struct.error
        uint32_t l = static_cast<uint32_t>(length);
        std::memcpy(prefix.data(), &l, sizeof l);
        prefix.append(PyBytes_AS_STRING(stream.ptr()), static_cast<size_t>(length));
    }
    return write_payload(plan, compress, 1, prefix);
}

nb::object deserialize_numpy_with_metadata(nb::handle data) {
    uint32_t length = 0;
    nb::object metadata = nb::none();
    {
        BufferView view(data);
        if (view.size() < 4) {
            nb::object head = checked(PySequence_GetSlice(data.ptr(), 0, 4));
            nb::object struct_module = module_global("struct");
            struct_module.attr("unpack")("=I", head);  // raises struct.error
            // a replaced unpack that did not raise: the bytes are still not there
            PyErr_SetString(struct_module.attr("error").ptr(), "unpack requires a buffer of 4 bytes");
            throw nb::python_error();
        }
        std::memcpy(&length, view.data(), sizeof length);
        if (length > 0) {
            Py_ssize_t available = std::min<Py_ssize_t>(length, view.size() - 4);
            metadata = restricted_loads(reinterpret_cast<const char *>(view.data()) + 4, available);
        }
    }
    nb::object array = deserialize_payload(data, 4 + static_cast<Py_ssize_t>(length));
    return nb::make_tuple(array, metadata);
}

// ---- the module -------------------------------------------------------------

namespace {
rt::DefinedFunctions defined_functions;
}

nb::handle numpy_serializer_function(const char *name) { return defined_functions.get(name); }

TESSMIR_MODULE(serialization_numpy_serializer, "tessmir.serialization.numpy_serializer", false) {
    m.attr("__doc__") = "Efficient serialization for NumPy arrays.";
    globals.bind(m);
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("zlib") = nb::module_::import_("zlib");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    m.attr("np") = nb::module_::import_("numpy");
    rt::numpy_api();

    m.def(
        "serialize_numpy",
        [](nb::handle array, nb::handle compress, nb::handle compression_level) {
            bool deflate = truthy(compress);
            Plan plan = plan_payload(array, deflate);
            int level = deflate ? checked_level(level_argument(compression_level)) : 1;
            return write_payload(plan, deflate, level, {});
        },
        nb::arg("array").none(), nb::arg("compress").none() = false,
        nb::arg("compression_level").none() = 1,
        nb::sig("def serialize_numpy(array: np.ndarray, compress: bool = False, "
                "compression_level: int = 1) -> bytes"),
        "Serialize a NumPy array to the array payload.\n\n"
        "The payload is a header (compression flag, dimension count, the length of each\n"
        "dimension, the dtype string) followed by the element bytes in row-major order,\n"
        "optionally as one zlib stream.\n\n"
        "Args:\n    array: The array (1 to 32 dimensions, no Python objects)\n"
        "    compress: Compress the element bytes with zlib\n"
        "    compression_level: zlib level, -1 to 9 (default 1, favouring speed)\n\n"
        "Returns:\n    The array payload\n\n"
        "Raises:\n    ValueError: An array of Python objects, or with 0 or more than 32 "
        "dimensions\n"
        "    struct.error: A dimension of 2**32 or more\n"
        "    zlib.error: A compression level zlib refuses\n"
        "    AttributeError: A value that is not a NumPy array");
    m.def(
        "deserialize_numpy", [](nb::handle data) { return deserialize_payload(data, 0); },
        nb::arg("data").none(),
        nb::sig("def deserialize_numpy(data: bytes) -> np.ndarray"),
        "Deserialize an array payload to a NumPy array.\n\n"
        "The array is built over the element bytes without converting them; it is\n"
        "read-only when the input is an immutable byte string, and always for a\n"
        "compressed payload.\n\n"
        "Args:\n    data: The array payload\n\n"
        "Returns:\n    The array\n\n"
        "Raises:\n    ValueError: A payload that is malformed, truncated or inconsistent");
    m.def(
        "serialize_numpy_with_metadata",
        [](nb::handle array, nb::handle metadata, nb::handle compress) {
            return serialize_numpy_with_metadata(array, metadata, truthy(compress));
        },
        nb::arg("array").none(), nb::arg("metadata").none() = nb::none(),
        nb::arg("compress").none() = false,
        nb::sig("def serialize_numpy_with_metadata(array: np.ndarray, "
                "metadata: Optional[dict] = None, compress: bool = False) -> bytes"),
        "Serialize a NumPy array with a metadata value in front of it.\n\n"
        "Args:\n    array: The array\n    metadata: A value written as a pickle stream (omitted "
        "when false)\n"
        "    compress: Compress the element bytes with zlib\n\n"
        "Returns:\n    The metadata length (4 bytes), the metadata and the array payload\n\n"
        "Raises:\n    ValueError: An array the array payload cannot hold");
    m.def(
        "deserialize_numpy_with_metadata",
        [](nb::handle data) { return deserialize_numpy_with_metadata(data); },
        nb::arg("data").none(),
        nb::sig("def deserialize_numpy_with_metadata(data: bytes) -> tuple"),
        "Deserialize an array payload with metadata.\n\n"
        "Args:\n    data: The metadata length, the metadata and the array payload\n\n"
        "Returns:\n    A tuple (array, metadata); metadata is None when absent\n\n"
        "Raises:\n    struct.error: Fewer than 4 bytes\n"
        "    pickle.UnpicklingError: Metadata that is malformed or names a refused class\n"
        "    ValueError: A malformed array payload");

    defined_functions.record(m, {"serialize_numpy", "deserialize_numpy",
                                 "serialize_numpy_with_metadata",
                                 "deserialize_numpy_with_metadata"});
}

}  // namespace tessmir::serialization

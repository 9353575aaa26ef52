// tessmir.serialization.numpy_serializer: the array codec.
//
// The array payload is a header packed like struct format
// "=BB{N}IB{M}s" (compression flag, dimension count, the lengths, dtype
// string length, dtype string) followed by the element bytes in row-major
// order, raw or as one zlib stream (zlib_stream.hpp). The writer produces
// the whole payload in one pre-sized byte string: contiguous arrays are
// copied once, straight from their memory, and strided arrays are gathered
// once (array_kernels.hpp). The reader checks every bound before it uses it,
// inflates no further than the size its header promises, and builds the
// array over the element bytes.
#include "serialization/numpy_serializer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/buffer.hpp"
#include "runtime/gil.hpp"
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "serialization/array_kernels.hpp"
#include "serialization/dtype_structure.hpp"
#include "serialization/object_stream_reader.hpp"
#include "serialization/zlib_stream.hpp"

namespace tessmir::serialization {

namespace {

// Dimension counts the reader accepts; the writer refuses the others.
constexpr int kMaxDims = 32;
static_assert(kMaxDims <= kMaxGatherAxes);

rt::ModuleGlobals globals;

using rt::checked;

using rt::truthy;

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
    return globals["struct"].attr("pack")(format, *nb::tuple(args));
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

// What the writer needs of one array, every check done.
struct Plan {
    nb::object array;       // the array to write (an ndarray unless `generic`)
    std::string header;     // the packed header
    Py_ssize_t nbytes = 0;  // element bytes
    bool generic = false;   // an object that only looks like an array: tobytes() gives its data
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
        array = globals["np"].attr("ascontiguousarray")(array);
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

// Writes the element bytes of an ndarray in row-major order into `dst`.
void copy_elements(PyArrayObject *arr, char *dst, size_t nbytes) {
    if (nbytes == 0)
        return;
    const char *src = static_cast<const char *>(PyArray_DATA(arr));
    rt::without_gil_above(nbytes, [&] {
        if (PyArray_IS_C_CONTIGUOUS(arr))
            std::memcpy(dst, src, nbytes);
        else
            gather_row_major(src, PyArray_NDIM(arr), PyArray_DIMS(arr), PyArray_STRIDES(arr),
                             PyArray_ITEMSIZE(arr), dst);
    });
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

// An uninitialised byte string of `size` bytes for a payload to be written
// into (a large one asks for huge pages, see above).
nb::object new_payload_bytes(Py_ssize_t size) {
    nb::object bytes = checked(PyBytes_FromStringAndSize(nullptr, size));
    advise_huge_pages(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(size));
    return bytes;
}

// Resizes a byte string no other code has seen yet.
void resize_bytes(nb::object &bytes, size_t size) {
    PyObject *resized = bytes.release().ptr();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(size)) < 0)
        throw nb::python_error();
    bytes = nb::steal(resized);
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
        nb::object out = new_payload_bytes(static_cast<Py_ssize_t>(head + nbytes));
        char *dst = PyBytes_AS_STRING(out.ptr());
        put(dst, prefix);
        put(dst + prefix.size(), plan.header);
        if (arr)
            copy_elements(arr, dst + head, nbytes);
        else
            rt::without_gil_above(nbytes, [&] { std::memcpy(dst + head, contiguous, nbytes); });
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
    const size_t bound = deflate_bound(nbytes, level);
    nb::object out = new_payload_bytes(static_cast<Py_ssize_t>(head + bound));
    char *dst = PyBytes_AS_STRING(out.ptr());
    put(dst, prefix);
    put(dst + prefix.size(), plan.header);
    size_t stream = deflate_into(contiguous ? contiguous : "", nbytes, level, dst + head, bound,
                                 nbytes > rt::kReleaseGilAbove);
    resize_bytes(out, head + stream);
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
//
// The reader runs in steps: the header, whose faults raise ValueError at
// once; then the element type and the element bytes, raw or compressed,
// whose faults are reconstruction failures that leave the reader at one
// place. zlib's complaint about a compressed payload comes before any
// reconstruction failure, as decompressing comes before reconstructing.

[[noreturn]] void invalid(const char *what) { rt::raise(PyExc_ValueError, what); }

// A failure inside the guarded reconstruction step: it reaches the caller as
// ValueError "Failed to reconstruct array: " and the text of the error
// beneath, raised in the handling of that error. Thrown as a C++ exception
// between the steps of the reader; deserialize_payload raises it.
class ReconstructionFailure {
public:
    explicit ReconstructionFailure(nb::python_error &&error) : error_(std::move(error)) {}
    explicit ReconstructionFailure(std::string text) : text_(std::move(text)) {}

    [[noreturn]] void raise() {
        if (error_) {
            std::string text = rt::error_text(*error_);
            rt::raise_in_handling(PyExc_ValueError, "Failed to reconstruct array: " + text,
                                  *error_);
        }
        nb::object error = nb::handle(PyExc_ValueError)(nb::str(text_.data(), text_.size()));
        rt::raise_in_handling(PyExc_ValueError, "Failed to reconstruct array: " + text_, error);
    }

private:
    std::optional<nb::python_error> error_;
    std::string text_;
};

// `build` (NumPy building or shaping the array), its ValueError or TypeError
// a reconstruction failure.
template <typename Build>
nb::object reconstructing(Build &&build) {
    try {
        return build();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
            throw;
        throw ReconstructionFailure(std::move(e));
    }
}

[[noreturn]] void size_mismatch(uint64_t expected, uint64_t got) {
    throw ReconstructionFailure("Data size mismatch: expected " + std::to_string(expected) +
                                ", got " + std::to_string(got));
}

// What the header of an array payload says.
struct Header {
    bool compressed = false;
    std::vector<npy_intp> dims;
    nb::object dtype_text;  // the dtype string
    Py_ssize_t size = 0;    // bytes the header takes: the element bytes follow
};

// The header of the array payload base[0, len), each field checked before
// it is read.
Header read_header(const uint8_t *base, Py_ssize_t len) {
    if (len < 3)
        invalid("Invalid serialized data: too short");
    Header header;
    header.compressed = base[0] == 1;
    int nd = base[1];
    Py_ssize_t pos = 2;
    if (nd == 0 || nd > kMaxDims)
        rt::raise(PyExc_ValueError, "Invalid number of dimensions: " + std::to_string(nd));
    if (len < 2 + 4 * nd)
        invalid("Invalid serialized data: incomplete shape");
    header.dims.resize(static_cast<size_t>(nd));
    for (npy_intp &dim : header.dims) {
        uint32_t length;
        std::memcpy(&length, base + pos, sizeof length);
        dim = static_cast<npy_intp>(length);
        pos += 4;
    }
    if (len <= pos)
        invalid("Invalid serialized data: missing dtype length");
    Py_ssize_t m = base[pos];
    pos += 1;
    if (len < pos + m)
        invalid("Invalid serialized data: incomplete dtype");
    header.dtype_text =
        checked(PyUnicode_DecodeASCII(reinterpret_cast<const char *>(base + pos), m, nullptr));
    header.size = pos + m;
    return header;
}

// The element type the header names, and the size in bytes its elements
// take.
struct ElementType {
    nb::object dtype;
    uint64_t nbytes = 0;
};

ElementType element_type(const Header &header) {
    ElementType type;
    try {
        type.dtype = checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyArrayDescr_Type),
                                                 header.dtype_text.ptr()));
    } catch (nb::python_error &e) {
        // NumPy's dtype parser lets other errors out for some malformed
        // strings (a SyntaxError from its literal parser, for one); malformed
        // input is a ValueError here whatever the parser raised.
        if (!rt::is_ordinary(e) || e.matches(PyExc_MemoryError))
            throw;
        throw ReconstructionFailure(std::move(e));
    }
    if (zero_time_multiplier(type.dtype))
        throw ReconstructionFailure(
            "datetime64 and timedelta64 element types must not count time in multiples of zero");
    // NumPy's own limit: the product of the non-zero lengths times the item
    // size must fit in a signed 64-bit size.
    int64_t bytes = PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr *>(type.dtype.ptr()));
    bool empty = false;
    for (npy_intp d : header.dims) {
        if (d == 0) {
            empty = true;
            continue;
        }
        if (__builtin_mul_overflow(bytes, static_cast<int64_t>(d), &bytes))
            throw ReconstructionFailure(
                "array is too big; `arr.size * arr.dtype.itemsize` is "
                "larger than the maximum possible size.");
    }
    type.nbytes = empty ? 0 : static_cast<uint64_t>(bytes);
    return type;
}

// np.frombuffer(buffer, dtype, offset=offset).reshape(dims).
nb::object array_over(nb::handle buffer, nb::handle dtype, Py_ssize_t offset,
                      const std::vector<npy_intp> &dims) {
    PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(dtype.ptr());
    nb::object flat =
        checked(PyArray_FromBuffer(buffer.ptr(), rt::stolen_by_numpy(descr), -1, offset));
    PyArray_Dims shape{const_cast<npy_intp *>(dims.data()), static_cast<int>(dims.size())};
    return checked(
        PyArray_Newshape(reinterpret_cast<PyArrayObject *>(flat.ptr()), &shape, NPY_CORDER));
}

// A new array holding a copy of the element bytes elements[0, n).
nb::object array_copied(const uint8_t *elements, size_t n, nb::handle dtype,
                        const std::vector<npy_intp> &dims, bool writeable) {
    PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(dtype.ptr());
    nb::object array = checked(PyArray_NewFromDescr(
        &PyArray_Type, rt::stolen_by_numpy(descr), static_cast<int>(dims.size()),
        const_cast<npy_intp *>(dims.data()), nullptr, nullptr, 0, nullptr));
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(array.ptr());
    if (n > 0)  // an empty array may have no memory to copy to
        rt::without_gil_above(n, [&] { std::memcpy(PyArray_DATA(arr), elements, n); });
    if (!writeable)
        PyArray_CLEARFLAGS(arr, NPY_ARRAY_WRITEABLE);
    return array;
}

// The array over raw element bytes, which start at byte `at` of `data`.
nb::object read_raw(nb::handle data, const rt::BufferView &view, Py_ssize_t at,
                    const Header &header) {
    const ElementType type = element_type(header);
    const uint8_t *elements = view.data() + at;
    const size_t n = view.size() - static_cast<size_t>(at);
    if (type.nbytes != n)
        size_mismatch(type.nbytes, n);
    return reconstructing([&] {
        PyArray_Descr *descr = reinterpret_cast<PyArray_Descr *>(type.dtype.ptr());
        uintptr_t alignment = static_cast<uintptr_t>(PyDataType_ALIGNMENT(descr));
        bool aligned = reinterpret_cast<uintptr_t>(elements) % alignment == 0;
        // Over the input itself when it is an immutable byte string with the
        // elements aligned for their type; types NumPy builds no array of
        // from bytes (object references, empty elements) go the same way, so
        // that NumPy's own error reports them.
        if ((PyBytes_CheckExact(data.ptr()) && aligned) || PyDataType_REFCHK(descr) ||
            PyDataType_ELSIZE(descr) == 0)
            return array_over(data, type.dtype, at, header.dims);
        // Elements that are not aligned for their type are copied once,
        // into memory of the array's own; the array is read-only unless
        // the input could be written to, as a slice of the input would be.
        bool writeable = !view.readonly() && !PyBytes_Check(data.ptr());
        return array_copied(elements, n, type.dtype, header.dims, writeable);
    });
}

// zlib's complaint about an unsound stream: ValueError "Failed to decompress
// data: " and zlib's text, raised in the handling of the zlib.error.
void check_stream(const Inflater &z) {
    std::string text = z.error_text();
    if (text.empty())
        return;
    nb::object error = zlib_error()(nb::str(text.data(), text.size()));
    rt::raise_in_handling(PyExc_ValueError, "Failed to decompress data: " + text, error);
}

// The element bytes of a compressed payload, inflated into a byte string of
// exactly `expected` bytes, or the error zlib.decompress followed by the
// size check would give.
nb::object inflate_elements(const uint8_t *src, size_t n, size_t expected) {
    Inflater z(src, n);
    size_t capacity = std::min(expected, std::max<size_t>(size_t{1} << 20, 8 * n));
    nb::object out = new_payload_bytes(static_cast<Py_ssize_t>(capacity));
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
        resize_bytes(out, capacity);
        advise_huge_pages(PyBytes_AS_STRING(out.ptr()), capacity);
    }
    check_stream(z);
    if (z.produced() != expected)
        size_mismatch(expected, z.produced());
    return out;
}

// The array over the inflated element bytes src[0, n). The element type
// comes first, for the size that bounds the inflation; should it fail, the
// stream is still run through, counting only, so that zlib's complaint about
// it comes first.
nb::object read_compressed(const uint8_t *src, size_t n, const Header &header) {
    std::optional<ElementType> type;
    try {
        type = element_type(header);
    } catch (ReconstructionFailure &) {
        Inflater z(src, n);
        z.drain();
        check_stream(z);
        throw;
    }
    nb::object inflated = inflate_elements(src, n, static_cast<size_t>(type->nbytes));
    return reconstructing([&] { return array_over(inflated, type->dtype, 0, header.dims); });
}

// The array payload that starts at byte `offset` of `data`.
nb::object deserialize_payload(nb::handle data, Py_ssize_t offset) {
    rt::numpy_api();
    rt::BufferView view(data);
    const Py_ssize_t size = static_cast<Py_ssize_t>(view.size());
    const Py_ssize_t start = std::min(offset, size);
    const Header header = read_header(view.data() + start, size - start);
    const Py_ssize_t elements = start + header.size;
    try {
        if (header.compressed)
            return read_compressed(view.data() + elements, static_cast<size_t>(size - elements),
                                   header);
        return read_raw(data, view, elements, header);
    } catch (ReconstructionFailure &failure) {
        failure.raise();
    }
}

}  // namespace

// ---- the C++ entry points ---------------------------------------------------

nb::object serialize_numpy(nb::handle array, bool compress, int compression_level,
                           std::string_view prefix) {
    Plan plan = plan_payload(array, compress);
    int level = compress ? checked_zlib_level(compression_level) : 1;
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
            globals["struct"].attr("pack")("=I", length);  // raises struct.error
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
        rt::BufferView view(data);
        if (view.size() < 4) {
            nb::object head = checked(PySequence_GetSlice(data.ptr(), 0, 4));
            nb::object struct_module = globals["struct"];
            struct_module.attr("unpack")("=I", head);  // raises struct.error
            // a replaced unpack that did not raise: the bytes are still not there
            PyErr_SetString(struct_module.attr("error").ptr(),
                            "unpack requires a buffer of 4 bytes");
            throw nb::python_error();
        }
        std::memcpy(&length, view.data(), sizeof length);
        if (length > 0) {
            Py_ssize_t available =
                std::min<Py_ssize_t>(length, static_cast<Py_ssize_t>(view.size()) - 4);
            metadata = restricted_loads(reinterpret_cast<const char *>(view.data()) + 4, available);
        }
    }
    nb::object array = deserialize_payload(data, 4 + static_cast<Py_ssize_t>(length));
    return nb::make_tuple(array, metadata);
}

// ---- the module -------------------------------------------------------------

TESSMIR_MODULE(serialization_numpy_serializer, "tessmir.serialization.numpy_serializer", false) {
    m.attr("__doc__") = "Efficient serialization for NumPy arrays.";
    globals.bind(m);
    m.attr("struct") = nb::module_::import_("struct");
    m.attr("zlib") = nb::module_::import_("zlib");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    m.attr("np") = rt::numpy();
    rt::numpy_api();

    rt::def(
        m, "serialize_numpy",
        [](nb::handle array, nb::handle compress, nb::handle compression_level) {
            bool deflate = truthy(compress);
            Plan plan = plan_payload(array, deflate);
            int level = deflate ? checked_zlib_level(level_argument(compression_level)) : 1;
            return write_payload(plan, deflate, level, {});
        },
        nb::arg("array").none(), nb::arg("compress").none() = false,
        nb::arg("compression_level").none() = 1,
        nb::sig("def serialize_numpy(array: NDArray[Any], compress: bool = False, "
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
    rt::def(
        m, "deserialize_numpy", [](nb::handle data) { return deserialize_payload(data, 0); },
        nb::arg("data").none(),
        nb::sig("def deserialize_numpy(data: bytes | bytearray) -> NDArray[Any]"),
        "Deserialize an array payload to a NumPy array.\n\n"
        "The array is built over the element bytes without converting them; it is\n"
        "read-only when the input is an immutable byte string, and always for a\n"
        "compressed payload.\n\n"
        "Args:\n    data: The array payload\n\n"
        "Returns:\n    The array\n\n"
        "Raises:\n    ValueError: A payload that is malformed, truncated or inconsistent");
    rt::def(
        m, "serialize_numpy_with_metadata",
        [](nb::handle array, nb::handle metadata, nb::handle compress) {
            return serialize_numpy_with_metadata(array, metadata, truthy(compress));
        },
        nb::arg("array").none(), nb::arg("metadata").none() = nb::none(),
        nb::arg("compress").none() = false,
        nb::sig("def serialize_numpy_with_metadata(array: NDArray[Any], "
                "metadata: dict[str, Any] | None = None, compress: bool = False) -> bytes"),
        "Serialize a NumPy array with a metadata value in front of it.\n\n"
        "Args:\n    array: The array\n    metadata: A value written as a pickle stream (omitted "
        "when false)\n"
        "    compress: Compress the element bytes with zlib\n\n"
        "Returns:\n    The metadata length (4 bytes), the metadata and the array payload\n\n"
        "Raises:\n    ValueError: An array the array payload cannot hold");
    rt::def(
        m, "deserialize_numpy_with_metadata",
        [](nb::handle data) { return deserialize_numpy_with_metadata(data); },
        nb::arg("data").none(),
        nb::sig("def deserialize_numpy_with_metadata(data: bytes | bytearray) -> "
                "tuple[NDArray[Any], dict[str, Any] | None]"),
        "Deserialize an array payload with metadata.\n\n"
        "Args:\n    data: The metadata length, the metadata and the array payload\n\n"
        "Returns:\n    A tuple (array, metadata); metadata is None when absent\n\n"
        "Raises:\n    struct.error: Fewer than 4 bytes\n"
        "    pickle.UnpicklingError: Metadata that is malformed or names a refused class\n"
        "    ValueError: A malformed array payload");
}

}  // namespace tessmir::serialization

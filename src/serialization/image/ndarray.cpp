/*
 * Lets native code work on NumPy arrays. ArrayView takes a buffer view of an array, copying it
 * first when it is not C-contiguous, and reduces its format to one letter. as_mat lays an OpenCV
 * matrix over that memory, and array_from_mat copies a matrix back into a new array made by
 * numpy.empty. convert_mat joins the two around cv::cvtColor. The NumPy callables are looked up
 * once and held in file-level handles.
 */
#include "serialization/image/ndarray.hpp"

#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"

#include <climits>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace tessmir::serialization::image {

namespace {

// Filled by load_numpy, which every entry point that needs NumPy calls first.
nb::handle np_ndarray, np_empty, np_ascontiguousarray;

void load_numpy() {
    // np_ndarray is assigned last, so a lookup that fails part way leaves it unset and is retried
    // on the next call.
    if (np_ndarray.is_valid())
        return;
    nb::handle np = rt::numpy();
    np_empty = rt::keep_for_process(np.attr("empty"));
    np_ascontiguousarray = rt::keep_for_process(np.attr("ascontiguousarray"));
    np_ndarray = rt::keep_for_process(np.attr("ndarray"));
}

// The element letter of a buffer format, with a native-order prefix
// accepted; 0 for other byte orders and for anything that is not a number.
char element_code(const char *format, Py_ssize_t itemsize) {
    // A null format in the buffer protocol means unsigned bytes.
    if (!format)
        return 'B';
    if (*format == '@' || *format == '=' || *format == '<')
        ++format;
    // Only one letter may remain: a repeat count or a second prefix such as '>' gives 0.
    if (!format[0] || format[1])
        return 0;
    switch (format[0]) {
    case 'B':
    case 'b':
    case '?':
    case 'H':
    case 'h':
    case 'e':
    case 'f':
    case 'd': return format[0];
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'q':
    case 'Q':
        // integers by size, so that 'l' and 'q' of the same width agree
        if (itemsize == 4)
            return format[0] == 'i' || format[0] == 'l' || format[0] == 'q' ? 'i' : 'I';
        if (itemsize == 8)
            return format[0] == 'I' || format[0] == 'L' || format[0] == 'Q' ? 'Q' : 'q';
        return 0;
    default: return 0;
    }
}

// The NumPy dtype names for new_array. 'l' and 'L' have no entry because element_code has already
// folded them into 'i', 'I', 'q' or 'Q'.
const char *dtype_name(char code) {
    switch (code) {
    case 'B': return "uint8";
    case 'b': return "int8";
    case '?': return "bool";
    case 'H': return "uint16";
    case 'h': return "int16";
    case 'i': return "int32";
    case 'I': return "uint32";
    case 'q': return "int64";
    case 'Q': return "uint64";
    case 'e': return "float16";
    case 'f': return "float32";
    case 'd': return "float64";
    default: return nullptr;
    }
}

// Formats the shape as Python prints a tuple: (5,) for one dimension, (2, 3, 4) for three.
std::string shape_text(const ArrayView &v) {
    std::string s = "(";
    for (int i = 0; i < v.ndim(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(v.dim(i));
    }
    if (v.ndim() == 1)
        s += ",";
    return s + ")";
}

}  // namespace

bool is_ndarray(nb::handle obj) {
    load_numpy();
    // PyObject_IsInstance returns -1 with a Python error set, which is raised here.
    int r = PyObject_IsInstance(obj.ptr(), np_ndarray.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

ArrayView::ArrayView(nb::handle array, bool writable) {
    load_numpy();
    owner_ = nb::borrow(array);
    // PyBUF_STRIDES lets exporters of strided memory hand it over instead of refusing, so the
    // contiguity test below can see it.
    int flags = (writable ? PyBUF_WRITABLE : 0) | PyBUF_FORMAT | PyBUF_STRIDES;
    buffer_.emplace(owner_, flags);
    // The first view is released before the copy's view is taken. owner_ then holds the copy,
    // which keeps its memory alive as long as the view.
    if (!PyBuffer_IsContiguous(&view(), 'C')) {
        buffer_.reset();
        owner_ = nb::borrow(np_ascontiguousarray)(array);
        buffer_.emplace(owner_, flags);
    }
    code_ = element_code(view().format, view().itemsize);
}

nb::object new_array(const std::vector<Py_ssize_t> &shape, char code) {
    load_numpy();
    const char *name = dtype_name(code);
    if (!name)
        rt::raise(PyExc_ValueError, "unsupported element type");
    nb::list dims;
    for (Py_ssize_t d : shape)
        dims.append(d);
    return nb::borrow(np_empty)(nb::tuple(dims), name);
}

int cv_depth(char code) {
    switch (code) {
    // bool maps to 8-bit unsigned. 'I', 'q' and 'Q' fall to -1, so as_mat refuses them.
    case 'B':
    case '?': return CV_8U;
    case 'b': return CV_8S;
    case 'H': return CV_16U;
    case 'h': return CV_16S;
    case 'i': return CV_32S;
    case 'e': return CV_16F;
    case 'f': return CV_32F;
    case 'd': return CV_64F;
    default: return -1;
    }
}

char code_of_cv_depth(int depth) {
    switch (depth) {
    case CV_8U: return 'B';
    case CV_8S: return 'b';
    case CV_16U: return 'H';
    case CV_16S: return 'h';
    case CV_32S: return 'i';
    case CV_16F: return 'e';
    case CV_32F: return 'f';
    case CV_64F: return 'd';
    default: return 0;
    }
}

cv::Mat as_mat(const ArrayView &view) {
    int depth = cv_depth(view.code());
    if (depth < 0) {
        const char *name = dtype_name(view.code());
        rt::raise(PyExc_ValueError, std::string("OpenCV does not take arrays of element type ") +
                                        (name ? name : "other than plain numbers"));
    }
    void *data = view.data();
    switch (view.ndim()) {
    // No step is given, so OpenCV assumes packed rows; the C-contiguous ArrayView provides them.
    case 1: return cv::Mat(static_cast<int>(view.dim(0)), 1, CV_MAKETYPE(depth, 1), data);
    case 2:
        return cv::Mat(static_cast<int>(view.dim(0)), static_cast<int>(view.dim(1)),
                       CV_MAKETYPE(depth, 1), data);
    case 3:
        // The third dimension is the channel count and must lie between 1 and OpenCV's channel
        // limit.
        if (view.dim(2) >= 1 && view.dim(2) <= CV_CN_MAX)
            return cv::Mat(static_cast<int>(view.dim(0)), static_cast<int>(view.dim(1)),
                           CV_MAKETYPE(depth, static_cast<int>(view.dim(2))), data);
        break;
    default: break;
    }
    // Reached for 0-D arrays, more than three dimensions, or an unusable channel count.
    rt::raise(PyExc_ValueError, "OpenCV does not take an array of shape " + shape_text(view));
}

nb::object array_from_mat(const cv::Mat &mat) {
    // A depth with no letter gives 0, which new_array rejects with ValueError.
    char code = code_of_cv_depth(mat.depth());
    std::vector<Py_ssize_t> shape{mat.rows, mat.cols};
    if (mat.channels() != 1)
        shape.push_back(mat.channels());
    nb::object array = new_array(shape, code);
    ArrayView out(array, true);
    // For a 640-column matrix of three 8-bit channels, row is 1920 bytes.
    const std::size_t row = static_cast<std::size_t>(mat.cols) * mat.elemSize();
    auto *dst = static_cast<std::uint8_t *>(out.data());
    {
        // Only raw memory is copied here, so the GIL can go. The new array stays referenced by
        // `array` throughout.
        rt::GilRelease unlocked;
        if (mat.isContinuous()) {
            std::memcpy(dst, mat.data, row * static_cast<std::size_t>(mat.rows));
        } else {
            for (int r = 0; r < mat.rows; ++r)
                std::memcpy(dst + row * r, mat.ptr(r), row);
        }
    }
    return array;
}

// ---- colour conversion --------------------------------------------------------

namespace {

// A guess at the result's channels: only BGR2GRAY gives one. Codes producing other counts still
// work through the copy below.
int converted_channels(int code) { return code == cv::COLOR_BGR2GRAY ? 1 : 3; }

}  // namespace

// Converts a matrix into a new array, written in place where the types allow.
nb::object convert_mat(const cv::Mat &src, int code) {
    std::vector<Py_ssize_t> shape{src.rows, src.cols};
    if (converted_channels(code) > 1)
        shape.push_back(converted_channels(code));
    char element = code_of_cv_depth(src.depth());
    if (!element)
        rt::raise(PyExc_ValueError, "OpenCV cannot convert the colours of this element type");
    nb::object out = new_array(shape, element);
    cv::Mat dst;
    {
        // The view lives only in this block, so its buffer is released before any copy into a new
        // array.
        ArrayView view(out, true);
        dst = as_mat(view);
        const std::uint8_t *before = dst.data;
        run_cv([&] {
            cv::cvtColor(src, dst, code);
            return 0;
        });
        // cvtColor keeps dst's memory only when the result's size and type match it. For example,
        // GRAY2BGRA yields four channels, so cvtColor reallocates dst and the result is copied
        // into a fresh array.
        if (dst.data == before)
            return out;
    }
    return array_from_mat(dst);
}

nb::object convert_color(nb::handle array, int code) {
    ArrayView view(array);
    return convert_mat(as_mat(view), code);
}

// ---- arguments -----------------------------------------------------------------

// An integer argument handed to a native engine.
int as_int(nb::handle value) {
    // PyNumber_Index accepts int and objects with __index__ but raises TypeError for floats.
    nb::object index = rt::checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    // The range test covers platforms where long is wider than int.
    if (overflow || v < INT_MIN || v > INT_MAX)
        rt::raise(PyExc_OverflowError, "value out of range for a C int: " + rt::text(value));
    return static_cast<int>(v);
}

}  // namespace tessmir::serialization::image

// NumPy arrays seen from C++ through the buffer protocol, the bridge to
// OpenCV matrices (colour conversion included), and integer arguments for the
// native engines. All functions need the GIL unless they say otherwise.
#pragma once

#include "runtime/buffer.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/nb.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessmir::serialization::image {

bool is_ndarray(nb::handle obj);

// A read-only (or writable) C-contiguous view of an array. An array that is
// not C-contiguous (a slice, negative strides) is first copied into one, so
// native code always sees the picture it was given.
class ArrayView {
public:
    explicit ArrayView(nb::handle array, bool writable = false);
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;

    int ndim() const { return view().ndim; }
    Py_ssize_t dim(int i) const { return view().shape[i]; }
    std::vector<Py_ssize_t> shape() const { return {view().shape, view().shape + view().ndim}; }
    Py_ssize_t itemsize() const { return view().itemsize; }
    // The element type as one struct-module letter ('B', 'H', 'f', ...), or
    // 0 for anything that is not a plain native number.
    char code() const { return code_; }
    void *data() const { return view().buf; }
    std::size_t nbytes() const { return buffer_->size(); }
    // The array whose memory this is (the given one, or its contiguous copy).
    nb::handle owner() const { return owner_; }

private:
    const Py_buffer &view() const { return buffer_->view(); }

    nb::object owner_;
    std::optional<rt::BufferView> buffer_;
    char code_ = 0;
};

// numpy.empty(shape, dtype) for a struct-module letter ('B', 'H', 'f', ...).
nb::object new_array(const std::vector<Py_ssize_t> &shape, char code);

// The OpenCV depth of an element type letter; -1 when OpenCV has none.
int cv_depth(char code);
char code_of_cv_depth(int depth);

// A matrix over the view's memory (no copy): 2-D arrays as one channel,
// height x width x c arrays as c channels, 1-D arrays as one column.
// Raises ValueError for what OpenCV cannot hold.
cv::Mat as_mat(const ArrayView &view);

// A new array holding a copy of the matrix: height x width for one channel,
// height x width x c otherwise.
nb::object array_from_mat(const cv::Mat &mat);

// A new array holding the matrix's (or the array's) pixels converted by
// cv::cvtColor with `code`, a cv::COLOR_* code; written in place where the
// types allow.
nb::object convert_mat(const cv::Mat &src, int code);
nb::object convert_color(nb::handle array, int code);

// An integer argument handed to a native engine (a quality, a compression
// level); OverflowError beyond a C int.
int as_int(nb::handle value);

// Runs OpenCV work with the GIL released; an OpenCV error (or any C++
// error) comes back to Python as ValueError with OpenCV's text.
template <typename F>
auto run_cv(F &&work) {
    std::string failure;
    using R = decltype(work());
    R result{};
    {
        rt::GilRelease unlocked;
        try {
            result = work();
        } catch (const std::exception &e) {
            failure = e.what();
            if (failure.empty())
                failure = "OpenCV error";
        }
    }
    if (!failure.empty()) {
        PyErr_SetString(PyExc_ValueError, failure.c_str());
        throw nb::python_error();
    }
    return result;
}

}  // namespace tessmir::serialization::image

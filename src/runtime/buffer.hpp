// A Python object's memory, held through the buffer protocol for a scope, and
// new byte strings made from raw memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nb.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

// The buffer of `obj` as PyObject_GetBuffer gives it for `flags` (by default
// its bytes, contiguous and read-only), released when the view goes. The
// memory stays valid and unchanged while the view lives, whatever Python
// code runs meanwhile (a resize of a bytearray is refused while it is held).
class BufferView {
public:
    explicit BufferView(nb::handle obj, int flags = PyBUF_SIMPLE) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0)
            throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    const std::uint8_t *data() const { return static_cast<const std::uint8_t *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    bool readonly() const { return view_.readonly != 0; }
    // All the buffer says (shape, strides, format) for the flags that asked.
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_;
};

// bytes holding a copy of `size` bytes at `data`.
inline nb::object new_bytes(const void *data, Py_ssize_t size) {
    return checked(PyBytes_FromStringAndSize(static_cast<const char *>(data), size));
}

}  // namespace tessmir::rt

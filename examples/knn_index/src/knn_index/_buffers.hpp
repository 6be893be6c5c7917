// knn_index buffers: the element types the index asks NumPy for, the checks
// a buffer must pass before the index writes to it or reads it as numbers,
// and the one holder of a Py_buffer.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "_imports.hpp"

namespace knn {

// An element type the index asks for, and how a buffer's format shows it.
struct Elem {
    const char *name;   // NumPy's name of it, for messages
    char kind;          // 'i' signed integer, 'u' unsigned integer, 'f' floating point
    int size;           // bytes
    PyObject **dtype;   // NumPy's, once imported (_imports.hpp)
};
extern const Elem INT8, UINT8, INT32, INT64, FLOAT32;

// Whether a buffer's format is one number of type e: one struct code, with
// native sizes or with standard ones in this machine's byte order.
bool format_is(const char *f, const Elem &e);

// Whether buffer b can be written as a C-contiguous array of `ndim`
// dimensions of the given shape and element type, at an address aligned
// to its elements.  If not, ValueError names `what` and the first thing
// wrong, and -1 is returned.  b must have been asked for with
// PyBUF_RECORDS_RO.
int check_buffer(const Py_buffer &b, const char *what, const Elem &e, int ndim,
                 const Py_ssize_t *shape);

// Whether two arrays' memory has a byte in common.
bool share_memory(const void *a, Py_ssize_t a_len, const void *b, Py_ssize_t b_len);

// A buffer acquired from an exporter, released once: by release() (which
// does nothing the second time) or when the holder goes.  Attached at both
// ends: releasing a buffer may run any code.  Moves hand the buffer over;
// swap exchanges two without releasing either, so it may run detached.
// Replaces the pair PyObject_GetBuffer ... PyBuffer_Release on every path.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept
        : view_(other.view_), held_(std::exchange(other.held_, false))
    {
    }
    Buffer &operator=(Buffer &&other) noexcept
    {
        if (this != &other) {
            release();
            view_ = other.view_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~Buffer() { release(); }

    // obj's buffer, asked for with `flags`, in place of what this held;
    // 0, or -1 with the exporter's exception set and nothing held.
    int acquire(PyObject *obj, int flags)
    {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0)
            return -1;
        held_ = true;
        return 0;
    }
    void release()
    {
        if (std::exchange(held_, false))
            PyBuffer_Release(&view_);
    }
    void swap(Buffer &other) noexcept
    {
        std::swap(view_, other.view_);
        std::swap(held_, other.held_);
    }

    bool held() const { return held_; }
    const Py_buffer &view() const { return view_; }
    // The memory; nullptr when nothing is held.
    void *data() const { return held_ ? view_.buf : nullptr; }
    template <class T> T *at() const { return static_cast<T *>(data()); }
    // The bytes it spans; 0 when nothing is held.
    Py_ssize_t bytes() const { return held_ ? view_.len : 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace knn

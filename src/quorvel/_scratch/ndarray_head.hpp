// Reading the head of one of NumPy's own arrays directly, once it has been
// seen to say what the buffer protocol says: a view of a new array then
// costs no buffer acquisition.
#ifndef QUORVEL_SCRATCH_NDARRAY_HEAD_HPP
#define QUORVEL_SCRATCH_NDARRAY_HEAD_HPP

#include <Python.h>

#include "buffer_check.hpp"
#include "element.hpp"
#include "numpy_access.hpp"

namespace qv {

// The head of NumPy's array object as NumPy's C headers lay it out: the
// fields its own inline accessors read, so its binary interface keeps them
// where they are.  Read only for exact ndarrays, and only once
// learn_ndarray_layout has seen them agree with what the buffer protocol
// reports for arrays NumPy's own routines made.
struct NdarrayHead {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};
constexpr int ndarray_writeable = 0x0400;
constexpr int ndarray_warn_on_write = static_cast<int>(0x80000000u);

// Filled once at initialisation (ndarray_head.cpp): whether the head may be
// read, and the element type NumPy's own routines give each of the three
// dtypes (NumPy keeps one such descriptor per native type).  Strong
// references, kept for the process.
extern bool ndarray_direct;
extern PyObject *ndarray_descr[3];

// What the head of an exact ndarray says of it, when it is one-dimensional,
// C-contiguous, of one of the three element types in native order and
// aligned to its element size.
struct PlainArray {
    char *data;
    Py_ssize_t length;
    Elem elem;
    bool writable;   // what a writable buffer request would grant
};

// True, with *out filled, for such an array whose head may be read (see
// learn_ndarray_layout); false for anything else, with nothing done.
// Inline: it is on the path of every new record's views.
inline bool read_plain_ndarray(PyObject *array, PlainArray *out) noexcept
{
    if (!ndarray_direct || Py_TYPE(array) != reinterpret_cast<PyTypeObject *>(numpy_own.ndarray))
        return false;
    const auto *head = reinterpret_cast<const NdarrayHead *>(array);
    if (head->nd != 1 || head->descr == nullptr)
        return false;
    int k = 0;
    while (k < 3 && head->descr != ndarray_descr[k])
        ++k;
    if (k == 3)
        return false;
    const Elem elem = static_cast<Elem>(k);
    const Py_ssize_t size = elem_info(elem).size;
    const Py_ssize_t length = head->dimensions[0];
    if (length < 0 || (length > 1 && head->strides[0] != size) ||
        misalignment(head->data, size) != 0)
        return false;
    out->data = head->data;
    out->length = length;
    out->elem = elem;
    out->writable =
        (head->flags & (ndarray_writeable | ndarray_warn_on_write)) == ndarray_writeable;
    return true;
}

// At initialisation, with NumPy's own np.empty and np.zeros: learn whether
// the arrays they make may be read directly.  Never fails; when they may
// not, every view is taken through the buffer protocol.
void learn_ndarray_layout(PyObject *empty, PyObject *zeros) noexcept;

}  // namespace qv

#endif

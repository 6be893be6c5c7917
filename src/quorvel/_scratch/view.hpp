// Typed views: taking an array into a qv_view, and the owner objects that
// keep the array's buffer for the views.
#ifndef QUORVEL_SCRATCH_VIEW_HPP
#define QUORVEL_SCRATCH_VIEW_HPP

#include "quorvel/scratch.h"

#include "element.hpp"

namespace qv {

// Ready the owner type.  Returns 0, or -1 with an exception set.
int ready_view_types() noexcept;

// Take `array` as a view of element type `elem` into *out, which must be
// empty: one-dimensional, C-contiguous, writable, exactly that element type,
// its data at a multiple of the element size, else ValueError (or the
// exporter's own error).  On success *out holds one use of a new owner; on
// failure *out is left empty.  `from_numpy` says that
// NumPy's own np.empty or np.zeros has just made the array (made_by_numpy):
// its view is then read from the array itself when it can be, with no
// buffer acquired.
int view_acquire(PyObject *array, Elem elem, qv_view *out, bool from_numpy = false) noexcept;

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
bool read_plain_ndarray(PyObject *array, PlainArray *out) noexcept;

// At initialisation, with NumPy's own np.empty and np.zeros: learn whether
// the arrays they make may be read directly (see view.cpp).  Never fails;
// when they may not, every view is taken through the buffer protocol.
void learn_ndarray_layout(PyObject *empty, PyObject *zeros) noexcept;

// True when `format` describes one native number (an integer, a float or a
// bool): elements of such a format are copied as plain bytes.  Objects and
// records (which may hold references) are not.
bool plain_scalar_format(const char *format) noexcept;

// qv_view_release for a view this module holds.  When the view's use is the
// owner's only one, no other holder exists who could copy it concurrently,
// so the count is dropped without an atomic read-modify-write; otherwise it
// is the header's atomic decrement.
inline void view_release(qv_view *v) noexcept
{
    PyObject *owner = v->memview;
    v->memview = nullptr;
    v->data = nullptr;
    if (owner == nullptr || owner == Py_None)
        return;
    auto *head = reinterpret_cast<qv_view_owner *>(owner);
    if (_Py_atomic_load_ssize_acquire(&head->uses) == 1) {
        _Py_atomic_store_ssize_relaxed(&head->uses, 0);
        Py_DECREF(owner);
    } else if (_Py_atomic_add_ssize(&head->uses, -1) == 1) {
        Py_DECREF(owner);
    }
}

}  // namespace qv

#endif

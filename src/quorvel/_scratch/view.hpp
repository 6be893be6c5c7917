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

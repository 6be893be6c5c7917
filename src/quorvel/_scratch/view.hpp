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
// else ValueError (or the exporter's own error).  On success *out holds one
// use of a new owner; on failure *out is left empty.
int view_acquire(PyObject *array, Elem elem, qv_view *out) noexcept;

}  // namespace qv

#endif

// How the module reaches NumPy: only through the module-level name `np`,
// looked up afresh at every allocation (module namespace, then builtins), so
// that rebinding `np` redirects every later allocation.  Every allocation
// passes its element type as the keyword argument `dtype`.
#ifndef QUORVEL_SCRATCH_NUMPY_ACCESS_HPP
#define QUORVEL_SCRATCH_NUMPY_ACCESS_HPP

#include <Python.h>

#include "element.hpp"
#include "refs.hpp"

namespace qv {

enum class Fill : std::uint8_t { none, zeros };   // np.empty or np.zeros

// The current value of `np`; NameError when it is bound nowhere.
Ref lookup_np() noexcept;
// `np.<name>`, with `np` looked up afresh.
Ref np_attr(PyObject *name) noexcept;
// routine(shape, dtype=dtype).
Ref call_with_dtype(PyObject *routine, PyObject *shape, PyObject *dtype) noexcept;
// A Python int for a length; the cached 0 for the empty ones.
Ref length_object(Py_ssize_t length) noexcept;
// One allocation step: np.empty or np.zeros, then the length, then the
// element type from np again, then the call.
Ref allocate(Fill fill, Py_ssize_t length, Elem elem) noexcept;

}  // namespace qv

#endif

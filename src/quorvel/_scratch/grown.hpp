// grown: the module's one primitive for enlarging an array, exported to
// other modules through the C function table.
#ifndef QUORVEL_SCRATCH_GROWN_HPP
#define QUORVEL_SCRATCH_GROWN_HPP

#include "quorvel/scratch.h"

namespace qv {

// See qv_grown_fn in quorvel/scratch.h.  Adds the traceback entry
// "quorvel.scratch.grown" to any exception it returns with.  *from_numpy,
// when given, says whether the new array is made_by_numpy.
PyObject *grown(PyObject *old, Py_ssize_t keep, PyObject *shape, PyObject *dtype,
                qv_grown_opts *opts, bool *from_numpy = nullptr) noexcept;

}  // namespace qv

#endif

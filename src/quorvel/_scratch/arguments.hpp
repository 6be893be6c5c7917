// Matching and converting the two arguments of _Scratch(node_cap, ef_cap).
#ifndef QUORVEL_SCRATCH_ARGUMENTS_HPP
#define QUORVEL_SCRATCH_ARGUMENTS_HPP

#include <Python.h>

#include <cstdint>

namespace qv {

struct ScratchArgs {
    int32_t node_cap;
    int ef_cap;
};

// args: the positional values followed by the keyword values; kwnames: the
// keyword names (a tuple) or null.  Returns 0, or -1 with TypeError or
// OverflowError set; adds no traceback entry.
int parse_scratch_args(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       ScratchArgs *out) noexcept;

}  // namespace qv

#endif

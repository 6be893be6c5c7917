// Publishing the C-level entry points to other extension modules.
#ifndef QUORVEL_SCRATCH_EXPORT_HPP
#define QUORVEL_SCRATCH_EXPORT_HPP

#include <Python.h>

namespace qv {

// __pyx_capi__ in the module namespace, holding the "grown" capsule named by
// its signature.  Returns 0, or -1 with an exception set.
int publish_function_table(PyObject *globals) noexcept;
// The unnamed method-table capsule in the type's dictionary.
int publish_method_table(PyTypeObject *type) noexcept;

}  // namespace qv

#endif

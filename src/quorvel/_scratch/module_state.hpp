// Process-wide state of the module.  The module initialises once per
// process, in one interpreter; everything here is written by the create and
// exec steps, which the import system serialises, and only read afterwards.
#ifndef QUORVEL_SCRATCH_MODULE_STATE_HPP
#define QUORVEL_SCRATCH_MODULE_STATE_HPP

#include <Python.h>

namespace qv {

// The module's namespace, borrowed; null before the first exec step.  It
// stays valid for the life of the process once an exec step has succeeded:
// the state keeps its own reference.
PyObject *module_globals() noexcept;
// The builtins module's namespace, borrowed; null before the first exec.
PyObject *builtins_globals() noexcept;

// Set by the exec step.  Takes new references; replaces earlier ones.
void set_namespaces(PyObject *globals, PyObject *builtins_dict) noexcept;
// Dropped by a failed exec step.
void clear_namespaces() noexcept;

}  // namespace qv

#endif

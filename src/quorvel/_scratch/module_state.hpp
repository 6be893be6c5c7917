// Process-wide state of the module, all of it named here.
//
// The module keeps no per-module state (its definition asks for none,
// m_size 0) for two reasons.  It initialises once per process, in one
// interpreter: the claim below refuses every other interpreter, and every
// later import in that one gets the same module object back, so there is
// only ever one module to keep state for.  And the code that needs the
// state is reached without a module to look it up from: consumers compiled
// elsewhere call the method table's entries through the `methods` pointer of
// a record, which is the one process-wide table, and call `grown` through
// the bare pointer its capsule holds.
//
// What there is, and where it is declared and defined:
//   - the interpreter claim and the module object: here;
//   - the module's and the builtins' namespaces, where `np` is looked up:
//     here;
//   - `names`, the interned strings and constants (names.hpp);
//   - `numpy_own`, NumPy's own routines and ndarray, against which the fast
//     paths compare what `np` yields (numpy_access.hpp);
//   - `method_table`, the one method table (ensure_methods.hpp, which fills it);
//   - whether a new array of NumPy's own may be read from its head, and the
//     element types those arrays carry (`ndarray_direct`, `ndarray_descr`),
//     in ndarray_head.cpp and learnt there in the exec step;
//   - the cache of `np.<name>` values: a dictionary watcher, a generation
//     count and a snapshot a thread, private to np_snapshot.cpp, where its
//     rules are written down.
// All but the cache are written only by the create and exec steps, which
// the import system serialises, and only read afterwards.
#ifndef QUORVEL_SCRATCH_MODULE_STATE_HPP
#define QUORVEL_SCRATCH_MODULE_STATE_HPP

#include <Python.h>

#include <cstdint>

namespace qv {

// The claim of the process by the interpreter that first imports the
// module.  True when the process is now, or already was, `id`'s.
bool claim_process(int64_t id) noexcept;
// Gives the claim up unless the module object is set (an exec step is
// running or has succeeded): an import that failed leaves the process as if
// it had never started, free for another interpreter.
void release_claim() noexcept;

// The module, borrowed, from the start of an exec step that has not failed
// on; null otherwise.
PyObject *the_module() noexcept;
// Set at the start of the exec step (takes a new reference); dropped again
// if that step fails.
void set_module(PyObject *module) noexcept;
void clear_module() noexcept;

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

// Everything that depends on the interpreter's version or build flavour.
// The module targets the free-threaded 3.14 build; it also compiles for 3.13
// (free-threaded or not) and for 3.14 with the GIL, which exercise the same
// code paths.  No other file of the module tests the interpreter's version
// or build flavour when it is compiled; the exec step compares, when it
// runs, the version of the running interpreter with the one compiled
// against (module.cpp), and the public headers test only the language
// standard.
#ifndef QUORVEL_SCRATCH_COMPAT_H
#define QUORVEL_SCRATCH_COMPAT_H

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#error "quorvel.scratch needs CPython 3.13 or newer"
#endif

namespace qv::compat {

// Tell the interpreter again, from the exec step, that this module does not
// need the GIL (the module definition's Py_mod_gil slot says it first).  The
// result is not tested: the call cannot fail in a way that matters here.
inline void declare_gil_not_used(PyObject *module)
{
#ifdef Py_GIL_DISABLED
    (void)PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
#endif
}

// Deferred reference counting keeps every thread that creates records from
// hammering the type object's shared reference count.  Only 3.14 offers it.
inline void enable_deferred_refcount(PyObject *op)
{
#if PY_VERSION_HEX >= 0x030E0000
    (void)PyUnstable_Object_EnableDeferredRefcount(op);
#else
    (void)op;
#endif
}

}  // namespace qv::compat

#endif

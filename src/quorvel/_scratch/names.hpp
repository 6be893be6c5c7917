// Interned names and constants, prepared once by the exec step and kept for
// the life of the process, so that nothing on the allocation path builds a
// string or a tuple.
#ifndef QUORVEL_SCRATCH_NAMES_HPP
#define QUORVEL_SCRATCH_NAMES_HPP

#include <Python.h>

namespace qv {

struct Names {
    PyObject *np;
    PyObject *empty;
    PyObject *zeros;
    PyObject *asarray;
    PyObject *float64;
    PyObject *int32;
    PyObject *uint8;
    PyObject *dtype;
    PyObject *node_cap;    // the parameter names of _Scratch()
    PyObject *ef_cap;
    PyObject *int_zero;    // length of the fields that start empty
    PyObject *kw_dtype;    // ("dtype",): keyword names of every allocation
};

// Process-wide (names.cpp).
// Strong references, never released: every member but kw_dtype once
// prepare_names() has succeeded, kw_dtype once prepare_constants() has.
extern Names names;

// Interned strings and numeric constants.  Returns 0, or -1 with an
// exception set.  Idempotent, so that an import retried after a failure
// finds them ready.
int prepare_names();
// Constants built from those names (the keyword tuple).  Same contract.
int prepare_constants();

}  // namespace qv

#endif

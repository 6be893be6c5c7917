// The refusal to pickle or copy a record.
#ifndef QUORVEL_SCRATCH_PICKLING_HPP
#define QUORVEL_SCRATCH_PICKLING_HPP

#include <Python.h>

namespace qv {

// The _Scratch type's only methods: __reduce__ and __setstate__, each
// raising TypeError (why: pickling.cpp).
extern PyMethodDef pickling_methods[];

}  // namespace qv

#endif

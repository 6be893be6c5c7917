// The _Scratch type: allocation, construction and release of records.
#ifndef QUORVEL_SCRATCH_RECORD_HPP
#define QUORVEL_SCRATCH_RECORD_HPP

#include "quorvel/scratch.h"

namespace qv {

extern PyTypeObject ScratchType;

// The refusal to pickle or copy a record: the type's only methods.
extern PyMethodDef pickling_methods[];

}  // namespace qv

#endif

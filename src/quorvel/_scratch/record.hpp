// The _Scratch type: allocation, construction and release of records.
#ifndef QUORVEL_SCRATCH_RECORD_HPP
#define QUORVEL_SCRATCH_RECORD_HPP

#include "quorvel/scratch.h"

namespace qv {

extern PyTypeObject ScratchType;

}  // namespace qv

#endif

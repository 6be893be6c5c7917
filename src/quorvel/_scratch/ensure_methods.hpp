// The five growth methods and the process-wide method table.
//
// Linkage: no function of the module that is stored in a C table is
// declared extern "C" -- neither the five methods of this table, nor the
// type slots and method definitions, nor the module's slots, nor `grown`
// behind its capsule.  The compilers the module is built with give C++ and
// C functions one calling convention and one function type, so a pointer
// to any of them is a valid C function pointer; with C++ linkage they stay
// in unnamed namespaces, out of the shared object's symbol table.  The one
// function with C linkage is PyInit_scratch, which the interpreter finds by
// its name.
#ifndef QUORVEL_SCRATCH_ENSURE_METHODS_HPP
#define QUORVEL_SCRATCH_ENSURE_METHODS_HPP

#include "quorvel/scratch.h"

namespace qv {

// The one method table every record points to (ensure_methods.cpp).  Filled by
// fill_method_table() during initialisation and only read afterwards.
extern qv_scratch_methods method_table;
void fill_method_table() noexcept;

// The doubling rule of ensure_n: the first of cap, 2cap, 4cap, ... that is at
// least need, where a value of 2^30 or more that is still short of need
// gives 2147483647 instead of another doubling.  A cap of 0 (or below)
// doubles from 1, so a group that starts empty grows to the smallest power
// of two that is at least need; the rule always terminates.
constexpr int32_t next_cap(int32_t cap, int32_t need)
{
    int32_t c = cap > 0 ? cap : (need > 0 ? 1 : cap);
    while (c < need) {
        if (c > 0x3FFFFFFF)
            return 0x7FFFFFFF;
        c *= 2;
    }
    return c;
}

}  // namespace qv

#endif

// Replacing the arrays of a group of fields: the one routine behind
// construction and the five growth methods.
#ifndef QUORVEL_SCRATCH_REPLACE_HPP
#define QUORVEL_SCRATCH_REPLACE_HPP

#include "quorvel/scratch.h"

#include <span>

#include "element.hpp"
#include "fields.hpp"
#include "numpy_access.hpp"

namespace qv {

struct Replacement {
    qv_view *field;
    Elem elem;
    Py_ssize_t length;   // of the new array
    Fill fill;           // zero-filled or left uninitialised
    Py_ssize_t keep;     // leading elements carried over (through grown only)
};

enum class Source : std::uint8_t {
    numpy,   // np.empty / np.zeros directly; nothing is carried over
    grown,   // grown(old, keep, length, np.<dtype>, zero=...)
};

// All or nothing: every new array of the group is allocated and accepted as
// a view before any field is touched, so a failure leaves every field of the
// group as it was.  Only then are the new views stored, and only after all
// are stored are the old ones released, so the record is whole again before
// any old array can go (and run whatever its release runs).
//
// A new array is taken only when it is exactly what the record's invariants
// need, since code compiled elsewhere trusts a successful call and indexes
// the fields without bounds checks: besides the view's own checks (one
// dimension, element type, contiguity), its length must be the one asked
// for, and its memory may overlap neither another new array of the group
// nor any other field of `self`.  Otherwise ValueError, naming the field.
// `filled` says how many fields, in construction order, may hold memory:
// construction, which fills them in that order, passes the number it has
// filled so far, so that the overlap check skips the fields still empty.
// Returns 0, or -1 with the exception set; adds no traceback entry.
int replace_group(qv_scratch *self, std::span<const Replacement> group, Source source,
                  std::size_t filled = std::size(construction_order)) noexcept;

}  // namespace qv

#endif

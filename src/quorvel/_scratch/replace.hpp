// Replacing the arrays of a group of fields: the one routine behind
// construction and the five growth methods.
#ifndef QUORVEL_SCRATCH_REPLACE_HPP
#define QUORVEL_SCRATCH_REPLACE_HPP

#include "quorvel/scratch.h"

#include <array>
#include <cstddef>
#include <span>

#include "element.hpp"
#include "fields.hpp"
#include "np_snapshot.hpp"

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

namespace detail {
// The body of replace_group below, for any group size.
int replace_any(qv_scratch *self, std::span<const Replacement> group, Source source) noexcept;
}  // namespace detail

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
// Returns 0, or -1 with the exception set; adds no traceback entry.
template <std::size_t N>
int replace_group(qv_scratch *self, const std::array<Replacement, N> &group, Source source) noexcept
{
    static_assert(N >= 1 && N <= max_group, "a group is one to max_group fields");
    return detail::replace_any(self, group, source);
}

// The same for construction_order[k] alone, at `length`, from np directly,
// while construction fills the fields in that order: the fields before k
// hold memory, those after it are still empty, so the overlap check looks
// at the first k only.  The field is empty, so its new view is taken
// straight into it.
int construct_field(qv_scratch *self, std::size_t k, Py_ssize_t length) noexcept;

// One Replacement per field of group G, by rank (the order its arrays are
// made in): each `length` long, filled as its entry says, with `keep`
// leading elements carried over.
template <Group G>
std::array<Replacement, group_size(G)> group_replacements(qv_scratch *self, Py_ssize_t length,
                                                          Py_ssize_t keep) noexcept
{
    std::array<Replacement, group_size(G)> out{};
    for (std::size_t r = 0; r < out.size(); ++r) {
        const FieldSpec &f = construction_order[group_fields<G>[r]];
        out[r] = {&field_at(self, f.offset), f.elem, length, f.fill, keep};
    }
    return out;
}

}  // namespace qv

#endif

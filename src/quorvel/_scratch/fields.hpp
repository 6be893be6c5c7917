// The record's 21 array fields, described once.  Construction, release and
// the tests of growth all work from these tables.
#ifndef QUORVEL_SCRATCH_FIELDS_HPP
#define QUORVEL_SCRATCH_FIELDS_HPP

#include "quorvel/scratch.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "element.hpp"
#include "numpy_access.hpp"

namespace qv {

enum class InitLen : std::uint8_t { node_cap, ef_cap, empty };

struct FieldSpec {
    const char *name;
    std::size_t offset;     // of the qv_view in qv_scratch
    Elem elem;
    Fill fill;              // how construction allocates it
    InitLen length;         // its length at construction
};

#define QV_FIELD(name, elem, fill, length) \
    FieldSpec { #name, offsetof(qv_scratch, name), Elem::elem, Fill::fill, InitLen::length }

// In the order construction allocates them.  The order is deliberate and is
// not the order of declaration: it is the order callers have always seen
// allocations (and their failures) happen in.
inline constexpr std::array<FieldSpec, 21> construction_order = {
    QV_FIELD(cache_dist, f64, none, node_cap),
    QV_FIELD(cache_gen, i32, zeros, node_cap),
    QV_FIELD(visit_gen, i32, zeros, node_cap),
    QV_FIELD(mark_gen, i32, zeros, node_cap),
    QV_FIELD(mark_slot, i32, zeros, node_cap),
    QV_FIELD(dominated, u8, zeros, empty),
    QV_FIELD(best_in, f64, zeros, node_cap),
    QV_FIELD(disc_i, i32, none, ef_cap),
    QV_FIELD(disc_d, f64, none, ef_cap),
    QV_FIELD(cand_d, f64, none, node_cap),
    QV_FIELD(cand_i, i32, none, node_cap),
    QV_FIELD(pool_d, f64, none, ef_cap),
    QV_FIELD(pool_i, i32, none, ef_cap),
    QV_FIELD(sel_d, f64, none, ef_cap),
    QV_FIELD(sel_i, i32, none, ef_cap),
    QV_FIELD(lvl_cnt, i32, none, empty),
    QV_FIELD(lvl_i, i32, none, empty),
    QV_FIELD(lvl_d, f64, none, empty),
    QV_FIELD(harvest_i, i32, none, empty),
    QV_FIELD(harvest_j, i32, none, empty),
    QV_FIELD(harvest_d, f64, none, empty),
};

#undef QV_FIELD

// Offsets of the views in the order of declaration, the order of release.
inline constexpr std::array<std::size_t, 21> declaration_order = [] {
    std::array<std::size_t, 21> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = construction_order[i].offset;
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}();

// The field whose view lies at `offset`.
constexpr const FieldSpec &field_spec(std::size_t offset)
{
    for (const FieldSpec &f : construction_order)
        if (f.offset == offset)
            return f;
    return construction_order[0];   // unreachable for the offset of a field
}

inline qv_view &field_at(qv_scratch *self, std::size_t offset)
{
    return *reinterpret_cast<qv_view *>(reinterpret_cast<char *>(self) + offset);
}

}  // namespace qv

#endif

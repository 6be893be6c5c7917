// The record's 21 array fields, described once.  Construction, release and
// growth all work from these tables: construction allocates each field as
// its entry says, release walks them in the order of declaration, and each
// growth method replaces the fields of one group, in their rank's order.
#ifndef QUORVEL_SCRATCH_FIELDS_HPP
#define QUORVEL_SCRATCH_FIELDS_HPP

#include "quorvel/scratch.h"
#include "quorvel/scratch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

#include "element.hpp"

namespace qv {

enum class InitLen : std::uint8_t { node_cap, ef_cap, empty };

// The groups that grow together: one growth method replaces every array of
// a group or none of them.  ensure_n grows cand, cache and visit (in that
// order, each on its own test); each other method grows the one group of
// its name.
enum class Group : std::uint8_t { cand, cache, visit, search, dominated, lvl, harvest };
inline constexpr std::size_t group_count = 7;

struct FieldSpec {
    const char *name;
    std::size_t offset;     // of the qv_view in qv_scratch
    Elem elem;
    Fill fill;              // np.empty or np.zeros, at construction and growth alike
    InitLen length;         // its length at construction
    Group group;            // the growth group it belongs to
    std::uint8_t rank;      // its place in the order its group grows in
};

#define QV_FIELD(name, elem, fill, length, group, rank)                                  \
    FieldSpec { #name, offsetof(qv_scratch, name), Elem::elem, Fill::fill, InitLen::length, \
                Group::group, rank }

// In the order construction allocates them, which is not the order of
// declaration (nor, for the search buffers, the order ensure_ef grows them
// in).  Callers see allocations, and the failure of any one, in this order:
// test_allocation_sequence (tests/test_construction.py) and the construction
// fault cases of tests/test_faults.py pin it.
inline constexpr std::array<FieldSpec, 21> construction_order = {
    QV_FIELD(cache_dist, f64, none, node_cap, cache, 0),
    QV_FIELD(cache_gen, i32, zeros, node_cap, cache, 1),
    QV_FIELD(visit_gen, i32, zeros, node_cap, visit, 0),
    QV_FIELD(mark_gen, i32, zeros, node_cap, visit, 1),
    QV_FIELD(mark_slot, i32, zeros, node_cap, visit, 2),
    QV_FIELD(dominated, u8, zeros, empty, dominated, 0),
    QV_FIELD(best_in, f64, zeros, node_cap, visit, 3),
    QV_FIELD(disc_i, i32, none, ef_cap, search, 4),
    QV_FIELD(disc_d, f64, none, ef_cap, search, 5),
    QV_FIELD(cand_d, f64, none, node_cap, cand, 0),
    QV_FIELD(cand_i, i32, none, node_cap, cand, 1),
    QV_FIELD(pool_d, f64, none, ef_cap, search, 0),
    QV_FIELD(pool_i, i32, none, ef_cap, search, 1),
    QV_FIELD(sel_d, f64, none, ef_cap, search, 2),
    QV_FIELD(sel_i, i32, none, ef_cap, search, 3),
    QV_FIELD(lvl_cnt, i32, none, empty, lvl, 0),
    QV_FIELD(lvl_i, i32, none, empty, lvl, 1),
    QV_FIELD(lvl_d, f64, none, empty, lvl, 2),
    QV_FIELD(harvest_i, i32, none, empty, harvest, 0),
    QV_FIELD(harvest_j, i32, none, empty, harvest, 1),
    QV_FIELD(harvest_d, f64, none, empty, harvest, 2),
};

#undef QV_FIELD

// How many fields group g holds.
constexpr std::size_t group_size(Group g)
{
    std::size_t n = 0;
    for (const FieldSpec &f : construction_order)
        n += f.group == g ? 1 : 0;
    return n;
}

// The most fields one group holds (the search buffers).
inline constexpr std::size_t max_group = [] {
    std::size_t most = 0;
    for (std::size_t g = 0; g < group_count; ++g)
        most = std::max(most, group_size(static_cast<Group>(g)));
    return most;
}();

// The fields of group G, as indices into construction_order, by rank.
template <Group G>
inline constexpr auto group_fields = [] {
    std::array<std::size_t, group_size(G)> out{};
    for (std::size_t i = 0; i < construction_order.size(); ++i)
        if (construction_order[i].group == G)
            out[construction_order[i].rank] = i;
    return out;
}();

// Every rank of a group taken exactly once: 0 .. size - 1.
constexpr bool ranks_complete()
{
    for (std::size_t g = 0; g < group_count; ++g) {
        const auto group = static_cast<Group>(g);
        std::size_t seen = 0;   // one bit a rank
        for (const FieldSpec &f : construction_order)
            if (f.group == group) {
                if (f.rank >= group_size(group) || ((seen >> f.rank) & 1u) != 0)
                    return false;
                seen |= std::size_t{1} << f.rank;
            }
        if (group_size(group) == 0)
            return false;
    }
    return true;
}
static_assert(ranks_complete(), "each group's ranks are 0 .. size - 1, each once");
static_assert(static_cast<std::size_t>(Group::harvest) + 1 == group_count);

// Offsets of the views in the order of declaration, the order of release.
inline constexpr std::array<std::size_t, 21> declaration_order = [] {
    std::array<std::size_t, 21> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = construction_order[i].offset;
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}();

constexpr bool is_field(std::size_t offset)
{
    for (const FieldSpec &f : construction_order)
        if (f.offset == offset)
            return true;
    return false;
}

// The field whose view lies at `offset`.
constexpr const FieldSpec &field_spec(std::size_t offset)
{
    for (const FieldSpec &f : construction_order)
        if (f.offset == offset)
            return f;
    return construction_order[0];   // unreachable for the offset of a field
}

// The public C++ header states each array's element type again, for
// consumers (QUORVEL_SCRATCH_FIELDS): it must name the same fields, each
// with the element type of its entry here.
namespace table_check {

template <class T>
constexpr bool elem_is(Elem e)
{
    switch (e) {
    case Elem::f64: return std::is_same_v<T, double>;
    case Elem::i32: return std::is_same_v<T, std::int32_t>;
    case Elem::u8: return std::is_same_v<T, std::uint8_t>;
    }
    return false;
}

#define QV_CHECK_ARRAY(name, T)                                                           \
    static_assert(is_field(offsetof(qv_scratch, name)) &&                                 \
                      elem_is<T>(field_spec(offsetof(qv_scratch, name)).elem),            \
                  #name ": quorvel/scratch.hpp and the field table disagree");
#define QV_COUNT_ARRAY(name, T) +1
#define QV_NOT_ARRAY(name, T)
QUORVEL_SCRATCH_FIELDS(QV_CHECK_ARRAY, QV_NOT_ARRAY)
static_assert(0 QUORVEL_SCRATCH_FIELDS(QV_COUNT_ARRAY, QV_NOT_ARRAY) == construction_order.size(),
              "quorvel/scratch.hpp lists as many arrays as the field table");
#undef QV_CHECK_ARRAY
#undef QV_COUNT_ARRAY
#undef QV_NOT_ARRAY

constexpr bool offsets_distinct()
{
    for (std::size_t k = 1; k < declaration_order.size(); ++k)
        if (declaration_order[k] == declaration_order[k - 1])
            return false;
    return true;
}
static_assert(offsets_distinct(), "each field of the table once");

}  // namespace table_check

inline qv_view &field_at(qv_scratch *self, std::size_t offset)
{
    return *reinterpret_cast<qv_view *>(reinterpret_cast<char *>(self) + offset);
}

}  // namespace qv

#endif

#include "replace.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fields.hpp"
#include "grown.hpp"
#include "names.hpp"
#include "view.hpp"

namespace qv {

namespace {

// The group's next array; *from_numpy says whether NumPy's own allocator made it.
Ref new_array(const Replacement &r, Source source, bool *from_numpy)
{
    if (source == Source::numpy)
        return allocate(r.fill, r.length, r.elem, from_numpy);
    // The caller's view of the old array: grown reads it only to carry the
    // prefix over, and the array is exactly the field's elements.
    PyObject *old = qv_view_array(r.field);
    Ref shape = length_object(r.length);
    if (!shape)
        return {};
    NpAttr dtype = np_attr(elem_dtype_name(r.elem));
    if (!dtype)
        return {};
    qv_grown_opts zero = {1, 1};
    return Ref::steal(grown(old ? old : Py_None, r.keep, shape.get(), dtype.get(),
                            r.fill == Fill::zeros ? &zero : nullptr, from_numpy));
}

// The addresses a view spans, [lo, hi); empty (lo == hi) for a view of no
// elements.  Plain integers: an exporter may claim any extent, and the check
// must not rest on pointer arithmetic past what it really has.
struct Span {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
};

Span span_of(const qv_view &v, Py_ssize_t itemsize)
{
    if (v.data == nullptr || v.shape[0] <= 0)
        return {};
    const auto lo = reinterpret_cast<std::uintptr_t>(v.data);
    return {lo, lo + static_cast<std::uintptr_t>(v.shape[0]) * static_cast<std::uintptr_t>(itemsize)};
}

bool overlap(Span a, Span b) { return a.lo < b.hi && b.lo < a.hi; }

// Where each field's view lies and how wide its elements are: the overlap
// check walks this on every new array, so it is kept to two numbers a field.
struct FieldPlace {
    std::uint32_t offset;
    std::uint32_t itemsize;
};
constexpr std::array<FieldPlace, construction_order.size()> places = [] {
    std::array<FieldPlace, construction_order.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {static_cast<std::uint32_t>(construction_order[i].offset),
                  static_cast<std::uint32_t>(elem_info(construction_order[i].elem).size)};
    return out;
}();

static_assert(places.size() <= 32, "group_mask keeps one bit a field");

// The index in `places` of the field whose view lies at each offset (views
// are pointer-aligned, so one entry for every eight bytes of the record).
constexpr std::size_t place_step = alignof(qv_view);
constexpr auto place_at = [] {
    std::array<std::uint8_t, sizeof(qv_scratch) / place_step + 1> out{};
    for (std::size_t i = 0; i < places.size(); ++i)
        out[places[i].offset / place_step] = static_cast<std::uint8_t>(i);
    return out;
}();

std::size_t offset_in(const qv_scratch *self, const qv_view *field)
{
    return static_cast<std::size_t>(reinterpret_cast<const char *>(field) -
                                    reinterpret_cast<const char *>(self));
}

// The fields the group replaces, as a mask over `places`: their old arrays
// are on their way out and may share memory with anything new.
std::uint32_t group_mask(const qv_scratch *self, std::span<const Replacement> group)
{
    std::uint32_t mask = 0;
    for (const Replacement &r : group)
        mask |= std::uint32_t{1} << place_at[offset_in(self, r.field) / place_step];
    return mask;
}

// The place of a field outside `skip` whose elements share an address with
// `mine`, or -1.  Walked for every new array: one pass of plain arithmetic,
// with no branch taken but at a hit (an empty view spans nothing, lo == hi).
int overlapping_field(const qv_scratch *self, Span mine, std::uint32_t skip, std::size_t filled)
{
    const char *base = reinterpret_cast<const char *>(self);
    for (std::size_t k = 0; k < filled; ++k) {
        const auto &v = *reinterpret_cast<const qv_view *>(base + places[k].offset);
        const auto lo = reinterpret_cast<std::uintptr_t>(v.data);
        const auto hi = lo + static_cast<std::uintptr_t>(v.shape[0]) * places[k].itemsize;
        const bool hit = (lo < mine.hi) & (mine.lo < hi) & (lo < hi) & !((skip >> k) & 1u);
        if (hit) [[unlikely]]
            return static_cast<int>(k);
    }
    return -1;
}

// The checks of the record's invariants on the new view of group[i], with
// incoming[0..i) already accepted.  Memory NumPy's own allocator has just made
// (`new_memory`) shares no address with any array alive before, so only an
// array from somewhere else is looked for among the others.
int check_incoming(qv_scratch *self, std::span<const Replacement> group, std::uint32_t replaced,
                   std::size_t filled, bool new_memory, const qv_view *incoming, std::size_t i)
{
    const Replacement &r = group[i];
    auto name_of = [self](const qv_view *field) {
        return field_spec(offset_in(self, field)).name;
    };
    if (incoming[i].shape[0] != r.length) {
        PyErr_Format(PyExc_ValueError, "array for %s has length %zd, expected %zd",
                     name_of(r.field), incoming[i].shape[0], r.length);
        return -1;
    }
    const Span mine = span_of(incoming[i], elem_info(r.elem).size);
    if (new_memory || mine.lo == mine.hi)
        return 0;
    const char *other = nullptr;
    for (std::size_t j = 0; j < i && other == nullptr; ++j)
        if (overlap(mine, span_of(incoming[j], elem_info(group[j].elem).size)))
            other = name_of(group[j].field);
    if (other == nullptr) {
        const int k = overlapping_field(self, mine, replaced, filled);
        if (k >= 0)
            other = construction_order[static_cast<std::size_t>(k)].name;
    }
    if (other != nullptr) {
        PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", name_of(r.field),
                     other);
        return -1;
    }
    return 0;
}

}  // namespace

namespace detail {

// Reached only through replace_group, whose groups hold at most max_group
// fields (checked when it is compiled).  Every field may hold memory.
int replace_any(qv_scratch *self, std::span<const Replacement> group, Source source) noexcept
{
    const std::uint32_t replaced = group_mask(self, group);
    const std::size_t filled = places.size();
    // Left uninitialised: view_acquire writes every entry it hands back,
    // and only those are read.
    std::array<qv_view, max_group> incoming;
    std::size_t made = 0;
    for (; made < group.size(); ++made) {
        bool from_numpy = false;
        Ref array = new_array(group[made], source, &from_numpy);
        if (!array || view_acquire(array.get(), group[made].elem, &incoming[made], from_numpy) < 0)
            break;
        if (check_incoming(self, group, replaced, filled, from_numpy, incoming.data(), made) < 0) {
            view_release(&incoming[made]);
            break;
        }
    }
    if (made < group.size()) {
        for (std::size_t i = 0; i < made; ++i)
            view_release(&incoming[i]);
        return -1;
    }
    std::array<qv_view, max_group> old;
    for (std::size_t i = 0; i < group.size(); ++i) {
        old[i] = *group[i].field;
        *group[i].field = incoming[i];
    }
    for (std::size_t i = 0; i < group.size(); ++i)
        view_release(&old[i]);
    return 0;
}

}  // namespace detail

int construct_field(qv_scratch *self, std::size_t k, Py_ssize_t length) noexcept
{
    const FieldSpec &f = construction_order[k];
    const std::array<Replacement, 1> one = {{{&field_at(self, f.offset), f.elem, length, f.fill, 0}}};
    // The field is still empty: there is no old view to keep whole until
    // the new one exists, so the new one is taken where it will live.
    qv_view *field = one[0].field;
    bool from_numpy = false;
    Ref array = new_array(one[0], Source::numpy, &from_numpy);
    if (!array || view_acquire(array.get(), f.elem, field, from_numpy) < 0)
        return -1;
    if (check_incoming(self, one, group_mask(self, one), k, from_numpy, field, 0) < 0) {
        view_release(field);
        std::memset(field, 0, sizeof *field);
        return -1;
    }
    return 0;
}

}  // namespace qv

#include "replace.hpp"

#include <array>
#include <cstdint>

#include "fields.hpp"
#include "grown.hpp"
#include "names.hpp"
#include "view.hpp"

namespace qv {

namespace {

// The most fields one group holds (the search buffers).
constexpr std::size_t max_group = 6;

Ref new_array(const Replacement &r, Source source)
{
    if (source == Source::numpy)
        return allocate(r.fill, r.length, r.elem);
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
                            r.fill == Fill::zeros ? &zero : nullptr));
}

// The addresses a view spans, [lo, hi); empty (lo == hi) for a view of no
// elements.  Plain integers: an exporter may claim any extent, and the check
// must not rest on pointer arithmetic past what it really has.
struct Span {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
};

Span span_of(const qv_view &v, Elem elem)
{
    if (v.data == nullptr || v.shape[0] <= 0)
        return {};
    const auto lo = reinterpret_cast<std::uintptr_t>(v.data);
    return {lo, lo + static_cast<std::uintptr_t>(v.shape[0]) *
                         static_cast<std::uintptr_t>(elem_info(elem).size)};
}

bool overlap(Span a, Span b)
{
    return a.lo != a.hi && b.lo != b.hi && a.lo < b.hi && b.lo < a.hi;
}

bool in_group(std::span<const Replacement> group, const qv_view *field)
{
    for (const Replacement &r : group)
        if (r.field == field)
            return true;
    return false;
}

std::size_t offset_in(qv_scratch *self, const qv_view *field)
{
    return static_cast<std::size_t>(reinterpret_cast<const char *>(field) -
                                    reinterpret_cast<const char *>(self));
}

// The checks of the record's invariants on the new view of group[i], with
// fresh[0..i) already accepted.
int check_fresh(qv_scratch *self, std::span<const Replacement> group, const qv_view *fresh,
                std::size_t i)
{
    const Replacement &r = group[i];
    const char *name = field_spec(offset_in(self, r.field)).name;
    if (fresh[i].shape[0] != r.length) {
        PyErr_Format(PyExc_ValueError, "array for %s has length %zd, expected %zd", name,
                     fresh[i].shape[0], r.length);
        return -1;
    }
    const Span mine = span_of(fresh[i], r.elem);
    if (mine.lo == mine.hi)
        return 0;
    const char *other = nullptr;
    for (std::size_t j = 0; j < i && other == nullptr; ++j)
        if (overlap(mine, span_of(fresh[j], group[j].elem)))
            other = field_spec(offset_in(self, group[j].field)).name;
    for (const FieldSpec &f : construction_order) {
        if (other != nullptr)
            break;
        const qv_view *field = &field_at(self, f.offset);
        if (!in_group(group, field) && overlap(mine, span_of(*field, f.elem)))
            other = f.name;
    }
    if (other != nullptr) {
        PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", name, other);
        return -1;
    }
    return 0;
}

}  // namespace

int replace_group(qv_scratch *self, std::span<const Replacement> group, Source source) noexcept
{
    if (group.size() > max_group) {
        PyErr_SetString(PyExc_SystemError, "quorvel.scratch: group larger than max_group");
        return -1;
    }
    // Left uninitialised: view_acquire writes every entry it hands back,
    // and only those are read.
    std::array<qv_view, max_group> fresh;
    std::size_t made = 0;
    for (; made < group.size(); ++made) {
        Ref array = new_array(group[made], source);
        if (!array || view_acquire(array.get(), group[made].elem, &fresh[made]) < 0)
            break;
        if (check_fresh(self, group, fresh.data(), made) < 0) {
            view_release(&fresh[made]);
            break;
        }
    }
    if (made < group.size()) {
        for (std::size_t i = 0; i < made; ++i)
            view_release(&fresh[i]);
        return -1;
    }
    std::array<qv_view, max_group> old;
    for (std::size_t i = 0; i < group.size(); ++i) {
        old[i] = *group[i].field;
        *group[i].field = fresh[i];
    }
    for (std::size_t i = 0; i < group.size(); ++i)
        view_release(&old[i]);
    return 0;
}

}  // namespace qv

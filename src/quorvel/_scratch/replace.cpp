#include "replace.hpp"

#include <array>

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

}  // namespace

int replace_group(std::span<const Replacement> group, Source source) noexcept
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

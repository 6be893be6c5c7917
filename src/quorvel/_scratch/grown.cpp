#include "grown.hpp"

#include <cstring>

#include "buffer_check.hpp"
#include "names.hpp"
#include "ndarray_head.hpp"
#include "np_snapshot.hpp"
#include "numpy_access.hpp"
#include "traceback.hpp"
#include "view.hpp"

namespace qv {

namespace {

// What new[:keep] = np.asarray(old)[:keep] comes to when np.asarray is
// NumPy's own, both are exactly ndarrays and the prefix lies inside both
// with one element format that is a plain number: asarray returns old
// itself, and the assignment copies keep elements between two contiguous
// buffers (which a stand-in np.empty may have made overlap: hence
// memmove).  Elements that are (or hold) object references are never
// copied as bytes: the assignment counts every reference it copies.
// Returns 1 when it copied, 0 when the case is not that one (nothing done,
// no exception set).
int copy_prefix(PyObject *longer, PyObject *old, Py_ssize_t keep)
{
    if (keep <= 0 || Py_TYPE(old) != reinterpret_cast<PyTypeObject *>(numpy_own.ndarray) ||
        Py_TYPE(longer) != reinterpret_cast<PyTypeObject *>(numpy_own.ndarray))
        return 0;
    // The common case, the record's own arrays: both described by their
    // heads, so neither buffer is acquired.
    PlainArray a, b;
    if (read_plain_ndarray(old, &a) && read_plain_ndarray(longer, &b) && a.elem == b.elem &&
        b.writable && keep <= a.length && keep <= b.length) {
        const auto size = static_cast<std::size_t>(elem_info(a.elem).size);
        std::memmove(b.data, a.data, static_cast<std::size_t>(keep) * size);
        return 1;
    }
    Py_buffer from, to;
    if (PyObject_GetBuffer(old, &from, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return 0;
    }
    if (PyObject_GetBuffer(longer, &to, PyBUF_RECORDS) < 0) {
        PyErr_Clear();
        PyBuffer_Release(&from);
        return 0;
    }
    auto contiguous = [](const Py_buffer &b) {
        return b.ndim == 1 && (b.shape[0] <= 1 || b.strides[0] == b.itemsize);
    };
    const bool same = contiguous(from) && contiguous(to) && from.itemsize == to.itemsize &&
                      from.format != nullptr && to.format != nullptr &&
                      std::strcmp(from.format, to.format) == 0 &&
                      plain_scalar_format(from.format) && keep <= from.shape[0] &&
                      keep <= to.shape[0];
    if (same)
        std::memmove(to.buf, from.buf, static_cast<std::size_t>(keep * from.itemsize));
    PyBuffer_Release(&to);
    PyBuffer_Release(&from);
    return same ? 1 : 0;
}

// new[:keep] = np.asarray(old)[:keep], with Python's slice rules and
// NumPy's assignment rules (negative keep included).
int carry_over(PyObject *longer, PyObject *old, Py_ssize_t keep)
{
    NpAttr asarray = np_attr(names.asarray);
    if (!asarray)
        return -1;
    if (asarray.get() == numpy_own.asarray && copy_prefix(longer, old, keep) == 1)
        return 0;
    Ref source = Ref::steal(PyObject_CallOneArg(asarray.get(), old));
    if (!source)
        return -1;
    Ref stop = Ref::steal(PyLong_FromSsize_t(keep));
    if (!stop)
        return -1;
    Ref prefix_slice = Ref::steal(PySlice_New(nullptr, stop.get(), nullptr));
    if (!prefix_slice)
        return -1;
    Ref prefix = Ref::steal(PyObject_GetItem(source.get(), prefix_slice.get()));
    if (!prefix)
        return -1;
    return PyObject_SetItem(longer, prefix_slice.get(), prefix.get());
}

}  // namespace

PyObject *grown(PyObject *old, Py_ssize_t keep, PyObject *shape, PyObject *dtype,
                qv_grown_opts *opts, bool *from_numpy) noexcept
{
    const bool zero = opts != nullptr && opts->n_supplied >= 1 && opts->zero;
    NpAttr routine = np_attr(zero ? names.zeros : names.empty);
    Ref longer = routine ? call_with_dtype(routine.get(), shape, dtype) : Ref{};
    if (from_numpy != nullptr)
        *from_numpy = longer && made_by_numpy(routine.get(), longer.get());
    if (longer && keep != 0 && carry_over(longer.get(), old, keep) < 0)
        longer = Ref{};
    if (!longer)
        QV_TRACEBACK("quorvel.scratch.grown");
    return longer.detach();
}

}  // namespace qv

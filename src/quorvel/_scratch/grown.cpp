#include "grown.hpp"

#include "names.hpp"
#include "numpy_access.hpp"
#include "traceback.hpp"

namespace qv {

namespace {

// new[:keep] = np.asarray(old)[:keep], with Python's slice rules and
// NumPy's assignment rules (negative keep included).
int carry_over(PyObject *fresh, PyObject *old, Py_ssize_t keep)
{
    Ref asarray = np_attr(names.asarray);
    if (!asarray)
        return -1;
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
    return PyObject_SetItem(fresh, prefix_slice.get(), prefix.get());
}

}  // namespace

PyObject *grown(PyObject *old, Py_ssize_t keep, PyObject *shape, PyObject *dtype,
                qv_grown_opts *opts) noexcept
{
    const bool zero = opts != nullptr && opts->n_supplied >= 1 && opts->zero;
    Ref routine = np_attr(zero ? names.zeros : names.empty);
    Ref fresh = routine ? call_with_dtype(routine.get(), shape, dtype) : Ref{};
    if (fresh && keep != 0 && carry_over(fresh.get(), old, keep) < 0)
        fresh = Ref{};
    if (!fresh)
        QV_TRACEBACK("quorvel.scratch.grown");
    return fresh.release();
}

}  // namespace qv

#include "numpy_access.hpp"

#include "module_state.hpp"
#include "names.hpp"

namespace qv {

PyObject *elem_dtype_name(Elem e) noexcept
{
    switch (e) {
    case Elem::f64: return names.float64;
    case Elem::i32: return names.int32;
    case Elem::u8: return names.uint8;
    }
    return nullptr;
}

Ref lookup_np() noexcept
{
    PyObject *found = nullptr;
    for (PyObject *ns : {module_globals(), builtins_globals()}) {
        if (ns == nullptr)
            continue;
        int rc = PyDict_GetItemRef(ns, names.np, &found);
        if (rc < 0)
            return {};
        if (rc > 0)
            return Ref::steal(found);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", names.np);
    return {};
}

Ref np_attr(PyObject *name) noexcept
{
    Ref np = lookup_np();
    if (!np)
        return {};
    return Ref::steal(PyObject_GetAttr(np.get(), name));
}

Ref call_with_dtype(PyObject *routine, PyObject *shape, PyObject *dtype) noexcept
{
    // One spare slot in front lets the callee borrow args[-1] for a bound
    // call without copying the argument array.
    PyObject *args[3] = {nullptr, shape, dtype};
    return Ref::steal(PyObject_Vectorcall(routine, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          names.kw_dtype));
}

Ref length_object(Py_ssize_t length) noexcept
{
    if (length == 0)
        return Ref::borrow(names.int_zero);
    return Ref::steal(PyLong_FromSsize_t(length));
}

Ref allocate(Fill fill, Py_ssize_t length, Elem elem) noexcept
{
    Ref routine = np_attr(fill == Fill::zeros ? names.zeros : names.empty);
    if (!routine)
        return {};
    Ref shape = length_object(length);
    if (!shape)
        return {};
    Ref dtype = np_attr(elem_dtype_name(elem));
    if (!dtype)
        return {};
    return call_with_dtype(routine.get(), shape.get(), dtype.get());
}

}  // namespace qv

// How the module reaches NumPy: only through the module-level name `np`
// (module namespace, then builtins).  Every allocation sees `np` and its
// attributes as they are bound when it starts, so that rebinding `np`
// redirects every later allocation; a cache that a change of binding
// invalidates spares the look-ups in between (np_snapshot.hpp).  Every
// allocation passes its element type as the keyword argument `dtype`.
#ifndef QUORVEL_SCRATCH_NUMPY_ACCESS_HPP
#define QUORVEL_SCRATCH_NUMPY_ACCESS_HPP

#include <Python.h>

#include "element.hpp"
#include "names.hpp"
#include "refs.hpp"

namespace qv {

// NumPy's own routines and ndarray: what `np` yields now is compared
// against them to know when the carry-over may be a plain copy of bytes,
// and when a new array is memory NumPy has just allocated.  Each routine is
// proved to be the builtin NumPy's extension module defines under its name,
// whatever the `numpy` namespace held when this module was imported, and
// ndarray is the type of what the proved np.empty returns.  All null when
// no proof could be had: every array then takes the general route.  Strong
// references, kept for the process (numpy_access.cpp).
struct NumpyOwn {
    PyObject *empty;
    PyObject *zeros;
    PyObject *asarray;
    PyObject *ndarray;
};
extern NumpyOwn numpy_own;
// At initialisation, once NumPy is imported.  Never fails: a proof that
// cannot be had only leaves numpy_own empty.  True when this call filled
// numpy_own (not an earlier import attempt, nor no proof).
bool capture_numpy_own() noexcept;

// True when `array` is what NumPy's own np.empty or np.zeros (`routine`)
// returns: an exact ndarray over memory allocated for it alone, which
// cannot share an address with any array alive before the call.
inline bool made_by_numpy(PyObject *routine, PyObject *array) noexcept
{
    return (routine == numpy_own.empty || routine == numpy_own.zeros) && routine != nullptr &&
           Py_TYPE(array) == reinterpret_cast<PyTypeObject *>(numpy_own.ndarray);
}

// `np` from the module's namespace, else the builtins; NameError when it is
// bound in neither.
Ref find_np(PyObject *globals, PyObject *builtins) noexcept;
// `np.<name>` looked up as `np` is bound now, with no cache.
Ref np_attr_lookup(PyObject *name) noexcept;
// routine(shape, dtype=dtype).
inline Ref call_with_dtype(PyObject *routine, PyObject *shape, PyObject *dtype) noexcept
{
    // One spare slot in front lets the callee borrow args[-1] for a bound
    // call without copying the argument array.
    PyObject *args[3] = {nullptr, shape, dtype};
    return Ref::steal(PyObject_Vectorcall(routine, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          names.kw_dtype));
}
// A Python int for a length; the cached 0 for the empty ones.
inline Ref length_object(Py_ssize_t length) noexcept
{
    if (length == 0)
        return Ref::borrow(names.int_zero);
    return Ref::steal(PyLong_FromSsize_t(length));
}

}  // namespace qv

#endif

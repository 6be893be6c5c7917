// How the module reaches NumPy: only through the module-level name `np`
// (module namespace, then builtins).  Every allocation sees `np` and its
// attributes as they are bound when it starts, so that rebinding `np`
// redirects every later allocation; a cache that a change of binding
// invalidates spares the look-ups in between (numpy_access.cpp).  Every
// allocation passes its element type as the keyword argument `dtype`.
#ifndef QUORVEL_SCRATCH_NUMPY_ACCESS_HPP
#define QUORVEL_SCRATCH_NUMPY_ACCESS_HPP

#include <Python.h>

#include "element.hpp"
#include "refs.hpp"

#include <utility>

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
bool made_by_numpy(PyObject *routine, PyObject *array) noexcept;

// The cache of `np.<name>` values (see numpy_access.cpp).  The exec step
// starts it once the namespaces are set; a failed exec step stops it again,
// leaving nothing of the interpreter that failed.
void attr_cache_start() noexcept;
void attr_cache_stop() noexcept;

// One thread's view of `np.<name>` values; opaque outside numpy_access.cpp.
struct AttrSnapshot;
void unpin(AttrSnapshot *snapshot) noexcept;

// A value of `np.<name>`: either borrowed from the calling thread's
// snapshot, which it keeps alive while it lives, or owned.  It never leaves
// the thread that made it.
class NpAttr {
public:
    NpAttr() noexcept = default;
    static NpAttr pinned(AttrSnapshot *snapshot, PyObject *p) noexcept;
    static NpAttr owned(Ref r) noexcept
    {
        NpAttr a;
        a.p_ = r.get();
        a.held_ = std::move(r);
        return a;
    }
    NpAttr(NpAttr &&other) noexcept
        : p_(std::exchange(other.p_, nullptr)), held_(std::move(other.held_)),
          pin_(std::exchange(other.pin_, nullptr))
    {
    }
    NpAttr &operator=(NpAttr &&) = delete;
    NpAttr(const NpAttr &) = delete;
    NpAttr &operator=(const NpAttr &) = delete;
    ~NpAttr()
    {
        if (pin_ != nullptr)
            unpin(pin_);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject *p_ = nullptr;
    Ref held_;
    AttrSnapshot *pin_ = nullptr;
};

// `np.<name>`, as `np` is bound now.
NpAttr np_attr(PyObject *name) noexcept;
// routine(shape, dtype=dtype).
Ref call_with_dtype(PyObject *routine, PyObject *shape, PyObject *dtype) noexcept;
// A Python int for a length; the cached 0 for the empty ones.
Ref length_object(Py_ssize_t length) noexcept;
// One allocation step: np.empty or np.zeros, then the length, then the
// element type from np again, then the call.  *fresh, when given, says
// whether the array is made_by_numpy.
Ref allocate(Fill fill, Py_ssize_t length, Elem elem, bool *fresh = nullptr) noexcept;

}  // namespace qv

#endif

// The per-thread snapshot of `np.<name>` values: what spares an allocation
// the look-ups of `np` and its attributes while their binding stands (the
// rules: np_snapshot.cpp), and the allocation step that reads it.
#ifndef QUORVEL_SCRATCH_NP_SNAPSHOT_HPP
#define QUORVEL_SCRATCH_NP_SNAPSHOT_HPP

#include <Python.h>

#include "element.hpp"
#include "numpy_access.hpp"
#include "refs.hpp"

#include <utility>

namespace qv {

// The cache of `np.<name>` values (see np_snapshot.cpp).  The exec step
// starts it once the namespaces are set; a failed exec step stops it again,
// leaving nothing of the interpreter that failed.
void attr_cache_start() noexcept;
void attr_cache_stop() noexcept;

// One thread's view of `np.<name>` values; opaque outside np_snapshot.cpp.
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
// The interned name of the element type's attribute of `np`, for np_attr.
PyObject *elem_dtype_name(Elem e) noexcept;
// One allocation step: np.empty or np.zeros, then the length, then the
// element type from np again, then the call.  *from_numpy, when given, says
// whether the array is made_by_numpy.
Ref allocate(Fill fill, Py_ssize_t length, Elem elem, bool *from_numpy = nullptr) noexcept;

}  // namespace qv

#endif

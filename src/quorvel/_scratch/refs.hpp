// Owned object references.
//
// qv::Ref is the module's own and never leaves it; quorvel::object
// (quorvel/scratch.hpp) is the public one consumers use.  They are kept
// apart on purpose: the public header's type is part of the interface and
// cannot follow the module's needs.
//
// Rules used throughout the module:
//   - A raw `PyObject *` parameter is borrowed: the callee neither keeps nor
//     drops it.
//   - A function that returns `Ref` hands out a new (owned) reference; an
//     empty Ref means failure with a Python exception set.
//   - `Ref::steal(p)` takes over a new reference the C API returned;
//     `Ref::borrow(p)` adds one of its own.  `detach()` hands the reference
//     out to raw C code and leaves the Ref empty, `get()` lends it (the
//     words of quorvel/scratch.hpp, whose `release()` drops a reference).
//   - Refs move; they are never copied implicitly (`Ref::borrow(r.get())`
//     is the explicit copy).
#ifndef QUORVEL_SCRATCH_REFS_HPP
#define QUORVEL_SCRATCH_REFS_HPP

#include <Python.h>

#include <utility>

namespace qv {

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    static Ref borrow(PyObject *p) noexcept { return Ref(Py_XNewRef(p)); }

    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    [[nodiscard]] PyObject *detach() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(Ref &other) noexcept { std::swap(p_, other.p_); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

}  // namespace qv

#endif

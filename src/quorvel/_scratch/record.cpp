#include "record.hpp"

#include <array>

#include "arguments.hpp"
#include "fields.hpp"
#include "ensure_methods.hpp"
#include "names.hpp"
#include "pickling.hpp"
#include "replace.hpp"
#include "traceback.hpp"
#include "view.hpp"

namespace qv {

// The layout is shared with code compiled elsewhere; these are the facts
// about it that the rest of this module leans on.
static_assert(offsetof(qv_scratch, methods) == sizeof(PyObject),
              "the method table pointer comes right after the object header");
static_assert(sizeof(qv_view) == 2 * sizeof(void *) + 3 * QV_VIEW_MAX_DIMS * sizeof(Py_ssize_t),
              "a typed view is two pointers and three arrays of extents");
static_assert(offsetof(qv_scratch, cache_dist) == offsetof(qv_scratch, methods) + sizeof(void *));
static_assert(offsetof(qv_scratch, harvest_n) + sizeof(Py_ssize_t) == sizeof(qv_scratch),
              "harvest_n is the last field and the record has no tail");
static_assert(sizeof(Py_ssize_t) == 8, "harvest_n is a signed 64-bit size");

namespace {

constexpr const char *cinit_name = "quorvel.scratch._Scratch.__cinit__";

constexpr const char class_doc[] =
    "All the mutable scratch a single insert or query touches, owned\n"
    "    separately from the graph so concurrent operations can each hold one.\n"
    "\n"
    "    Every field is described where it is declared, in scratch; this file\n"
    "    is only how they are allocated and grown. Two sizing families run through\n"
    "    the methods below: the node-indexed arrays follow the node count\n"
    "    (ensure_n) and the search buffers follow ef (ensure_ef). Those are also\n"
    "    exactly the arrays that get duplicated per worker thread, which is why\n"
    "    ensure_n can be told to skip the distance cache.";

Py_ssize_t initial_length(InitLen len, const ScratchArgs &a)
{
    switch (len) {
    case InitLen::node_cap: return a.node_cap;
    case InitLen::ef_cap: return a.ef_cap;
    case InitLen::empty: return 0;
    }
    return 0;
}

// Every array at its initial length, in construction order.  A failure
// leaves the fields done so far filled and the rest empty; the caller
// discards the record, whose release frees them.
int construct(qv_scratch *self, const ScratchArgs &a)
{
    for (std::size_t k = 0; k < construction_order.size(); ++k) {
        if (construct_field(self, k, initial_length(construction_order[k].length, a)) < 0) {
            QV_TRACEBACK(cinit_name);
            return -1;
        }
    }
    // The allocator zero-fills, so the scalars are 0 already; say so
    // anyway, since callers rely on it.
    self->cur_cache_gen = self->cur_visit_gen = self->cur_mark_gen = 0;
    self->cache_hits = self->cache_misses = 0;
    self->pool_n = self->recording = self->lvl_stride = 0;
    self->harvest_n = 0;
    return 0;
}

// The common path of calls of the type and of __new__: the positional
// values followed by the keyword values, and the keyword names.
PyObject *create(PyTypeObject *type, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *obj;
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object's own creation refuses abstract types with the usual error.
        Ref no_args = Ref::steal(PyTuple_New(0));
        obj = no_args ? PyBaseObject_Type.tp_new(type, no_args.get(), nullptr) : nullptr;
    } else {
        obj = type->tp_alloc(type, 0);
    }
    if (obj == nullptr)
        return nullptr;
    auto *self = reinterpret_cast<qv_scratch *>(obj);
    self->methods = &method_table;
    for (std::size_t offset : declaration_order) {
        field_at(self, offset).memview = nullptr;
        field_at(self, offset).data = nullptr;
    }
    ScratchArgs parsed;
    if (parse_scratch_args(args, nargs, kwnames, &parsed) < 0) {
        QV_TRACEBACK(cinit_name);
        Py_DECREF(obj);
        return nullptr;
    }
    if (construct(self, parsed) < 0) {
        Py_DECREF(obj);
        return nullptr;
    }
    return obj;
}

PyObject *scratch_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0)
        return create(type, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    // Flatten to the vector form.  The dictionary is read inside its own
    // critical section so that a thread changing it cannot disturb the copy.
    PyObject *result = nullptr;
    PyObject *kwnames = nullptr;
    PyObject **values = nullptr;
    Py_BEGIN_CRITICAL_SECTION(kwds);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwds);
    values = PyMem_New(PyObject *, nargs + nkw);
    kwnames = values ? PyTuple_New(nkw) : nullptr;
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < nargs; ++i)
            values[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames, k, Py_NewRef(key));
            values[nargs + k] = Py_NewRef(value);
            ++k;
        }
    }
    Py_END_CRITICAL_SECTION();
    if (values == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (kwnames != nullptr) {
        result = create(type, values, nargs, kwnames);
        for (Py_ssize_t i = 0; i < nargs + PyTuple_GET_SIZE(kwnames); ++i)
            Py_DECREF(values[i]);
        Py_DECREF(kwnames);
    }
    PyMem_Free(values);
    return result;
}

// Calls of the type.  Exactly _Scratch goes straight to the vector form with
// no initialiser; anything else (a subclass reached through this slot, an
// abstract type) takes the generic route of new, then init.
PyObject *scratch_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames)
{
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (type == &ScratchType && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT))
        return create(type, args, nargs, kwnames);
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwds;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        kwds = Ref::steal(PyDict_New());
        if (!kwds)
            return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwds.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return nullptr;
    }
    Ref obj = Ref::steal(type->tp_new(type, tuple.get(), kwds.get()));
    if (obj && Py_TYPE(obj.get()) == type && type->tp_init != nullptr &&
        type->tp_init(obj.get(), tuple.get(), kwds.get()) < 0)
        return nullptr;
    return obj.detach();
}

// Ask for every owner, then for every array its owner holds, before the
// first release.  A record that was made long ago (one of many held, then
// dropped together) has them in no cache: fetched one release at a time,
// each of the 21 owners and arrays would be a miss waited for in turn;
// asked for first, the misses overlap.  The record's views each hold a use
// of their owner, and an owner's array never changes, so both reads are of
// live memory.
//
// On x86 the hint is written out: GCC drops __builtin_prefetch from these
// loops as dead code (checked on GCC 12 at -O2 and -O3), which leaves the
// release as it was.
inline void prefetch(const void *p)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p);
#endif
}

void prefetch_for_release(qv_scratch *self)
{
    for (std::size_t offset : declaration_order)
        if (PyObject *owner = field_at(self, offset).memview)
            prefetch(owner);
    for (std::size_t offset : declaration_order)
        if (PyObject *owner = field_at(self, offset).memview; owner != nullptr && owner != Py_None)
            prefetch(reinterpret_cast<const qv_view_owner *>(owner)->array);
}

// No finaliser to call first: _Scratch has none, and a subclass with one
// has the interpreter's own dealloc, which runs it before calling this.
void scratch_dealloc(PyObject *obj)
{
    PyTypeObject *type = Py_TYPE(obj);
    auto *self = reinterpret_cast<qv_scratch *>(obj);
    prefetch_for_release(self);
    for (std::size_t offset : declaration_order)
        view_release(&field_at(self, offset));
    type->tp_free(obj);
}

}  // namespace

PyTypeObject ScratchType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "quorvel.scratch._Scratch",
    .tp_basicsize = sizeof(qv_scratch),
    .tp_itemsize = 0,
    .tp_dealloc = scratch_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = class_doc,
    .tp_methods = pickling_methods,
    .tp_new = scratch_new,
    .tp_vectorcall = scratch_vectorcall,
};

}  // namespace qv

#include "numpy_access.hpp"

#include <atomic>

#include "module_state.hpp"
#include "names.hpp"

namespace qv {

NumpyOwn numpy_own = {};

int capture_numpy_own(PyObject *numpy) noexcept
{
    if (numpy_own.asarray == nullptr)
        numpy_own.asarray = PyObject_GetAttr(numpy, names.asarray);
    if (numpy_own.ndarray == nullptr)
        numpy_own.ndarray = PyObject_GetAttrString(numpy, "ndarray");
    return numpy_own.asarray && numpy_own.ndarray ? 0 : -1;
}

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

namespace {

// The slow route: `np` looked up, then the attribute.
Ref np_attr_lookup(PyObject *name) noexcept
{
    Ref np = lookup_np();
    if (!np)
        return {};
    if (PyModule_CheckExact(np.get())) {
        PyObject *found = nullptr;
        const int rc = PyDict_GetItemRef(PyModule_GetDict(np.get()), name, &found);
        if (rc > 0)
            return Ref::steal(found);
        if (rc < 0)
            return {};
    }
    return Ref::steal(PyObject_GetAttr(np.get(), name));
}

// What `np.<name>` gave for the names allocations use, valid until any of
// the dictionaries that decide it (the module's namespace, the builtins,
// the namespace of the module `np` is bound to) changes: a dictionary
// watcher advances `generation` before the change lands, and the cache
// counts only while `filled_at` equals it, so every allocation still sees
// the binding in force when it runs.  A refill notes the generation before
// it reads anything: a change that lands during or after its reads leaves
// the cache stale-marked, never stale and trusted.  The values are handed out
// borrowed, so that threads allocating at once touch no shared reference
// count; a value the cache stops using is kept alive (in `retired`) for the
// rest of the process, since another thread may still be using it.
constexpr int cached_names = 6;
struct AttrCache {
    std::atomic<int> watcher{-2};           // -2 not tried, -1 unavailable
    std::atomic<unsigned long long> generation{1};
    std::atomic<unsigned long long> filled_at{0};
    std::atomic<PyObject *> values[cached_names] = {};
    // The dictionaries watched (strong references, so that an address is
    // never mistaken for a new dictionary's); under `lock`.
    PyObject *globals = nullptr;
    PyObject *builtins = nullptr;
    PyObject *np_dict = nullptr;
    PyObject *retired = nullptr;            // list; under `lock`
    PyMutex lock = {};
};
AttrCache cache;

// The names the cache keeps, by slot.
PyObject *cached_name(int slot)
{
    PyObject *const order[cached_names] = {names.empty, names.zeros, names.asarray,
                                           names.float64, names.int32, names.uint8};
    return order[slot];
}

int cache_slot(PyObject *name)
{
    for (int k = 0; k < cached_names; ++k)
        if (cached_name(k) == name)
            return k;
    return -1;
}

int on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    cache.generation.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

bool cache_valid()
{
    return cache.filled_at.load(std::memory_order_acquire) ==
           cache.generation.load(std::memory_order_acquire);
}

// Under cache.lock.  The dictionaries are read inside their own critical
// sections: a change is announced to the watcher before it lands, and
// holding the section keeps this read from falling in between.
// Watch `dict` in place of `watched`.  False when it cannot be watched.
bool watch(int id, PyObject *dict, PyObject *&watched)
{
    if (dict == watched)
        return true;
    if (dict == nullptr || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    if (watched != nullptr)
        (void)PyDict_Unwatch(id, watched);
    PyErr_Clear();
    Py_XSETREF(watched, Py_NewRef(dict));
    return true;
}

void refill_locked()
{
    if (cache.watcher.load() == -2) {
        int id = PyDict_AddWatcher(on_namespace_change);
        if (cache.retired == nullptr)
            cache.retired = PyList_New(0);
        if (id < 0 || cache.retired == nullptr) {
            PyErr_Clear();
            id = -1;   // no watcher to be had: every look-up takes the slow route
        }
        cache.watcher.store(id);
    }
    const int id = cache.watcher.load();
    if (id < 0)
        return;
    // The namespaces are those of the module initialised last: an import
    // retried after a failure brings new ones.
    if (!watch(id, module_globals(), cache.globals) || !watch(id, builtins_globals(), cache.builtins))
        return;
    const unsigned long long generation = cache.generation.load(std::memory_order_acquire);
    Ref np;
    Py_BEGIN_CRITICAL_SECTION2(module_globals(), builtins_globals());
    np = lookup_np();
    Py_END_CRITICAL_SECTION2();
    if (!np || !PyModule_CheckExact(np.get())) {
        PyErr_Clear();
        return;
    }
    PyObject *dict = PyModule_GetDict(np.get());
    if (!watch(id, dict, cache.np_dict))
        return;
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION2(module_globals(), dict);
    Ref again = lookup_np();   // np may have been rebound since
    if (again.get() != np.get())
        ok = false;
    for (int k = 0; k < cached_names && ok; ++k) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(dict, cached_name(k), &found) < 0) {
            PyErr_Clear();
            found = nullptr;
        }
        PyObject *old = cache.values[k].exchange(found);
        if (old != nullptr && old != found) {
            if (PyList_Append(cache.retired, old) < 0) {
                PyErr_Clear();
                ok = false;   // keep it alive regardless, and stop caching
                old = nullptr;
            }
        }
        Py_XDECREF(old);   // the list holds superseded ones
    }
    PyErr_Clear();
    Py_END_CRITICAL_SECTION2();
    if (ok)
        cache.filled_at.store(generation, std::memory_order_release);
}

}  // namespace

NpAttr np_attr(PyObject *name) noexcept
{
    const int slot = cache_slot(name);
    if (slot >= 0 && cache.watcher.load(std::memory_order_relaxed) != -1) {
        if (!cache_valid()) {
            PyMutex_Lock(&cache.lock);
            if (!cache_valid())
                refill_locked();
            PyMutex_Unlock(&cache.lock);
        }
        if (cache_valid()) {
            if (PyObject *v = cache.values[slot].load(std::memory_order_acquire))
                return NpAttr::borrowed(v);
        }
    }
    return NpAttr::owned(np_attr_lookup(name));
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
    NpAttr routine = np_attr(fill == Fill::zeros ? names.zeros : names.empty);
    if (!routine)
        return {};
    Ref shape = length_object(length);
    if (!shape)
        return {};
    NpAttr dtype = np_attr(elem_dtype_name(elem));
    if (!dtype)
        return {};
    return call_with_dtype(routine.get(), shape.get(), dtype.get());
}

}  // namespace qv

#include "np_snapshot.hpp"

#include <atomic>

#include "module_state.hpp"
#include "names.hpp"

namespace qv {

namespace {

// The cache of what `np.<name>` gives for the names allocations use.
//
// What decides those values is three dictionaries (the module's namespace,
// the builtins, the namespace of the module `np` is bound to) and the type
// of the object `np` is bound to.  A dictionary watcher advances
// `generation` whenever one of the dictionaries is about to change, and a
// snapshot counts only while it was filled at the current generation and
// `np` still has the type it had then, so every allocation sees the binding
// in force when it starts.  A fill notes the generation before it reads
// anything, watches each dictionary before reading it, and reads it inside
// the dictionary's critical section (a change is announced before it lands
// and the writer holds that section in between): a change that lands during
// or after the reads leaves the snapshot stale, never stale and trusted.
//
// Each thread keeps a snapshot of its own, holding strong references, and
// lends its values out borrowed: threads allocating at once write no shared
// reference count.  A snapshot is freed when its thread has replaced it and
// no value lent from it is still in use on that thread (its pin count, which
// only that thread touches, drops to zero).  A thread that exits hands its
// snapshot to a shared list of orphans that the next fill on any thread
// frees, since an exiting thread can no longer run Python code.
//
// A snapshot keeps nothing alive past the binding it was filled from, on the
// thread that changes that binding:
//   - When a rebinding or patch completes on a thread, that thread's
//     snapshot holds no value from before it: the watcher, which runs on the
//     changing thread, lets the snapshot go there and then, unless values
//     lent from it are in use (it is pinned; the thread's next allocation
//     replaces it).  So a stand-in bound as `np` and then unbound, and
//     everything it refers to, is freed once the caller drops it, with no
//     allocation in between.
//   - Other threads let theirs go at their next allocation, or at exit.
// The watcher runs before the change lands, between the dictionary's look-up
// and its store, where no Python code may run: it drops only references whose
// count says they are not the last (the namespaces hold what a snapshot
// filled at the current generation holds, and the value being replaced is
// still in its dictionary then), and hands any other to the orphans.  The
// count is read, not held: only another thread dropping the same value from
// a watched namespace in that very instant could still leave ours the last.
//
// No lock is held anywhere here: the reads may run Python code (a key's
// __eq__, a finaliser), which may allocate a record in turn, and that
// allocation simply fills a snapshot of its own.
constexpr int cached_names = 6;

}  // namespace

struct AttrSnapshot {
    unsigned long long filled_at;       // the generation the fill noted
    PyObject *np;                       // strong: what `np` was bound to
    PyTypeObject *np_type;              // its type then
    PyObject *values[cached_names];     // strong, or null: take the slow route
    Py_ssize_t pins;                    // the thread's hold plus the values lent
    AttrSnapshot *next_orphan;
};

namespace {

std::atomic<int> watcher{-1};           // -1: none; every look-up takes the slow route
std::atomic<unsigned long long> generation{1};
std::atomic<AttrSnapshot *> orphans{nullptr};

// The calling thread's snapshot.  Trivially destructible, so that reading
// it costs no more than the address of thread-local storage.
thread_local AttrSnapshot *thread_snapshot = nullptr;

// A snapshot no thread holds or uses any more, for the next fill to free.
void hand_to_orphans(AttrSnapshot *s) noexcept
{
    AttrSnapshot *head = orphans.load(std::memory_order_relaxed);
    do
        s->next_orphan = head;
    while (!orphans.compare_exchange_weak(head, s, std::memory_order_release,
                                          std::memory_order_relaxed));
}

// Made on a thread's first fill, so that its end hands the snapshot over.
struct ThreadExit {
    ~ThreadExit()
    {
        // At thread exit nothing is lent any more; the references can only
        // be dropped by a thread that can run Python code.
        AttrSnapshot *s = std::exchange(thread_snapshot, nullptr);
        if (s != nullptr && --s->pins == 0)
            hand_to_orphans(s);
    }
};
thread_local ThreadExit thread_exit;

// The calling thread's snapshot let go as a binding is about to change
// (see the rules above), with no Python code run.
void let_go_before_change() noexcept
{
    AttrSnapshot *s = thread_snapshot;
    if (s == nullptr || s->pins > 1)
        return;   // none, or pinned: the thread's next allocation replaces it
    thread_snapshot = nullptr;
    bool all_dropped = true;
    auto drop = [&all_dropped](PyObject *&ref) {
        if (ref != nullptr && Py_REFCNT(ref) > 1) {
            Py_DECREF(ref);
            ref = nullptr;
        }
        all_dropped = all_dropped && ref == nullptr;
    };
    drop(s->np);
    for (PyObject *&v : s->values)
        drop(v);
    s->pins = 0;
    if (all_dropped)
        PyMem_RawFree(s);
    else
        hand_to_orphans(s);
}

// The names the cache keeps, by slot.
PyObject *cached_name(int slot)
{
    PyObject *const order[cached_names] = {names.empty, names.zeros, names.asarray,
                                           names.float64, names.int32, names.uint8};
    return order[slot];
}

// The slots of the routine and of the element type an allocation uses,
// known from the order above without comparing names.
constexpr int routine_slot(Fill fill) { return fill == Fill::zeros ? 1 : 0; }
constexpr int dtype_slot(Elem e) { return 3 + static_cast<int>(e); }
static_assert(dtype_slot(Elem::f64) == 3 && dtype_slot(Elem::i32) == 4 &&
              dtype_slot(Elem::u8) == 5, "float64, int32, uint8 follow the routines");

int cache_slot(PyObject *name)
{
    for (int k = 0; k < cached_names; ++k)
        if (cached_name(k) == name)
            return k;
    return -1;
}

int on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
{
    generation.fetch_add(1, std::memory_order_acq_rel);
    let_go_before_change();
    return 0;
}

void free_snapshot(AttrSnapshot *s) noexcept
{
    // Dropping the references may run Python code, which may fill a new
    // snapshot on this thread: `s` is no longer reachable from anywhere.
    Py_XDECREF(s->np);
    for (PyObject *v : s->values)
        Py_XDECREF(v);
    PyMem_RawFree(s);
}

void free_orphans() noexcept
{
    AttrSnapshot *s = orphans.exchange(nullptr, std::memory_order_acquire);
    while (s != nullptr) {
        AttrSnapshot *next = s->next_orphan;
        free_snapshot(s);
        s = next;
    }
}

bool snapshot_valid(const AttrSnapshot *s) noexcept
{
    return s->filled_at == generation.load(std::memory_order_acquire) &&
           Py_TYPE(s->np) == s->np_type;
}

// Watch `dict`, inside its critical section: setting the watch bit is a
// read-modify-write of the dictionary's version tag, which every writer of
// the dictionary updates under that section.  Asking again for a dictionary
// already watched is harmless.  False (no exception set) when it cannot be
// watched.
bool watch(int id, PyObject *dict) noexcept
{
    int rc;
    Py_BEGIN_CRITICAL_SECTION(dict);
    rc = PyDict_Watch(id, dict);
    Py_END_CRITICAL_SECTION();
    if (rc < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A new snapshot for this thread, pinned once for the caller, or null
// when the values cannot be cached now (the caller takes the slow route,
// which reports any error).  Every fill watches each dictionary again before
// reading it, so a watch bit lost for any reason is set again in time; a
// dictionary no longer consulted stays watched, and its changes only cost
// a fill.
AttrSnapshot *fill() noexcept
{
    free_orphans();
    const int id = watcher.load(std::memory_order_acquire);
    PyObject *globals = module_globals();
    PyObject *builtins = builtins_globals();
    if (id < 0 || globals == nullptr || builtins == nullptr)
        return nullptr;
    const unsigned long long noted = generation.load(std::memory_order_acquire);
    if (!watch(id, globals) || !watch(id, builtins))
        return nullptr;
    Ref np;
    Py_BEGIN_CRITICAL_SECTION2(globals, builtins);
    np = find_np(globals, builtins);
    Py_END_CRITICAL_SECTION2();
    if (!np) {
        PyErr_Clear();
        return nullptr;
    }
    auto *s = static_cast<AttrSnapshot *>(PyMem_RawCalloc(1, sizeof(AttrSnapshot)));
    if (s == nullptr)
        return nullptr;
    s->filled_at = noted;
    s->np_type = Py_TYPE(np.get());
    s->pins = 2;   // the thread's hold and the caller's
    // Only an exact module's attributes are its dictionary's entries; for
    // anything else every value stays null and takes the slow route.
    if (PyModule_CheckExact(np.get())) {
        PyObject *dict = PyModule_GetDict(np.get());
        if (watch(id, dict)) {
            Py_BEGIN_CRITICAL_SECTION(dict);
            for (int k = 0; k < cached_names; ++k)
                if (PyDict_GetItemRef(dict, cached_name(k), &s->values[k]) < 0) {
                    PyErr_Clear();
                    s->values[k] = nullptr;
                }
            Py_END_CRITICAL_SECTION();
        }
    }
    s->np = np.detach();
    // A fill nested inside the reads above (through a key's __eq__) may have
    // replaced the thread's snapshot meanwhile: read it only now.  Dropping
    // it may run Python code that fills again and drops `s` in turn: the
    // caller's pin keeps `s` alive.
    (void)&thread_exit;   // this thread's end now has something to hand over
    AttrSnapshot *old = std::exchange(thread_snapshot, s);
    if (old != nullptr)
        unpin(old);
    return s;
}

}  // namespace

void attr_cache_start() noexcept
{
    if (watcher.load(std::memory_order_relaxed) >= 0)
        return;
    const int id = PyDict_AddWatcher(on_namespace_change);
    if (id < 0)
        PyErr_Clear();   // no watcher to be had: every look-up takes the slow route
    generation.fetch_add(1, std::memory_order_acq_rel);
    watcher.store(id < 0 ? -1 : id, std::memory_order_release);
}

void attr_cache_stop() noexcept
{
    generation.fetch_add(1, std::memory_order_acq_rel);
    const int id = watcher.exchange(-1, std::memory_order_acq_rel);
    if (id >= 0 && PyDict_ClearWatcher(id) < 0)
        PyErr_Clear();
    AttrSnapshot *mine = std::exchange(thread_snapshot, nullptr);
    if (mine != nullptr)
        unpin(mine);
    free_orphans();
}

void unpin(AttrSnapshot *snapshot) noexcept
{
    if (--snapshot->pins == 0)
        free_snapshot(snapshot);
}

NpAttr NpAttr::pinned(AttrSnapshot *snapshot, PyObject *p) noexcept
{
    ++snapshot->pins;
    NpAttr a;
    a.p_ = p;
    a.pin_ = snapshot;
    return a;
}

NpAttr np_attr(PyObject *name) noexcept
{
    const int slot = cache_slot(name);
    if (slot >= 0 && watcher.load(std::memory_order_relaxed) >= 0) {
        AttrSnapshot *s = thread_snapshot;
        if (s != nullptr && snapshot_valid(s)) {
            if (s->values[slot] != nullptr)
                return NpAttr::pinned(s, s->values[slot]);
        } else if ((s = fill()) != nullptr) {
            // Changed while filling: this once, the slow route.
            NpAttr found = snapshot_valid(s) && s->values[slot] != nullptr
                               ? NpAttr::pinned(s, s->values[slot])
                               : NpAttr{};
            unpin(s);   // fill's pin; `found` holds its own
            if (found)
                return found;
        }
    }
    return NpAttr::owned(np_attr_lookup(name));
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

Ref allocate(Fill fill, Py_ssize_t length, Elem elem, bool *from_numpy) noexcept
{
    PyObject *const routine_name = fill == Fill::zeros ? names.zeros : names.empty;
    AttrSnapshot *s = watcher.load(std::memory_order_relaxed) >= 0 ? thread_snapshot : nullptr;
    if (s != nullptr && snapshot_valid(s)) {
        PyObject *routine = s->values[routine_slot(fill)];
        PyObject *dtype = s->values[dtype_slot(elem)];
        if (routine != nullptr && dtype != nullptr) {
            // Both values from one look at the snapshot: what the two
            // look-ups below give, since making the length runs no Python
            // code that could change a binding between them.  The pin
            // keeps them alive through the call, which may replace the
            // thread's snapshot.
            ++s->pins;
            Ref array;
            if (Ref shape = length_object(length))
                array = call_with_dtype(routine, shape.get(), dtype);
            if (from_numpy != nullptr)
                *from_numpy = array && made_by_numpy(routine, array.get());
            unpin(s);
            return array;
        }
    }
    NpAttr routine = np_attr(routine_name);
    if (!routine)
        return {};
    Ref shape = length_object(length);
    if (!shape)
        return {};
    NpAttr dtype = np_attr(elem_dtype_name(elem));
    if (!dtype)
        return {};
    Ref array = call_with_dtype(routine.get(), shape.get(), dtype.get());
    if (from_numpy != nullptr)
        *from_numpy = array && made_by_numpy(routine.get(), array.get());
    return array;
}

}  // namespace qv

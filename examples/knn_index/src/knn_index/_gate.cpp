// knn_index gate: growing the index's arrays, the gate, and the records.
#include "_gate.hpp"

#ifdef __GLIBC__
#include <malloc.h>   // malloc_trim
#endif

#include <algorithm>
#include <cstring>
#include <limits>

namespace knn {

quorvel::scratch_api api;

struct NodeArray {
    Array Core::*member;
    const Elem *elem;
    const char *name;
};
const NodeArray NODE_ARRAYS[] = {
    {&Core::levels, &INT8, "levels"}, {&Core::upper_off, &INT32, "upper_off"},
    {&Core::locks, &UINT8, "locks"},  {&Core::parent, &INT32, "parent"},
};
constexpr int N_NODE_ARRAYS = sizeof NODE_ARRAYS / sizeof NODE_ARRAYS[0];

Core::~Core()
{
    for (PyObject *r : insert_spares)
        Py_DECREF(r);
    for (PyObject *r : search_spares)
        Py_DECREF(r);
}

const char *Core::owner_of(const void *p, Py_ssize_t len) const
{
    if (share_memory(p, len, blocks.buf.data(), blocks.bytes()))
        return "blocks";
    if (share_memory(p, len, upper.buf.data(), upper.bytes()))
        return "upper";
    for (const NodeArray &na : NODE_ARRAYS)
        if (share_memory(p, len, (this->*na.member).buf.data(), (this->*na.member).bytes()))
            return na.name;
    return nullptr;
}

namespace {

// Arrays for a larger index: made attached, before the gate, and put in
// place under it; afterwards they hold what they replaced, to be released
// attached, once the gate is left.
struct Growth {
    int64_t cap = 0, upper_cap = 0;   // what they are made for; 0: that part does not grow
    Array blocks, upper, nodes[N_NODE_ARRAYS];
    const char *clash[2] = {nullptr, nullptr};   // two arrays found sharing memory
};

// A fresh array of `length` elements of e from grown, checked.
int make_array(Array &out, Py_ssize_t length, const Elem &e, const char *what)
{
    quorvel::object shape = quorvel::object::steal(PyLong_FromSsize_t(length));
    if (!shape)
        return -1;
    quorvel::object fresh = api.grown(Py_None, 0, shape.get(), *e.dtype, true);
    if (!fresh)
        return -1;
    return out.adopt(std::move(fresh), length, e, what);
}

// Makes the arrays of g for `nodes` nodes and `words` upper words, where
// the index's arrays (as last seen: cap, upper_cap) are short.  Doubles,
// so a growing index regrows O(log n) times.  Attached, outside the gate.
int make_growth(Core &c, Growth &g, int64_t nodes, int64_t words, int64_t cap, int64_t upper_cap)
{
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    if (nodes > cap) {
        g.cap = std::min<int64_t>(std::max<int64_t>({nodes, 2 * cap, 1024}), most);
        // 16 words more, so that block 0 can start on a 64-byte line.
        if (make_array(g.blocks, 16 + g.cap * c.p.block_words, INT32, "blocks") < 0)
            return -1;
        for (int k = 0; k < N_NODE_ARRAYS; ++k)
            if (make_array(g.nodes[k], g.cap, *NODE_ARRAYS[k].elem, NODE_ARRAYS[k].name) < 0)
                return -1;
    }
    if (words > upper_cap) {
        g.upper_cap = std::min<int64_t>(std::max<int64_t>({words, 2 * upper_cap, 1024}), most);
        if (make_array(g.upper, g.upper_cap, INT32, "upper") < 0)
            return -1;
    }
    return 0;
}

// Whether an array of g shares memory with another of g or of the index;
// names the two in g.clash.  Copying between them would go wrong.
bool clashes(const Core &c, Growth &g)
{
    struct Named {
        const Array *a;
        const char *name;
    } fresh[N_NODE_ARRAYS + 2] = {{&g.blocks, "blocks"}, {&g.upper, "upper"}};
    for (int k = 0; k < N_NODE_ARRAYS; ++k)
        fresh[k + 2] = {&g.nodes[k], NODE_ARRAYS[k].name};
    for (int i = 0; i < N_NODE_ARRAYS + 2; ++i) {
        const Array &a = *fresh[i].a;
        const char *other = c.owner_of(a.buf.data(), a.bytes());
        for (int j = 0; other == nullptr && j < i; ++j)
            if (share_memory(a.buf.data(), a.bytes(), fresh[j].a->buf.data(), fresh[j].a->bytes()))
                other = fresh[j].name;
        if (other != nullptr) {
            g.clash[0] = fresh[i].name;
            g.clash[1] = other;
            return true;
        }
    }
    return false;
}

// Puts the arrays of g in place, each holding what the one it replaces
// holds for the nodes and words handed out; parts that the index already
// has room for are left in g.  With the gate held alone and no operation
// running: every id handed out belongs to a node already linked in.  Only
// C code: it may run detached.  False if two arrays share memory.
bool install_growth(Core &c, Growth &g)
{
    if (clashes(c, g))
        return false;
    if (g.cap > c.cap) {
        const int64_t keep = c.reserved;
        const auto addr = reinterpret_cast<uintptr_t>(g.blocks.buf.data());
        const int64_t off = static_cast<int64_t>((64 - addr % 64) % 64 / 4);
        if (keep > 0)
            std::memcpy(g.blocks.at<int32_t>() + off, c.blocks.at<int32_t>() + c.block_off,
                        static_cast<size_t>(keep * c.p.block_words) * 4);
        c.block_off = off;
        c.blocks.swap(g.blocks);
        for (int k = 0; k < N_NODE_ARRAYS; ++k) {
            Array &now = c.*NODE_ARRAYS[k].member;
            const auto size = static_cast<size_t>(NODE_ARRAYS[k].elem->size);
            if (keep > 0)
                std::memcpy(g.nodes[k].buf.data(), now.buf.data(), static_cast<size_t>(keep) * size);
            now.swap(g.nodes[k]);
        }
        // An add takes a node's lock as it finds it; a load relies on that too.
        std::memset(c.locks.at<uint8_t>() + keep, 0, static_cast<size_t>(g.cap - keep));
        c.cap = g.cap;
    }
    if (g.upper_cap > c.upper_cap) {
        if (c.upper_used > 0)
            std::memcpy(g.upper.buf.data(), c.upper.buf.data(), static_cast<size_t>(c.upper_used) * 4);
        c.upper.swap(g.upper);
        c.upper_cap = g.upper_cap;
    }
    return true;
}

void clash_error(const Growth &g)
{
    PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", g.clash[0],
                 g.clash[1]);
}

}  // namespace

// Grows the arrays of an index that no other thread can see yet (a load's):
// arrays for `nodes` nodes and `words` words of upper lists.
int grow_arrays(Core &c, int64_t nodes, int64_t words)
{
    Growth g;
    int rc = make_growth(c, g, nodes, words, c.cap, c.upper_cap);
    if (rc == 0 && !install_growth(c, g)) {
        clash_error(g);
        rc = -1;
    }
    return rc;
}

namespace {

// Grows the arrays of a shared index for `nodes` nodes and `words` upper
// words in all, as seen at (cap, upper_cap): makes them attached, then waits
// until it holds the gate alone with no operation running and puts them in
// place (unless another growth has made room meanwhile), and lets the old
// ones go once the gate is left.  0, or -1 with an exception set.
int grow(Core &c, int64_t nodes, int64_t words, int64_t cap, int64_t upper_cap)
{
    Growth g;
    if (make_growth(c, g, nodes, words, cap, upper_cap) < 0)
        return -1;
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> hold(c.gate_m);
        c.gate_cv.wait(hold, [&] { return !c.exclusive; });
        c.exclusive = true;
        c.gate_cv.wait(hold, [&] { return c.active == 0; });
        ok = install_growth(c, g);
        c.exclusive = false;
    }
    c.gate_cv.notify_all();
    Py_END_ALLOW_THREADS
    if (!ok)
        clash_error(g);
    return ok ? 0 : -1;
}

}  // namespace

// Turns the promise of begin_operation into consecutive ids and words.
void claim(Core &c, int64_t nodes, int64_t words, int64_t *first_id, int64_t *first_word)
{
    std::lock_guard<std::mutex> hold(c.gate_m);
    *first_id = c.reserved;
    *first_word = c.upper_used;
    c.reserved += nodes;
    c.upper_used += words;
}

// Ends an operation.  An add has claimed all it was promised by then.
void end_operation(Core &c)
{
    bool last;
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        last = --c.active == 0;
    }
    if (last)
        c.gate_cv.notify_all();
}

// Holds the arrays alone (attached): for save and introspection.
void begin_exclusive(Core &c)
{
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> hold(c.gate_m);
        c.gate_cv.wait(hold, [&] { return !c.exclusive; });
        c.exclusive = true;
        c.gate_cv.wait(hold, [&] { return c.active == 0; });
    }
    Py_END_ALLOW_THREADS
}

void end_exclusive(Core &c)
{
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        c.exclusive = false;
    }
    c.gate_cv.notify_all();
}

// Puts records back among the spares of their use, which keep up to one
// per usable CPU, or, with `one_insert_record`, one insert record; the
// others go, their cache counters kept (attached, and outside the spares'
// lock: a record's arrays may run any code as they go).
void give_records(Core &c, RecordUse kind, std::vector<qv_scratch *> &recs,
                  bool one_insert_record)
{
    auto &spares = kind == RecordUse::insert ? c.insert_spares : c.search_spares;
    const bool only_one = kind == RecordUse::insert && one_insert_record;
    const size_t keep = only_one ? 1 : static_cast<size_t>(usable_cpus());
    const int use = kind == RecordUse::insert ? 0 : 1;
    std::vector<PyObject *> gone;
    {
        std::lock_guard<std::mutex> hold(c.spares_m);
        // After a long add one record stays in all: the one it used, which
        // is grown for the index as it now is, rather than spares of
        // earlier adds, which would have to grow again.
        if (only_one && !recs.empty()) {
            gone.assign(spares.begin(), spares.end());
            spares.clear();
        }
        size_t kept = 0;
        while (kept < recs.size() && spares.size() < keep)
            spares.push_back(reinterpret_cast<PyObject *>(recs[kept++]));
        for (size_t j = kept; j < recs.size(); ++j)
            gone.push_back(reinterpret_cast<PyObject *>(recs[j]));
        for (PyObject *r : gone) {
            c.gone_hits[use] += reinterpret_cast<qv_scratch *>(r)->cache_hits;
            c.gone_misses[use] += reinterpret_cast<qv_scratch *>(r)->cache_misses;
        }
    }
    recs.clear();
    for (PyObject *r : gone)
        Py_DECREF(r);
#ifdef __GLIBC__
    // The arrays of the records that went come from the C heap, where
    // freed pages stay with the process until the heap is trimmed; a
    // build's records are megabytes each.
    if (!gone.empty() && kind == RecordUse::insert)
        malloc_trim(0);
#endif
}

namespace {


// Tops `out` up to `threads` records from the spares (made when there are none)
// and grows each for an operation of this index on `cap` nodes with
// breadth ef.  Attached, outside the gate: creation and growth go through
// NumPy.  0, or -1 with an exception set and `out` given back.
int take_records(Core &c, RecordUse kind, int threads, int ef, int64_t cap,
                 std::vector<qv_scratch *> &out)
{
    auto &spares = kind == RecordUse::insert ? c.insert_spares : c.search_spares;
    {
        std::lock_guard<std::mutex> hold(c.spares_m);
        while (!spares.empty() && static_cast<int>(out.size()) < threads) {
            out.push_back(reinterpret_cast<qv_scratch *>(spares.back()));
            spares.pop_back();
        }
    }
    while (static_cast<int>(out.size()) < threads) {
        quorvel::object rec = api.create(c.p.search_cache, 1);
        if (!rec) {
            give_records(c, kind, out);
            return -1;
        }
        out.push_back(reinterpret_cast<qv_scratch *>(rec.detach()));
        std::lock_guard<std::mutex> hold(c.spares_m);
        ++c.records_made;
    }
    const auto n = static_cast<int32_t>(cap);
    const int M0 = c.p.M0;
    for (qv_scratch *r : out) {
        // Both kinds keep the short cache they were made with.
        bool ok = static_cast<bool>(quorvel::ensure_n(*r, n, false));
        if (kind == RecordUse::insert) {
            // A merge takes up to 2 M0 + 1 entries of the search buffers.
            const int efc = std::max(c.p.ef_construction, 2 * M0 + 1);
            ok = ok && quorvel::ensure_ef(*r, efc) && quorvel::ensure_lvl(*r, efc) &&
                 quorvel::ensure_dominated(*r, efc) &&
                 quorvel::ensure_harvest(*r, static_cast<Py_ssize_t>(MAXLVL) * c.p.M);
        } else {
            ok = ok && quorvel::ensure_ef(*r, ef) && quorvel::ensure_lvl(*r, 1);
        }
        if (!ok) {
            give_records(c, kind, out);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Starts an operation (attached): makes what it needs, then enters the
// gate once no operation replaces the arrays and what it made still fits
// them, promising room for its nodes and words.  Afterwards the arrays stay
// in place until end_operation.  0, or -1 with an exception set and no
// record held.
int begin_operation(Core &c, Needs &need, std::vector<qv_scratch *> &recs)
{
    int64_t records_for = -1;   // the capacity the records are grown for
    for (;;) {
        enum { entered, too_many, must_grow, need_records } next;
        int64_t nodes = 0, words = 0, cap = 0, upper_cap = 0, reserved = 0;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> hold(c.gate_m);
            c.gate_cv.wait(hold, [&] { return !c.exclusive; });
            nodes = c.promised + need.nodes;
            words = c.promised_words + need.words;
            cap = c.cap;
            upper_cap = c.upper_cap;
            reserved = c.reserved;
            if (nodes > std::numeric_limits<int32_t>::max() ||
                words > std::numeric_limits<int32_t>::max()) {
                next = too_many;
            } else if (nodes > cap || words > upper_cap) {
                next = must_grow;
            } else if (need.threads > 0 && records_for != cap) {
                next = need_records;
            } else {
                c.promised = nodes;
                c.promised_words = words;
                ++c.active;
                next = entered;
            }
        }
        Py_END_ALLOW_THREADS
        int rc = 0;
        switch (next) {
        case entered:
            return 0;
        case too_many:
            PyErr_SetString(PyExc_OverflowError, "the index cannot hold more than 2**31 - 1 nodes");
            rc = -1;
            break;
        case must_grow:
            rc = grow(c, nodes, words, cap, upper_cap);
            break;
        case need_records:
            if (need.kind == RecordUse::search)
                need.ef = static_cast<int>(std::min<int64_t>(need.ef, std::max<int64_t>(reserved, 1)));
            if (take_records(c, need.kind, need.threads, need.ef, cap, recs) < 0)
                return -1;
            records_for = cap;
            break;
        }
        if (rc < 0) {
            give_records(c, need.kind, recs);
            return -1;
        }
    }
}

}  // namespace knn

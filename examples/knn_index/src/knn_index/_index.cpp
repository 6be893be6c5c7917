// knn_index._index -- an incremental graph index (levels of navigable
// small-world graphs) whose per-operation state lives in quorvel.scratch
// records.
//
// The graph.  Node v has a level L(v) drawn at insertion (geometric, mean
// 1/(M-1)); it is linked on levels 0..L(v).  Level 0 keeps up to M0 = 2M
// neighbours per node, every higher level up to M.  A search descends
// greedily from the entry point (the node of the highest level) to level 1,
// then runs a best-first search of breadth ef on level 0.  An insert
// searches every level of the new node with breadth ef_construction, picks
// its neighbours with the selection heuristic (a candidate nearer to an
// already selected neighbour than to the new node is dropped), links itself
// to them and them back to itself; a neighbour whose list is full merges the
// new node into its list and runs the same heuristic over the merge.
//
// Reachability.  The level-0 lists hold a spanning tree whose edges run
// both ways: each node but the first hangs below a parent, which holds it in
// its list while it holds the parent in its own, and no merge drops an edge
// of the tree.  Every node thus reaches the first node and the first node
// reaches every node, so a node once linked in stays reachable from every
// other, the entry point among them, whatever M is.  A new node's parent is
// the nearest of its selected neighbours with fewer than M children, so at
// least M - 1 entries of every list stay free for the heuristic; when all of
// them are full, the walk goes down from the nearest through children to a
// node with room (the tree's leaves have all of it).
//
// The index's own arrays are NumPy arrays regrown with quorvel's `grown`:
//   blocks     int32, one block per node: the vector (dim float32), then the
//              level-0 list (M0 words), in whole 64-byte lines, block 0 on a
//              line; a list holds ids + 1 and ends at its first 0
//   levels     int8, the level of each node
//   upper_off  int32, where the node's lists of levels 1..L start in `upper`
//   upper      int32, rows of M words (lists as on level 0), L rows per node
//              of level L
//   locks      uint8, one lock per node, taken for writing its lists
//   parent     int32, the node's parent in the tree + 1, 0 for none
// Every array is checked when it comes from `grown` (length, element type,
// alignment, writable and contiguous, no memory shared with another), and
// nothing in a new one is taken on trust: an add clears the lists, lock
// and parent of each node it claims, and a growth clears the
// locks past the nodes in use, which a load takes as they are.
//
// Concurrency.  Any number of operations (add, search, save) run at once,
// each on threads of its own.  A list is written only under its node's lock,
// with release stores, and read without a lock with acquire loads: a reader
// may see a list half rewritten, but every id in it is a node whose vector
// was written before it was published.  An insert never holds two node
// locks: it writes its own lists under its own lock, then takes the lock of
// each new neighbour in turn, in ascending id order.  (Hanging a new node
// in the tree may take the new node's own lock inside its parent's; nobody
// else can want that lock, for no list holds the node yet.)  The arrays
// are replaced only while no operation runs (the gate below).
//
// No Python code runs while the gate is held, whether by an operation or
// by a growth: growth calls `grown` and so NumPy, which may run any code (a
// finaliser that searches or saves this very index, say).  So an operation
// makes the arrays and the records it needs first, then enters the gate
// and checks that what it made still fits the index, and makes more if it
// does not; a growth puts its new arrays in place and lets the old ones go
// only after it has left the gate.  Nothing runs Python code or allocates
// through Python while detached, and no lock is held while the thread
// waits to attach.
//
// Records.  The index keeps a pool of _Scratch records for inserts and one
// for searches; a worker thread takes one record for the whole of an
// operation, so no record is used by two threads at once.  An operation
// runs on at most as many threads as the process may use CPUs, and a pool
// keeps no more records than that: records made beyond it, for operations
// that ran at the same time, go when they come back.  Insert records
// follow the node count with their distance cache (ensure_n); search
// records keep the short cache they were made with (ensure_n with_cache
// false): a query meets few nodes twice.  What a worker keeps in each
// family is described in _worker.hpp.
#include <quorvel/scratch.hpp>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "_distance.hpp"

namespace {

quorvel::scratch_api api;
knn::Kernels kernels;
PyObject *numpy;   // the numpy module, for dtypes and output arrays
PyObject *dtype_int8, *dtype_uint8, *dtype_int32, *dtype_int64, *dtype_float32;

constexpr int MAX_M = 256;
constexpr int FILE_VERSION = 1;
constexpr char FILE_MAGIC[8] = {'K', 'N', 'N', 'G', 'R', 'A', 'P', 'H'};
constexpr int64_t NO_ENTRY = -1;

enum Metric : int { L2 = 0, IP = 1 };

// Runs work(w) for w = 0 .. threads-1, worker 0 on the calling thread.
// The work is shared out by the callee, so if a thread cannot be started
// the others do its part.  Runs detached: touches nothing of Python.
template <class Work> void run_workers(int threads, Work &work)
{
    struct Start {
        Work *work;
        int w;
        static void *run(void *arg)
        {
            auto *s = static_cast<Start *>(arg);
            (*s->work)(s->w);
            return nullptr;
        }
    };
    std::vector<pthread_t> ids(threads > 1 ? threads - 1 : 0);
    std::vector<Start> starts(ids.size());
    size_t started = 0;
    for (size_t t = 0; t < ids.size(); ++t) {
        starts[t] = {&work, static_cast<int>(t + 1)};
        if (pthread_create(&ids[t], nullptr, Start::run, &starts[t]) != 0)
            break;
        ++started;
    }
    work(0);
    for (size_t t = 0; t < started; ++t)
        pthread_join(ids[t], nullptr);
}

// ---- the index's arrays ------------------------------------------------------

// An element type the index asks for, and how a buffer's format shows it.
struct Elem {
    const char *name;   // NumPy's name of it, for messages
    char kind;          // 'i' signed integer, 'u' unsigned integer, 'f' floating point
    int size;           // bytes
    PyObject **dtype;
};
const Elem INT8 = {"int8", 'i', 1, &dtype_int8}, UINT8 = {"uint8", 'u', 1, &dtype_uint8},
           INT32 = {"int32", 'i', 4, &dtype_int32}, INT64 = {"int64", 'i', 8, &dtype_int64},
           FLOAT32 = {"float32", 'f', 4, &dtype_float32};

// Whether a buffer's format is one number of type e: one struct code, with
// native sizes or with standard ones in this machine's byte order.
bool format_is(const char *f, const Elem &e)
{
    if (f == nullptr)   // the buffer protocol's plain bytes
        return e.kind == 'u' && e.size == 1;
    bool native = true;
    const char own_order = std::endian::native == std::endian::little ? '<' : '>';
    if (*f == '@') {
        ++f;
    } else if (*f == '=' || *f == own_order) {
        native = false;
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0')
        return false;
    struct Code {
        char code, kind;
        int native_size, standard_size;
    };
    static constexpr Code codes[] = {
        {'b', 'i', 1, 1}, {'B', 'u', 1, 1}, {'h', 'i', sizeof(short), 2},
        {'H', 'u', sizeof(short), 2}, {'i', 'i', sizeof(int), 4}, {'I', 'u', sizeof(int), 4},
        {'l', 'i', sizeof(long), 4}, {'L', 'u', sizeof(long), 4}, {'q', 'i', sizeof(long long), 8},
        {'Q', 'u', sizeof(long long), 8}, {'f', 'f', 4, 4}, {'d', 'f', 8, 8},
    };
    for (const Code &c : codes)
        if (c.code == f[0])
            return c.kind == e.kind && (native ? c.native_size : c.standard_size) == e.size;
    return false;
}

// Whether buffer b can be written as a C-contiguous array of `ndim`
// dimensions of the given shape and element type, at an address aligned
// to its elements.  If not, ValueError names `what` and the first thing
// wrong, and -1 is returned.  b must have been asked for with
// PyBUF_RECORDS_RO.
int check_buffer(const Py_buffer &b, const char *what, const Elem &e, int ndim,
                 const Py_ssize_t *shape)
{
    auto fail = [&](const char *fmt, auto... args) {
        PyErr_Format(PyExc_ValueError, fmt, what, args...);
        return -1;
    };
    if (b.ndim != ndim)
        return fail("array for %s has %d dimensions, expected %d", b.ndim, ndim);
    for (int d = 0; d < ndim; ++d) {
        if (b.shape[d] == shape[d])
            continue;
        if (ndim == 1)
            return fail("array for %s has length %zd, expected %zd", b.shape[0], shape[0]);
        return fail("array for %s has shape (%zd, %zd), expected (%zd, %zd)", b.shape[0],
                    b.shape[1], shape[0], shape[1]);
    }
    if (!format_is(b.format, e) || b.itemsize != e.size)
        return fail("array for %s holds elements of format '%s' and size %zd, expected %s",
                    b.format ? b.format : "B", b.itemsize, e.name);
    if (b.readonly)
        return fail("array for %s is not writable");
    Py_ssize_t elements = 1;
    for (int d = 0; d < ndim; ++d)
        elements *= shape[d];
    if (b.suboffsets != nullptr || !PyBuffer_IsContiguous(&b, 'C') || b.len != elements * e.size)
        return fail("array for %s is not C-contiguous");
    if (reinterpret_cast<uintptr_t>(b.buf) % static_cast<uintptr_t>(e.size) != 0)
        return fail("array for %s is not aligned to its %d-byte elements", e.size);
    return 0;
}

// One NumPy array of the index and the buffer it lends.
struct Array {
    PyObject *obj = nullptr;
    Py_buffer buf{};

    // Takes over new_ref (a new reference) if it is a writable, aligned,
    // C-contiguous array of `length` elements of e; otherwise drops it,
    // sets an exception naming `what` and keeps the old array.  Attached,
    // outside the gate: dropping an array may run any code.
    int adopt(PyObject *new_ref, Py_ssize_t length, const Elem &e, const char *what)
    {
        if (new_ref == nullptr)
            return -1;
        Py_buffer nb;
        if (PyObject_GetBuffer(new_ref, &nb, PyBUF_RECORDS_RO) < 0) {
            Py_DECREF(new_ref);
            return -1;
        }
        if (check_buffer(nb, what, e, 1, &length) < 0) {
            PyBuffer_Release(&nb);
            Py_DECREF(new_ref);
            return -1;
        }
        release();
        obj = new_ref;
        buf = nb;
        return 0;
    }
    void release()
    {
        if (obj != nullptr) {
            PyBuffer_Release(&buf);
            Py_CLEAR(obj);
        }
    }
    template <class T> T *at() const { return static_cast<T *>(buf.buf); }
    Py_ssize_t bytes() const { return obj ? buf.len : 0; }
};

// The longest distance cache of a search record.  A record takes about 44
// bytes per entry, so this bound keeps one under 50 MB; a query meets far
// fewer nodes than this.
constexpr int MAX_SEARCH_CACHE = 1 << 20;

// Whether two arrays' memory has a byte in common.
bool share_memory(const void *a, Py_ssize_t a_len, const void *b, Py_ssize_t b_len)
{
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return a_len > 0 && b_len > 0 && x < y + static_cast<uintptr_t>(b_len) &&
           y < x + static_cast<uintptr_t>(a_len);
}

// The fixed description of an index.
struct Params {
    int dim, M, M0, ef_construction;
    Metric metric;
    uint64_t seed;
    int block_words;   // int32 words a node's block takes
    int vec_words;     // dim, rounded so the list starts 16-byte aligned
    int search_cache;  // length of a search record's distance cache
    double level_mult;
};

struct Core;

// Read-only views of the arrays while operations run.
struct Graph {
    int32_t *blocks;
    int8_t *levels;
    int32_t *upper_off;
    int32_t *upper;
    uint8_t *locks;
    int32_t *parent;  // the node's parent in the tree + 1, 0 for none; atomic access only
    const Params *p;

    const float *vec(int32_t v) const
    {
        return reinterpret_cast<const float *>(blocks + static_cast<int64_t>(v) * p->block_words);
    }
    float *vec_mut(int32_t v) const
    {
        return reinterpret_cast<float *>(blocks + static_cast<int64_t>(v) * p->block_words);
    }
    // max_links(level) words: ids + 1, ending at the first 0 unless full.
    int32_t *links(int32_t v, int level) const
    {
        if (level == 0)
            return blocks + static_cast<int64_t>(v) * p->block_words + p->vec_words;
        return upper + upper_off[v] + static_cast<int64_t>(level - 1) * p->M;
    }
    int max_links(int level) const { return level == 0 ? p->M0 : p->M; }
    // The ids of a list nobody writes now (under exclusive access).
    int decode(int32_t v, int level, int32_t *out) const
    {
        const int32_t *list = links(v, level);
        int n = 0;
        while (n < max_links(level) && list[n] != 0) {
            out[n] = list[n] - 1;
            ++n;
        }
        return n;
    }
};

// One add: the threads take the rows one at a time from `next`.
struct InsertJob {
    int64_t next, n, first;
    const float *vectors;   // n rows of dim
    const int8_t *levels;   // n levels
    int64_t *entry;         // the index's entry point, (level << 32) | id
    int64_t *count;         // the index's node count
};

// One search: the threads take the queries 16 at a time from `next`.
struct SearchJob {
    int64_t next, n;
    const float *queries;
    int64_t entry;
    int k, ef;
    double epsilon;   // < 0: search with breadth ef
    int64_t *out_i;
    float *out_d;
};

// ---- the worker, once per instruction set ---------------------------------------

#ifdef KNN_INDEX_X86
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif
namespace arch_avx512 {
#define KNN_L2 knn::l2_avx512
#define KNN_IP knn::ip_avx512
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
}  // namespace arch_avx512
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace arch_avx2 {
#define KNN_L2 knn::l2_avx2
#define KNN_IP knn::ip_avx2
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
}  // namespace arch_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace arch_portable {
#define KNN_L2 knn::l2_portable
#define KNN_IP knn::ip_portable
#include "_worker.hpp"
#undef KNN_L2
#undef KNN_IP
}  // namespace arch_portable

struct Ops {
    void (*insert_nodes)(const Graph &, qv_scratch *, InsertJob &);
    void (*search_queries)(const Graph &, qv_scratch *, SearchJob &);
};
Ops ops = {arch_portable::insert_nodes, arch_portable::search_queries};

void pick_ops(const char *kernel)
{
#ifdef KNN_INDEX_X86
    if (std::strcmp(kernel, "avx512") == 0)
        ops = {arch_avx512::insert_nodes, arch_avx512::search_queries};
    else if (std::strcmp(kernel, "avx2") == 0)
        ops = {arch_avx2::insert_nodes, arch_avx2::search_queries};
#endif
    (void)kernel;
}

// ---- the index object ----------------------------------------------------------

enum class Pool { insert, search };

struct Core {
    Params p;
    Array blocks, levels, upper_off, upper, locks, parent;
    int64_t block_off = 0;    // words before block 0, which starts on 64 bytes
    int64_t cap = 0;          // nodes the arrays hold
    int64_t upper_cap = 0;    // words `upper` holds

    // The gate: operations in flight and the one that replaces the arrays.
    std::mutex gate_m;
    std::condition_variable gate_cv;
    int64_t reserved = 0;     // node ids handed out
    int64_t claimed = 0;      // of these, handed out to adds, which hang them in the tree
    int64_t upper_used = 0;   // words of `upper` handed out
    int64_t promised = 0;     // ids handed out or promised to a running add
    int64_t promised_words = 0;
    int active = 0;
    bool exclusive = false;

    int64_t entry = NO_ENTRY;   // (level << 32) | id; atomic access only
    int64_t count = 0;          // nodes linked in; atomic access only

    std::mutex rng_m;
    std::mt19937_64 rng;

    std::mutex pool_m;
    std::vector<PyObject *> insert_pool, search_pool;
    int records_made = 0;

    // The name of the index's array that shares memory with [p, p + len),
    // or nullptr.
    const char *owner_of(const void *p, Py_ssize_t len) const;

    Graph graph() const
    {
        return {blocks.at<int32_t>() + block_off, levels.at<int8_t>(), upper_off.at<int32_t>(),
                upper.at<int32_t>(), locks.at<uint8_t>(), parent.at<int32_t>(), &p};
    }
};

// The arrays of one element per node, besides the blocks.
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

const char *Core::owner_of(const void *p, Py_ssize_t len) const
{
    if (share_memory(p, len, blocks.buf.buf, blocks.bytes()))
        return "blocks";
    if (share_memory(p, len, upper.buf.buf, upper.bytes()))
        return "upper";
    for (const NodeArray &na : NODE_ARRAYS)
        if (share_memory(p, len, (this->*na.member).buf.buf, (this->*na.member).bytes()))
            return na.name;
    return nullptr;
}

struct IndexObject {
    PyObject_HEAD
    Core *core;
};

PyTypeObject *index_type;

// Arrays for a larger index: made attached, before the gate, and put in
// place under it; afterwards they hold what they replaced, to be released
// attached, once the gate is left.
struct Growth {
    int64_t cap = 0, upper_cap = 0;   // what they are made for; 0: that part does not grow
    Array blocks, upper, nodes[N_NODE_ARRAYS];
    const char *clash[2] = {nullptr, nullptr};   // two arrays found sharing memory

    void release()
    {
        blocks.release();
        upper.release();
        for (Array &a : nodes)
            a.release();
    }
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
    return out.adopt(fresh.detach(), length, e, what);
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
        const char *other = c.owner_of(a.buf.buf, a.bytes());
        for (int j = 0; other == nullptr && j < i; ++j)
            if (share_memory(a.buf.buf, a.bytes(), fresh[j].a->buf.buf, fresh[j].a->bytes()))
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
        const auto addr = reinterpret_cast<uintptr_t>(g.blocks.buf.buf);
        const int64_t off = static_cast<int64_t>((64 - addr % 64) % 64 / 4);
        if (keep > 0)
            std::memcpy(g.blocks.at<int32_t>() + off, c.blocks.at<int32_t>() + c.block_off,
                        static_cast<size_t>(keep * c.p.block_words) * 4);
        c.block_off = off;
        std::swap(c.blocks, g.blocks);
        for (int k = 0; k < N_NODE_ARRAYS; ++k) {
            Array &now = c.*NODE_ARRAYS[k].member;
            const auto size = static_cast<size_t>(NODE_ARRAYS[k].elem->size);
            if (keep > 0)
                std::memcpy(g.nodes[k].buf.buf, now.buf.buf, static_cast<size_t>(keep) * size);
            std::swap(now, g.nodes[k]);
        }
        // An add takes a node's lock as it finds it; a load relies on that too.
        std::memset(c.locks.at<uint8_t>() + keep, 0, static_cast<size_t>(g.cap - keep));
        c.cap = g.cap;
    }
    if (g.upper_cap > c.upper_cap) {
        if (c.upper_used > 0)
            std::memcpy(g.upper.buf.buf, c.upper.buf.buf, static_cast<size_t>(c.upper_used) * 4);
        std::swap(c.upper, g.upper);
        c.upper_cap = g.upper_cap;
    }
    return true;
}

void clash_error(const Growth &g)
{
    PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", g.clash[0],
                 g.clash[1]);
}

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
    g.release();
    return rc;
}

// Grows the arrays of a shared index for `nodes` nodes and `words` upper
// words in all, as seen at (cap, upper_cap): makes them attached, then waits
// until it holds the gate alone with no operation running and puts them in
// place (unless another growth has made room meanwhile), and lets the old
// ones go once the gate is left.  0, or -1 with an exception set.
int grow(Core &c, int64_t nodes, int64_t words, int64_t cap, int64_t upper_cap)
{
    Growth g;
    if (make_growth(c, g, nodes, words, cap, upper_cap) < 0) {
        g.release();
        return -1;
    }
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
    g.release();
    return ok ? 0 : -1;
}

// Turns the promise of begin_operation into consecutive ids and words.
void claim(Core &c, int64_t nodes, int64_t words, int64_t *first_id, int64_t *first_word)
{
    std::lock_guard<std::mutex> hold(c.gate_m);
    *first_id = c.reserved;
    *first_word = c.upper_used;
    c.reserved += nodes;
    c.claimed += nodes;
    c.upper_used += words;
}

// Ends an operation; `unclaimed` nodes and words of its promise go back.
void end_operation(Core &c, int64_t unclaimed = 0, int64_t unclaimed_words = 0)
{
    bool last;
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        c.promised -= unclaimed;
        c.promised_words -= unclaimed_words;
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

// A file holds the graph but not its tree.  Before the first add after a
// load, this finds one: from the entry point, over the level-0 edges that
// run both ways, which for a file this index saved include the edges of
// its tree, so every node is reached.  A node it does not reach (in a file
// made otherwise) stays without a parent.  0, or -1 with MemoryError.
int hang_loaded_nodes(Core &c)
{
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        if (c.claimed == c.reserved)
            return 0;
    }
    begin_exclusive(c);
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS
    if (c.claimed != c.reserved) {
        const int64_t n = c.reserved;
        std::unique_ptr<int32_t[]> queue(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
        ok = queue != nullptr;
        if (ok) {
            const Graph g = c.graph();
            std::memset(g.parent, 0, static_cast<size_t>(n) * 4);
            const auto root = static_cast<int32_t>(c.entry & 0xffffffff);
            int64_t head = 0, tail = 0;
            queue[tail++] = root;
            int32_t out[2 * MAX_M], back[2 * MAX_M];
            while (head < tail) {
                const int32_t u = queue[head++];
                const int cnt = g.decode(u, 0, out);
                for (int j = 0; j < cnt; ++j) {
                    const int32_t x = out[j];
                    if (x == root || g.parent[x] != 0)
                        continue;
                    const int back_cnt = g.decode(x, 0, back);
                    if (std::find(back, back + back_cnt, u) == back + back_cnt)
                        continue;
                    g.parent[x] = u + 1;
                    queue[tail++] = x;
                }
            }
            std::lock_guard<std::mutex> hold(c.gate_m);
            c.claimed = c.reserved;
        }
    }
    Py_END_ALLOW_THREADS
    end_exclusive(c);
    if (!ok)
        PyErr_NoMemory();
    return ok ? 0 : -1;
}

// The CPUs this process may run on.
int usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

// Puts records back in their pool, which keeps up to one per usable CPU;
// the others go (attached, and outside the pool's lock: a record's arrays
// may run any code as they go).
void give_records(Core &c, Pool kind, std::vector<qv_scratch *> &recs)
{
    auto &pool = kind == Pool::insert ? c.insert_pool : c.search_pool;
    const size_t keep = static_cast<size_t>(usable_cpus());
    size_t kept = 0;
    {
        std::lock_guard<std::mutex> hold(c.pool_m);
        while (kept < recs.size() && pool.size() < keep)
            pool.push_back(reinterpret_cast<PyObject *>(recs[kept++]));
    }
    for (size_t j = kept; j < recs.size(); ++j)
        Py_DECREF(reinterpret_cast<PyObject *>(recs[j]));
    recs.clear();
}

// Tops `out` up to `threads` records from a pool (made when it has none)
// and grows each for an operation of this index on `cap` nodes with
// breadth ef.  Attached, outside the gate: creation and growth go through
// NumPy.  0, or -1 with an exception set and `out` given back.
int take_records(Core &c, Pool kind, int threads, int ef, int64_t cap,
                 std::vector<qv_scratch *> &out)
{
    auto &pool = kind == Pool::insert ? c.insert_pool : c.search_pool;
    {
        std::lock_guard<std::mutex> hold(c.pool_m);
        while (!pool.empty() && static_cast<int>(out.size()) < threads) {
            out.push_back(reinterpret_cast<qv_scratch *>(pool.back()));
            pool.pop_back();
        }
    }
    while (static_cast<int>(out.size()) < threads) {
        const int32_t cache = kind == Pool::insert ? 1 : c.p.search_cache;
        quorvel::object rec = api.create(cache, 1);
        if (!rec) {
            give_records(c, kind, out);
            return -1;
        }
        out.push_back(reinterpret_cast<qv_scratch *>(rec.detach()));
        std::lock_guard<std::mutex> hold(c.pool_m);
        ++c.records_made;
    }
    const auto n = static_cast<int32_t>(cap);
    const int M0 = c.p.M0;
    for (qv_scratch *r : out) {
        bool ok;
        if (kind == Pool::insert) {
            // A merge takes up to 2 M0 + 1 entries of the search buffers.
            const int efc = std::max(c.p.ef_construction, 2 * M0 + 1);
            ok = quorvel::ensure_n(*r, n, true) && quorvel::ensure_ef(*r, efc) &&
                 quorvel::ensure_lvl(*r, efc) && quorvel::ensure_dominated(*r, efc) &&
                 quorvel::ensure_harvest(*r, static_cast<Py_ssize_t>(MAXLVL) * c.p.M);
        } else {
            ok = quorvel::ensure_n(*r, n, false) && quorvel::ensure_ef(*r, ef) &&
                 quorvel::ensure_lvl(*r, 1);
        }
        if (!ok) {
            give_records(c, kind, out);
            return -1;
        }
    }
    return 0;
}

// What an operation needs before it enters the gate: room in the arrays
// for `nodes` more nodes and `words` upper words, and `threads` records of
// the pool `kind` (none when threads is 0) grown for the arrays as they
// are.  A search's breadth `ef` comes back as the records hold it: at most
// every node handed out, for the pool never holds more.
struct Needs {
    int64_t nodes = 0, words = 0;
    Pool kind = Pool::search;
    int threads = 0;
    int ef = 0;
};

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
            if (need.kind == Pool::search)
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

// A 2-D C-contiguous float32 buffer, released at scope end (attached).
struct Matrix {
    Py_buffer buf{};
    bool held = false;
    ~Matrix()
    {
        if (held)
            PyBuffer_Release(&buf);
    }
    int acquire(PyObject *obj, const char *what, int cols)
    {
        if (PyObject_GetBuffer(obj, &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
            return -1;
        held = true;
        if (!format_is(buf.format, FLOAT32) || buf.itemsize != 4 || buf.ndim != 2 ||
            buf.shape[0] < 0 || buf.shape[1] != cols || buf.len != buf.shape[0] * cols * 4) {
            PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous float32 array of shape (n, %d)",
                         what, cols);
            return -1;
        }
        if (reinterpret_cast<uintptr_t>(buf.buf) % alignof(float) != 0) {
            PyErr_Format(PyExc_ValueError, "%s must be aligned to their 4-byte elements", what);
            return -1;
        }
        return 0;
    }
    int64_t rows() const { return buf.shape[0]; }
    const float *row(int64_t r) const
    {
        return static_cast<const float *>(buf.buf) + r * buf.shape[1];
    }
};

// The threads an operation runs on: what it asks for, up to the usable CPUs.
int parse_threads(int threads)
{
    if (threads < 1) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        return -1;
    }
    return std::min(threads, usable_cpus());
}

// ---- Python methods -------------------------------------------------------------

PyObject *index_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"dim", "M", "ef_construction", "metric", "seed",
                                   "search_cache", nullptr};
    int dim, M = 16, efc = 200, metric = L2, search_cache = 4096;
    unsigned long long seed = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i|iiiKi:_Index", const_cast<char **>(kwlist),
                                     &dim, &M, &efc, &metric, &seed, &search_cache))
        return nullptr;
    if (dim < 1 || dim > 65536) {
        PyErr_SetString(PyExc_ValueError, "dim must be between 1 and 65536");
        return nullptr;
    }
    if (M < 2 || M > MAX_M) {
        PyErr_Format(PyExc_ValueError, "M must be between 2 and %d", MAX_M);
        return nullptr;
    }
    if (efc < 1 || efc > 1 << 20) {
        PyErr_SetString(PyExc_ValueError, "ef_construction must be between 1 and 2**20");
        return nullptr;
    }
    if (metric != L2 && metric != IP) {
        PyErr_SetString(PyExc_ValueError, "unknown metric");
        return nullptr;
    }
    if (search_cache < 0) {
        PyErr_SetString(PyExc_ValueError, "search_cache must not be negative");
        return nullptr;
    }
    if (search_cache > MAX_SEARCH_CACHE) {
        PyErr_Format(PyExc_ValueError, "search_cache must be at most 2**20 (%d)", MAX_SEARCH_CACHE);
        return nullptr;
    }
    auto *self = reinterpret_cast<IndexObject *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->core = new (std::nothrow) Core();
    if (self->core == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    Params &p = self->core->p;
    p.dim = dim;
    p.M = M;
    p.M0 = 2 * M;
    p.ef_construction = efc;
    p.metric = static_cast<Metric>(metric);
    p.seed = seed;
    p.vec_words = (dim + 3) / 4 * 4;
    p.block_words = (p.vec_words + p.M0 + 15) / 16 * 16;   // whole 64-byte lines
    p.search_cache = search_cache;
    p.level_mult = 1.0 / std::log(static_cast<double>(M));
    self->core->rng.seed(seed);
    return reinterpret_cast<PyObject *>(self);
}

void index_dealloc(PyObject *obj)
{
    auto *self = reinterpret_cast<IndexObject *>(obj);
    if (Core *c = self->core) {
        for (PyObject *r : c->insert_pool)
            Py_DECREF(r);
        for (PyObject *r : c->search_pool)
            Py_DECREF(r);
        c->blocks.release();
        c->levels.release();
        c->upper_off.release();
        c->upper.release();
        c->locks.release();
        c->parent.release();
        delete c;
    }
    PyTypeObject *tp = Py_TYPE(obj);
    tp->tp_free(obj);
    Py_DECREF(tp);
}

// add(vectors, threads) -> id of the first vector added
PyObject *index_add(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *vec_obj;
    int threads;
    if (!PyArg_ParseTuple(args, "Oi:add", &vec_obj, &threads))
        return nullptr;
    Matrix vecs;
    if (vecs.acquire(vec_obj, "vectors", c.p.dim) < 0 || (threads = parse_threads(threads)) < 0)
        return nullptr;
    const int64_t n = vecs.rows();
    if (n == 0)
        return PyLong_FromLongLong(__atomic_load_n(&c.count, __ATOMIC_ACQUIRE));
    if (n > std::numeric_limits<int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "the index cannot hold more than 2**31 - 1 nodes");
        return nullptr;
    }
    // Levels first: they say how much of `upper` the batch takes.
    std::unique_ptr<int8_t[]> level(new (std::nothrow) int8_t[static_cast<size_t>(n)]);
    if (!level)
        return PyErr_NoMemory();
    int64_t words = 0;
    {
        std::lock_guard<std::mutex> hold(c.rng_m);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int64_t i = 0; i < n; ++i) {
            double u = 1.0 - uniform(c.rng);   // in (0, 1]
            int L = static_cast<int>(-std::log(u) * c.p.level_mult);
            L = std::min(L, static_cast<int>(MAXLVL) - 1);
            level[static_cast<size_t>(i)] = static_cast<int8_t>(L);
            words += static_cast<int64_t>(L) * c.p.M;
        }
    }
    threads = static_cast<int>(std::min<int64_t>(threads, n));
    if (hang_loaded_nodes(c) < 0)
        return nullptr;
    std::vector<qv_scratch *> recs;
    // The ids are claimed only once nothing can fail, so they stay consecutive.
    Needs need;
    need.nodes = n;
    need.words = words;
    need.kind = Pool::insert;
    need.threads = threads;
    if (begin_operation(c, need, recs) < 0)
        return nullptr;
    int64_t first = 0, word = 0;
    claim(c, n, words, &first, &word);
    const Graph g = c.graph();
    for (int64_t i = 0; i < n; ++i) {
        const auto v = static_cast<int32_t>(first + i);
        const int L = level[static_cast<size_t>(i)];
        g.levels[v] = static_cast<int8_t>(L);
        g.upper_off[v] = L > 0 ? static_cast<int32_t>(word) : 0;
        word += static_cast<int64_t>(L) * c.p.M;
        // What a new array holds is not trusted: the node starts clean.
        std::memset(g.links(v, 0), 0, static_cast<size_t>(c.p.M0) * 4);
        if (L > 0)
            std::memset(g.links(v, 1), 0, static_cast<size_t>(L) * c.p.M * 4);
        g.locks[v] = 0;
        g.parent[v] = 0;
    }
    InsertJob job = {0, n, first, vecs.row(0), level.get(), &c.entry, &c.count};
    auto work = [&](int w) { ops.insert_nodes(g, recs[static_cast<size_t>(w)], job); };
    Py_BEGIN_ALLOW_THREADS
    run_workers(threads, work);
    end_operation(c);
    Py_END_ALLOW_THREADS
    give_records(c, Pool::insert, recs);
    return PyLong_FromLongLong(first);
}

// A result array from numpy.empty, checked before anything is written to
// it; its buffer is released at scope end (attached).
struct Output {
    quorvel::object obj;
    Py_buffer buf{};
    bool held = false;
    ~Output()
    {
        if (held)
            PyBuffer_Release(&buf);
    }
    int make(PyObject *shape, const char *what, const Elem &e, const Py_ssize_t *dims)
    {
        obj = quorvel::object::steal(PyObject_CallMethod(numpy, "empty", "OO", shape, *e.dtype));
        if (!obj || PyObject_GetBuffer(obj.get(), &buf, PyBUF_RECORDS_RO) < 0)
            return -1;
        held = true;
        return check_buffer(buf, what, e, 2, dims);
    }
    template <class T> T *at() const { return static_cast<T *>(buf.buf); }
};

// search(queries, k, ef, threads, epsilon=-1) -> (ids int64, distances float32)
PyObject *index_search(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *q_obj;
    int k, ef, threads;
    double epsilon = -1;
    if (!PyArg_ParseTuple(args, "Oiii|d:search", &q_obj, &k, &ef, &threads, &epsilon))
        return nullptr;
    if (!(epsilon >= 0) && epsilon != -1) {
        PyErr_SetString(PyExc_ValueError, "epsilon must be a number >= 0");
        return nullptr;
    }
    Matrix qs;
    if (qs.acquire(q_obj, "queries", c.p.dim) < 0 || (threads = parse_threads(threads)) < 0)
        return nullptr;
    if (k < 1) {
        PyErr_SetString(PyExc_ValueError, "k must be at least 1");
        return nullptr;
    }
    ef = std::max(ef, k);
    const int64_t nq = qs.rows();
    quorvel::object shape = quorvel::object::steal(Py_BuildValue("(Li)", static_cast<long long>(nq), k));
    if (!shape)
        return nullptr;
    Output ids, dists;
    const Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(nq), k};
    if (ids.make(shape.get(), "ids", INT64, dims) < 0 ||
        dists.make(shape.get(), "distances", FLOAT32, dims) < 0)
        return nullptr;
    threads = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, (nq + 15) / 16)));
    std::vector<qv_scratch *> recs;
    Needs need;
    need.kind = Pool::search;
    need.threads = threads;
    need.ef = ef;
    if (begin_operation(c, need, recs) < 0)
        return nullptr;
    // NumPy's arrays are not the index's, but a stand-in's may be; the
    // index's arrays stay as they are while the operation runs.
    const char *clash[2] = {nullptr, nullptr};
    const Output *outs[2] = {&ids, &dists};
    const char *names[2] = {"ids", "distances"};
    if (share_memory(ids.buf.buf, ids.buf.len, dists.buf.buf, dists.buf.len)) {
        clash[0] = names[0];
        clash[1] = names[1];
    }
    for (int j = 0; clash[0] == nullptr && j < 2; ++j)
        if (const char *owner = c.owner_of(outs[j]->buf.buf, outs[j]->buf.len)) {
            clash[0] = names[j];
            clash[1] = owner;
        }
    if (clash[0] != nullptr) {
        end_operation(c);
        give_records(c, Pool::search, recs);
        PyErr_Format(PyExc_ValueError, "array for %s overlaps the memory of %s", clash[0],
                     clash[1]);
        return nullptr;
    }
    const Graph g = c.graph();
    SearchJob job = {0, nq, qs.row(0), __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE), k, need.ef,
                     epsilon, ids.at<int64_t>(), dists.at<float>()};
    auto work = [&](int w) { ops.search_queries(g, recs[static_cast<size_t>(w)], job); };
    Py_BEGIN_ALLOW_THREADS
    run_workers(threads, work);
    end_operation(c);
    Py_END_ALLOW_THREADS
    give_records(c, Pool::search, recs);
    return Py_BuildValue("(OO)", ids.obj.get(), dists.obj.get());
}

Py_ssize_t index_len(PyObject *obj)
{
    return static_cast<Py_ssize_t>(__atomic_load_n(&reinterpret_cast<IndexObject *>(obj)->core->count, __ATOMIC_ACQUIRE));
}

// Bytes of every array of a record, summed from the layout.
Py_ssize_t record_bytes(const qv_scratch &rec)
{
    Py_ssize_t total = 0;
#define KNN_ARRAY_BYTES(name, T) total += quorvel::name(rec).size() * static_cast<Py_ssize_t>(sizeof(T));
#define KNN_SKIP(name, T)
    QUORVEL_SCRATCH_FIELDS(KNN_ARRAY_BYTES, KNN_SKIP)
#undef KNN_ARRAY_BYTES
#undef KNN_SKIP
    return total;
}

// stats() -> dict of counts and sizes
PyObject *index_stats(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    // As an operation, so that the arrays are not replaced under it.
    std::vector<qv_scratch *> none;
    Needs need;
    if (begin_operation(c, need, none) < 0)
        return nullptr;
    long long hits[2] = {0, 0}, misses[2] = {0, 0};
    Py_ssize_t rec_max[2] = {0, 0};
    int pooled[2] = {0, 0};
    int made;
    {
        std::lock_guard<std::mutex> hold(c.pool_m);
        for (int kind = 0; kind < 2; ++kind) {
            for (PyObject *r : kind == 0 ? c.insert_pool : c.search_pool) {
                const auto &rec = *reinterpret_cast<qv_scratch *>(r);
                hits[kind] += rec.cache_hits;
                misses[kind] += rec.cache_misses;
                rec_max[kind] = std::max(rec_max[kind], record_bytes(rec));
                ++pooled[kind];
            }
        }
        made = c.records_made;
    }
    int64_t entry = __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE);
    int64_t reserved;
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        reserved = c.reserved;
    }
    // Bytes of the arrays that the nodes use, beside what has been allocated.
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    int64_t used = n * (static_cast<int64_t>(c.p.block_words) * 4 + 1 + 4 + 1 + 4);
    {
        std::lock_guard<std::mutex> hold(c.gate_m);
        used += c.upper_used * 4;
    }
    const Py_ssize_t allocated = c.blocks.bytes() + c.levels.bytes() + c.upper_off.bytes() +
                                 c.upper.bytes() + c.locks.bytes() +
                                 c.parent.bytes();
    const int64_t capacity = c.cap;
    end_operation(c);
    return Py_BuildValue(
        "{s:L,s:L,s:L,s:i,s:L,s:L,s:n,s:L,s:L,s:L,s:L,s:n,s:n,s:i,s:i,s:i,s:s}",
        "count", static_cast<long long>(n), "reserved", static_cast<long long>(reserved),
        "capacity", static_cast<long long>(capacity),
        "max_level", entry == NO_ENTRY ? -1 : static_cast<int>(entry >> 32),
        "entry", entry == NO_ENTRY ? -1LL : static_cast<long long>(entry & 0xffffffff),
        "index_bytes", static_cast<long long>(used), "allocated_bytes", allocated,
        "insert_cache_hits", hits[0], "insert_cache_misses", misses[0],
        "search_cache_hits", hits[1], "search_cache_misses", misses[1],
        "insert_record_bytes", rec_max[0], "search_record_bytes", rec_max[1],
        "insert_records", pooled[0], "search_records", pooled[1], "records_made", made,
        "kernel", kernels.name);
}

// levels() -> int8 array of each node's level
PyObject *index_levels(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    begin_exclusive(c);
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    PyObject *out = PyBytes_FromStringAndSize(c.levels.obj ? c.levels.at<char>() : "", n);
    end_exclusive(c);
    return out;
}

// links(level) -> bytes of n rows of (count, max ids) int32, -1 past the count
PyObject *index_links(PyObject *obj, PyObject *args)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    int level;
    if (!PyArg_ParseTuple(args, "i:links", &level))
        return nullptr;
    if (level < 0 || level >= MAXLVL) {
        PyErr_SetString(PyExc_ValueError, "no such level");
        return nullptr;
    }
    begin_exclusive(c);
    const Graph g = c.graph();
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    const int width = 1 + g.max_links(level);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n * width * 4);
    if (out != nullptr) {
        auto *dst = reinterpret_cast<int32_t *>(PyBytes_AS_STRING(out));
        for (int64_t v = 0; v < n; ++v, dst += width) {
            std::fill(dst, dst + width, -1);
            dst[0] = 0;
            if (g.levels[v] < level)
                continue;
            const int cnt = g.decode(static_cast<int32_t>(v), level, dst + 1);
            dst[0] = cnt;
        }
    }
    end_exclusive(c);
    return out;
}

// records() -> (insert records, search records): the records in the pools,
// which no operation is using; for inspection.
PyObject *index_records(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    PyObject *lists[2] = {nullptr, nullptr};
    std::vector<PyObject *> copies[2];
    {
        std::lock_guard<std::mutex> hold(c.pool_m);
        copies[0] = c.insert_pool;
        copies[1] = c.search_pool;
        for (auto &v : copies)
            for (PyObject *r : v)
                Py_INCREF(r);
    }
    for (int k = 0; k < 2; ++k) {
        lists[k] = PyList_New(static_cast<Py_ssize_t>(copies[k].size()));
        for (size_t j = 0; j < copies[k].size(); ++j) {
            if (lists[k] != nullptr)
                PyList_SET_ITEM(lists[k], static_cast<Py_ssize_t>(j), copies[k][j]);
            else
                Py_DECREF(copies[k][j]);
        }
    }
    if (lists[0] == nullptr || lists[1] == nullptr) {
        Py_XDECREF(lists[0]);
        Py_XDECREF(lists[1]);
        return nullptr;
    }
    return Py_BuildValue("(NN)", lists[0], lists[1]);
}

// ---- saving and loading ---------------------------------------------------------

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t header_bytes;
    int64_t dim, M, ef_construction, metric, seed, count, entry, upper_words, block_words,
        search_cache;
};

uint64_t fnv1a(const unsigned char *p, size_t n, uint64_t h = 1469598103934665603ULL)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// dump() -> bytes: header, blocks, levels, upper offsets, upper lists, checksum
PyObject *index_dump(PyObject *obj, PyObject *)
{
    Core &c = *reinterpret_cast<IndexObject *>(obj)->core;
    begin_exclusive(c);
    const int64_t n = __atomic_load_n(&c.count, __ATOMIC_ACQUIRE);
    Header h{};
    std::memcpy(h.magic, FILE_MAGIC, 8);
    h.version = FILE_VERSION;
    h.header_bytes = sizeof(Header);
    h.dim = c.p.dim;
    h.M = c.p.M;
    h.ef_construction = c.p.ef_construction;
    h.metric = c.p.metric;
    h.seed = static_cast<int64_t>(c.p.seed);
    h.count = n;
    h.entry = __atomic_load_n(&c.entry, __ATOMIC_ACQUIRE);
    h.upper_words = c.upper_used;
    h.block_words = c.p.block_words;
    h.search_cache = c.p.search_cache;
    const size_t parts[] = {sizeof(Header), static_cast<size_t>(n * c.p.block_words * 4),
                            static_cast<size_t>(n), static_cast<size_t>(n * 4),
                            static_cast<size_t>(c.upper_used * 4)};
    const void *src[] = {&h, c.blocks.obj ? c.graph().blocks : nullptr,
                         c.levels.obj ? c.levels.buf.buf : nullptr,
                         c.upper_off.obj ? c.upper_off.buf.buf : nullptr,
                         c.upper.obj ? c.upper.buf.buf : nullptr};
    size_t total = sizeof(uint64_t);
    for (size_t s : parts)
        total += s;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
    if (out != nullptr) {
        auto *dst = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out));
        size_t at = 0;
        for (size_t k = 0; k < 5; ++k) {
            if (parts[k] > 0)
                std::memcpy(dst + at, src[k], parts[k]);
            at += parts[k];
        }
        uint64_t sum = fnv1a(dst, at);
        std::memcpy(dst + at, &sum, sizeof sum);
    }
    end_exclusive(c);
    return out;
}

// Where a node's lists of levels 1..L lie in `upper`.
struct UpperRow {
    int64_t off, words;
};

const char OUT_OF_MEMORY[] = "out of memory";

// The nodes met in one list at a time, each list under a stamp of its own.
struct Marks {
    int32_t *stamp;   // one per node; 0 is no list's
    int64_t n;
    int32_t last = 0;
    // A stamp that no node holds.  Before the counter would overflow, every
    // stamp is cleared, so no old one can equal a new one.
    int32_t next()
    {
        if (last == std::numeric_limits<int32_t>::max()) {
            std::memset(stamp, 0, static_cast<size_t>(n) * sizeof *stamp);
            last = 0;
        }
        return ++last;
    }
};

// Why node v's list on `level` is not one that adds write, or nullptr.  A
// list holds distinct ids + 1 of other nodes of the level, then only 0s:
// an add appends after the last id, which would bring anything left behind
// a 0 to life.
const char *list_fault(const Graph &g, int32_t v, int level, Marks &marks)
{
    const int32_t *list = g.links(v, level);
    const int max = g.max_links(level);
    const int32_t mark = marks.next();
    marks.stamp[v] = mark;
    int len = 0;
    for (; len < max && list[len] != 0; ++len) {
        const int32_t x = list[len];
        // Every level is at least 0 by now, so only upper lists look one up.
        if (x < 1 || x > marks.n || (level > 0 && g.levels[x - 1] < level))
            return "a neighbour id is out of range";
        if (marks.stamp[x - 1] == mark)
            return "a neighbour list holds a node twice, or the node itself";
        marks.stamp[x - 1] = mark;
    }
    for (int j = len; j < max; ++j)
        if (list[j] != 0)
            return "a neighbour list goes on after its end";
    return nullptr;
}

// Whether none of the dim floats at x is NaN or infinite: none has all its
// exponent bits set.  Out of line because GCC 12 leaves the loop scalar
// when it is inlined into the load, at six times the instructions.
__attribute__((noinline)) bool finite(const float *x, int dim)
{
    uint32_t special = 0;
    for (int j = 0; j < dim; ++j) {
        uint32_t bits;
        std::memcpy(&bits, x + j, sizeof bits);
        special |= (bits & 0x7f800000u) == 0x7f800000u;
    }
    return special == 0;
}

// Why the n nodes of a loaded graph are not an index that adds could have
// built, or nullptr (or OUT_OF_MEMORY).  Beyond keeping every read in
// bounds, the loaded index must go on like the saved one: later adds
// append to the lists and take the upper words after `upper_words`, so the
// lists must end in 0s and the nodes' rows must cover the upper lists
// exactly, each word owned by one node.
const char *structure_fault(const Graph &g, int64_t n, int64_t upper_words, int64_t entry)
{
    const Params &p = *g.p;
    std::unique_ptr<UpperRow[]> rows(new (std::nothrow) UpperRow[static_cast<size_t>(n) + 1]);
    std::unique_ptr<int32_t[]> stamps(new (std::nothrow) int32_t[static_cast<size_t>(n) + 1]());
    if (!rows || !stamps)
        return OUT_OF_MEMORY;
    Marks marks{stamps.get(), n};
    int64_t with_upper = 0, owned = 0;
    int top = -1;
    for (int64_t v = 0; v < n; ++v) {
        const int L = g.levels[v];
        if (L < 0 || L >= MAXLVL)
            return "a node level is out of range";
        top = std::max(top, L);
        const int64_t off = g.upper_off[v], words = static_cast<int64_t>(L) * p.M;
        if (L > 0 && (off < 0 || off + words > upper_words))
            return "a node's upper lists lie outside the file";
        if (L > 0)
            rows[static_cast<size_t>(with_upper++)] = {off, words};
        owned += words;
    }
    std::sort(rows.get(), rows.get() + with_upper,
              [](const UpperRow &a, const UpperRow &b) { return a.off < b.off; });
    for (int64_t r = 1; r < with_upper; ++r)
        if (rows[static_cast<size_t>(r)].off <
            rows[static_cast<size_t>(r - 1)].off + rows[static_cast<size_t>(r - 1)].words)
            return "two nodes' upper lists overlap";
    if (owned != upper_words)
        return "the upper lists hold words that no node owns";
    for (int64_t v = 0; v < n; ++v) {
        if (!finite(g.vec(static_cast<int32_t>(v)), p.dim))
            return "a vector holds NaN or infinity";
        for (int l = 0; l <= g.levels[v]; ++l)
            if (const char *why = list_fault(g, static_cast<int32_t>(v), l, marks))
                return why;
    }
    if (n == 0 ? entry != NO_ENTRY
               : (entry < 0 || (entry & 0xffffffff) >= n || (entry >> 32) != top ||
                  g.levels[entry & 0xffffffff] != top))
        return "the entry point is not a node of the top level";
    return nullptr;
}

// load(bytes) -> _Index; ValueError naming what is wrong with the data.
PyObject *index_load(PyObject *, PyObject *arg)
{
    Py_buffer in;
    if (PyObject_GetBuffer(arg, &in, PyBUF_SIMPLE) < 0)
        return nullptr;
    struct Release {
        Py_buffer *b;
        ~Release() { PyBuffer_Release(b); }
    } release{&in};
    const auto *data = static_cast<const unsigned char *>(in.buf);
    const size_t size = static_cast<size_t>(in.len);
    auto fail = [](const char *why) -> PyObject * {
        PyErr_Format(PyExc_ValueError, "not a readable index file: %s", why);
        return nullptr;
    };
    if (size < 8 || std::memcmp(data, FILE_MAGIC, 8) != 0)
        return fail("it does not start with the index file signature");
    Header h;
    if (size < sizeof(Header) + sizeof(uint64_t))
        return fail("truncated header");
    std::memcpy(&h, data, sizeof h);
    if (h.version != FILE_VERSION) {
        PyErr_Format(PyExc_ValueError,
                     "not a readable index file: format version %u, this build reads version %d",
                     h.version, FILE_VERSION);
        return nullptr;
    }
    if (h.header_bytes != sizeof(Header))
        return fail("header of the wrong size");
    if (h.dim < 1 || h.dim > 65536 || h.M < 2 || h.M > MAX_M || h.ef_construction < 1 ||
        h.ef_construction > 1 << 20 || (h.metric != L2 && h.metric != IP) || h.count < 0 ||
        h.count > std::numeric_limits<int32_t>::max() || h.upper_words < 0 ||
        h.upper_words > std::numeric_limits<int32_t>::max() || h.search_cache < 0 ||
        h.search_cache > MAX_SEARCH_CACHE)
        return fail("parameters out of range");
    const int64_t vec_words = (h.dim + 3) / 4 * 4;
    if (h.block_words != (vec_words + 2 * h.M + 15) / 16 * 16)
        return fail("block size does not match the parameters");
    const int64_t n = h.count;
    const uint64_t body = static_cast<uint64_t>(n) * h.block_words * 4 + n + n * 4 +
                          static_cast<uint64_t>(h.upper_words) * 4;
    if (size < sizeof(Header) + body + sizeof(uint64_t))
        return fail("truncated (shorter than its header says)");
    if (size > sizeof(Header) + body + sizeof(uint64_t))
        return fail("longer than its header says");
    uint64_t sum;
    std::memcpy(&sum, data + sizeof(Header) + body, sizeof sum);
    if (fnv1a(data, sizeof(Header) + body) != sum)
        return fail("checksum mismatch (the file is corrupt)");

    quorvel::object args = quorvel::object::steal(
        Py_BuildValue("(iiiiKi)", static_cast<int>(h.dim), static_cast<int>(h.M),
                      static_cast<int>(h.ef_construction), static_cast<int>(h.metric),
                      static_cast<unsigned long long>(h.seed), static_cast<int>(h.search_cache)));
    if (!args)
        return nullptr;
    quorvel::object made = quorvel::object::steal(index_new(index_type, args.get(), nullptr));
    if (!made)
        return nullptr;
    Core &c = *reinterpret_cast<IndexObject *>(made.get())->core;
    if (grow_arrays(c, n, h.upper_words) < 0)
        return nullptr;
    const unsigned char *at = data + sizeof(Header);
    std::memcpy(c.graph().blocks, at, static_cast<size_t>(n * h.block_words * 4));
    at += n * h.block_words * 4;
    std::memcpy(c.levels.buf.buf, at, static_cast<size_t>(n));
    at += n;
    std::memcpy(c.upper_off.buf.buf, at, static_cast<size_t>(n * 4));
    at += n * 4;
    if (h.upper_words > 0)
        std::memcpy(c.upper.buf.buf, at, static_cast<size_t>(h.upper_words * 4));

    // The checksum guards against accidents; the structure is checked as
    // well, so that no file, however made, can send a search out of bounds.
    const Graph g = c.graph();
    if (const char *why = structure_fault(g, n, h.upper_words, h.entry))
        return why == OUT_OF_MEMORY ? PyErr_NoMemory() : fail(why);
    c.reserved = c.promised = n;
    c.upper_used = c.promised_words = h.upper_words;
    c.count = n;
    c.entry = h.entry;
    c.rng.seed(static_cast<uint64_t>(h.seed) ^ static_cast<uint64_t>(n) * 0x9e3779b97f4a7c15ULL);
    return made.detach();
}

// ---- module-level functions --------------------------------------------------------

// distance(a, b, metric, kernel) -> float: one kernel on two float32 rows
PyObject *mod_distance(PyObject *, PyObject *args)
{
    PyObject *a_obj, *b_obj;
    int metric;
    const char *name;
    if (!PyArg_ParseTuple(args, "OOis:distance", &a_obj, &b_obj, &metric, &name))
        return nullptr;
    knn::Kernels all[3];
    const int count = knn::available_kernels(all);
    const knn::Kernels *k = nullptr;
    for (int j = 0; j < count; ++j)
        if (std::strcmp(all[j].name, name) == 0)
            k = &all[j];
    if (k == nullptr) {
        PyErr_Format(PyExc_ValueError, "kernel %s is not available on this CPU", name);
        return nullptr;
    }
    Matrix a, b;
    Py_buffer probe;
    if (PyObject_GetBuffer(a_obj, &probe, PyBUF_ND) < 0)
        return nullptr;
    const bool matrix = probe.ndim == 2 && probe.shape[1] <= std::numeric_limits<int>::max();
    const int dim = matrix ? static_cast<int>(probe.shape[1]) : 0;
    PyBuffer_Release(&probe);
    if (!matrix) {
        PyErr_SetString(PyExc_ValueError, "a must be a 2-D array of at most 2**31 - 1 columns");
        return nullptr;
    }
    if (a.acquire(a_obj, "a", dim) < 0 || b.acquire(b_obj, "b", dim) < 0)
        return nullptr;
    // The first rows are measured: there must be one on each side.
    if (a.rows() == 0 || b.rows() == 0) {
        PyErr_SetString(PyExc_ValueError, "a and b must each hold at least one row");
        return nullptr;
    }
    float d = (metric == IP ? k->ip : k->l2)(a.row(0), b.row(0), dim);
    return PyFloat_FromDouble(d);
}

PyObject *mod_kernels(PyObject *, PyObject *)
{
    knn::Kernels all[3];
    const int count = knn::available_kernels(all);
    PyObject *out = PyTuple_New(count);
    if (out == nullptr)
        return nullptr;
    for (int j = 0; j < count; ++j) {
        PyObject *s = PyUnicode_FromString(all[j].name);
        if (s == nullptr) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, j, s);
    }
    return out;
}

PyMethodDef index_methods[] = {
    {"add", index_add, METH_VARARGS,
     "add(vectors, threads) -> first id\n\nInserts the rows of a C-contiguous float32 array on "
     "`threads` threads (at most the usable CPUs); they get consecutive ids."},
    {"search", index_search, METH_VARARGS,
     "search(queries, k, ef, threads, epsilon=-1) -> (ids, distances)\n\nThe k nearest nodes of "
     "each row, nearest first, by a search of breadth max(ef, k), or with the epsilon bound when "
     "epsilon >= 0, on `threads` threads (at most the usable CPUs); -1 and inf past the nodes "
     "found."},
    {"stats", index_stats, METH_NOARGS, "stats() -> dict of counts, sizes and cache counters"},
    {"levels", index_levels, METH_NOARGS, "levels() -> bytes, each node's level (int8)"},
    {"links", index_links, METH_VARARGS,
     "links(level) -> bytes: per node, int32 count then the ids (-1 padded)"},
    {"dump", index_dump, METH_NOARGS, "dump() -> bytes of the index file"},
    {"records", index_records, METH_NOARGS,
     "records() -> (insert records, search records) now in the pools, not in use"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *index_get_param(PyObject *obj, void *which)
{
    const Params &p = reinterpret_cast<IndexObject *>(obj)->core->p;
    switch (reinterpret_cast<intptr_t>(which)) {
    case 0: return PyLong_FromLong(p.dim);
    case 1: return PyLong_FromLong(p.M);
    case 2: return PyLong_FromLong(p.ef_construction);
    case 3: return PyLong_FromLong(p.metric);
    default: return PyLong_FromLong(p.search_cache);
    }
}

PyGetSetDef index_getset[] = {
    {"dim", index_get_param, nullptr, "dimension", reinterpret_cast<void *>(0)},
    {"M", index_get_param, nullptr, "neighbours per node above level 0 (2M on level 0)",
     reinterpret_cast<void *>(1)},
    {"ef_construction", index_get_param, nullptr, "search breadth of an insert",
     reinterpret_cast<void *>(2)},
    {"metric", index_get_param, nullptr, "0: squared L2, 1: inner product",
     reinterpret_cast<void *>(3)},
    {"search_cache", index_get_param, nullptr, "distance-cache length of a search record",
     reinterpret_cast<void *>(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getset},
    {Py_sq_length, reinterpret_cast<void *>(index_len)},
    {Py_tp_doc, const_cast<char *>("_Index(dim, M=16, ef_construction=200, metric=0, seed=0, "
                                   "search_cache=4096): the graph index, in C++")},
    {0, nullptr},
};

PyType_Spec index_spec = {
    .name = "knn_index._index._Index",
    .basicsize = sizeof(IndexObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = index_slots,
};

PyMethodDef module_methods[] = {
    {"load", index_load, METH_O, "load(data) -> _Index from the bytes of an index file"},
    {"distance", mod_distance, METH_VARARGS,
     "distance(a, b, metric, kernel) -> float: first rows of two (1, dim) float32 arrays"},
    {"kernels", mod_kernels, METH_NOARGS, "kernels() -> names of the kernels this CPU runs"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject *m)
{
    if (!api.ready()) {
        if (!api.import_module())
            return -1;
        numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr)
            return -1;
        PyObject **slots[] = {&dtype_int8, &dtype_uint8, &dtype_int32, &dtype_int64, &dtype_float32};
        const char *names[] = {"int8", "uint8", "int32", "int64", "float32"};
        for (int j = 0; j < 5; ++j)
            if ((*slots[j] = PyObject_GetAttrString(numpy, names[j])) == nullptr)
                return -1;
        kernels = knn::pick_kernels(std::getenv("KNN_INDEX_KERNEL"));
        pick_ops(kernels.name);
        index_type = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(m, &index_spec, nullptr));
        if (index_type == nullptr)
            return -1;
    }
    if (PyModule_AddObjectRef(m, "_Index", reinterpret_cast<PyObject *>(index_type)) < 0)
        return -1;
    if (PyModule_AddStringConstant(m, "KERNEL", kernels.name) < 0 ||
        PyModule_AddIntConstant(m, "MAXLVL", MAXLVL) < 0 ||
        PyModule_AddIntConstant(m, "MAX_M", MAX_M) < 0 ||
        PyModule_AddIntConstant(m, "FILE_VERSION", FILE_VERSION) < 0)
        return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "knn_index._index",
    .m_doc = "An incremental graph index over quorvel.scratch records.",
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__index(void) { return PyModuleDef_Init(&module_def); }

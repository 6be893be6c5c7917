/*
 * quorvel/scratch.h -- the binary interface of quorvel.scratch.
 *
 * A `_Scratch` record holds all the mutable working state of one insert into,
 * or one query of, a graph index.  Index code compiled in other extension
 * modules reads and writes the record's fields directly through the layout
 * below, grows them through the method table, and regrows arrays of its own
 * with `grown`.  This header is plain C (C11 and C++17 or later compile it
 * unchanged); C++ conveniences live in quorvel/scratch.hpp.
 *
 * Ownership rules
 *   - A record owns one typed view (qv_view) per array field.  A view owns no
 *     memory: it counts one use on its owner object, and the owner object
 *     holds the NumPy array.  All views of one owner together hold a single
 *     reference to it; the last release drops that reference.
 *   - qv_view_copy() adds a use, qv_view_release() takes one off.  Both are
 *     atomic on the use count and may be called from any thread that is
 *     attached to the interpreter.
 *   - The growth methods replace a field's view; a view copied out of a
 *     record before a growth stays valid (and keeps the old array alive)
 *     until it is released.
 *   - A record has no lock: one thread uses it at a time.
 *
 * Calling conventions
 *   - Every method-table entry returns nothing.  On failure it leaves a
 *     Python exception set; test PyErr_Occurred() after every call.
 *   - grown returns a new reference, or NULL with an exception set.
 *   - Optional-argument records are read only; a NULL pointer, or a count of
 *     0, means "use the default".
 *   - A request a group already meets does nothing, so does one of 0 or
 *     less: ensure_n(rec, -5, NULL) returns at once.
 *
 * Threads (free-threaded CPython)
 *   - The module runs without the GIL, and so must every consumer, or
 *     importing the consumer turns the GIL back on for the whole process
 *     (with a RuntimeWarning).  A C or C++ consumer declares it in its
 *     module definition's slots: {Py_mod_gil, Py_MOD_GIL_NOT_USED}.
 *   - Detach around long loops: Py_BEGIN_ALLOW_THREADS ...
 *     Py_END_ALLOW_THREADS around work that makes no Python call.  Every
 *     pause that must stop all threads (the garbage collector, run by any
 *     thread's allocations) waits until each attached thread detaches or
 *     reaches the interpreter; a thread attached through a search of many
 *     milliseconds holds every other thread up for as long.  Grow first,
 *     take the data pointers, detach, loop, attach again: the growth
 *     methods, grown, qv_view_copy/qv_view_release and Py_DECREF need an
 *     attached thread.  Detaching costs a few atomic operations.
 */
#ifndef QUORVEL_SCRATCH_H
#define QUORVEL_SCRATCH_H

/* The record begins with the full object header (PyObject_HEAD) and a
 * consumer reads and writes its fields in place: the limited API hides that
 * header's layout and the atomics the views count their uses with. */
#ifdef Py_LIMITED_API
#error "quorvel/scratch.h needs the full C API: do not define Py_LIMITED_API"
#endif

#include <Python.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The binary interface this header declares: the record's layout and
 * element types, the method table's slots and signatures, grown's signature
 * and the rules below that compiled code relies on.  It goes up by one with
 * any change to them, one that keeps the record's size included, and a
 * consumer runs only with the interface it was built against:
 * qv_scratch_import() refuses any other with an ImportError that says to
 * rebuild the consumer.  Python sees the same number as
 * quorvel.SCRATCH_ABI_VERSION, and scratch.pxd names it in its marker
 * class; the package's release is quorvel.__version__. */
#define QV_SCRATCH_ABI_VERSION 1

/* What a consumer's import asks the package quorvel for:
 * quorvel._scratch_abi_<N> is the record type while N is the installed
 * interface, and an ImportError naming both numbers otherwise. */
#define QV_STRINGIFY_(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY_(x)
#define QV_ABI_MARKER "_scratch_abi_" QV_STRINGIFY(QV_SCRATCH_ABI_VERSION)

/* Rows of the level buffers: lvl_cnt holds MAXLVL counters, lvl_i and lvl_d
 * hold MAXLVL rows of lvl_stride entries.  QV_MAXLVL is the same constant
 * under the header's own prefix, for code where a bare MAXLVL would clash;
 * MAXLVL stays, as Cython consumers name it. */
enum { MAXLVL = 64, QV_MAXLVL = MAXLVL };

/* Entries of qv_view's shape, strides and suboffsets; only entry 0 is used. */
enum { QV_VIEW_MAX_DIMS = 8 };

/* One array field: a one-dimensional, C-contiguous window onto a NumPy array
 * of exactly the field's element type.  Element k lives at
 * (char *)data + k * strides[0].  An empty view has memview == NULL; every
 * field of a constructed record refers to an array, length 0 included. */
typedef struct qv_view {
    PyObject *memview;   /* owner object (qv_view_owner), or NULL */
    char *data;          /* element 0, or NULL */
    Py_ssize_t shape[QV_VIEW_MAX_DIMS];      /* [0]: length in elements */
    Py_ssize_t strides[QV_VIEW_MAX_DIMS];    /* [0]: element size in bytes */
    Py_ssize_t suboffsets[QV_VIEW_MAX_DIMS]; /* [0]: -1, direct access */
} qv_view;

/* The public head of an owner object.  `uses` counts the views that refer to
 * it and is only ever changed atomically; `array` is the NumPy array whose
 * buffer the owner holds (borrowed through the owner).  The object goes on
 * past this head; that part is private. */
typedef struct qv_view_owner {
    PyObject_HEAD
    Py_ssize_t uses;
    PyObject *array;
} qv_view_owner;

struct qv_scratch;

/* Optional arguments of ensure_n: with_cache (default true). */
typedef struct qv_ensure_n_opts {
    int n_supplied;   /* 0 or 1 */
    int with_cache;   /* read as a boolean; 0 leaves the distance cache alone */
} qv_ensure_n_opts;

/* Optional arguments of grown: zero (default false). */
typedef struct qv_grown_opts {
    int n_supplied;   /* 0 or 1 */
    int zero;         /* read as a boolean; nonzero zero-fills the new array */
} qv_grown_opts;

/* The method table.  The slot order is the ABI: it is the order of
 * declaration of the C-level methods, not alphabetical. */
typedef struct qv_scratch_methods {
    /* Room for at least cap harvest entries; the first harvest_n entries of
     * harvest_i, harvest_j and harvest_d are kept, the new length is exactly
     * cap. */
    void (*ensure_harvest)(struct qv_scratch *self, Py_ssize_t cap);
    /* Every node-indexed array at least n long, by doubling.  Three groups,
     * each tested on its own length: cand_d/cand_i (contents dropped),
     * cache_dist/cache_gen (prefix kept, cache_gen's tail zero; skipped when
     * with_cache is false), visit_gen/mark_gen/mark_slot/best_in (prefix
     * kept, tail zero).  A group of length 0 doubles from 1, so it grows to
     * the smallest power of two that is at least n; no group grows past
     * 2147483647 elements. */
    void (*ensure_n)(struct qv_scratch *self, int32_t n, qv_ensure_n_opts *opts);
    /* dominated at least n long; when it grows, exactly n flags, all 0. */
    void (*ensure_dominated)(struct qv_scratch *self, int n);
    /* The six search buffers at least ef long; when they grow, exactly ef
     * elements each, contents unspecified. */
    void (*ensure_ef)(struct qv_scratch *self, int ef);
    /* Level buffers for rows of `stride` entries: lvl_i and lvl_d hold
     * stride * MAXLVL elements (computed in 64 bits), lvl_cnt MAXLVL;
     * contents unspecified after a growth; lvl_stride records the stride. */
    void (*ensure_lvl)(struct qv_scratch *self, int stride);
} qv_scratch_methods;

/* The table is five function pointers, in the order above, with nothing
 * between them: what the module fills and every consumer reads. */
#ifdef __cplusplus
#define QV_STATIC_ASSERT(cond, message) static_assert(cond, message)
#else
#define QV_STATIC_ASSERT(cond, message) _Static_assert(cond, message)
#endif
#define QV_SLOT_(k) ((k) * sizeof(void (*)(void)))
QV_STATIC_ASSERT(sizeof(qv_scratch_methods) == QV_SLOT_(5), "five slots");
QV_STATIC_ASSERT(offsetof(qv_scratch_methods, ensure_harvest) == QV_SLOT_(0), "slot 0");
QV_STATIC_ASSERT(offsetof(qv_scratch_methods, ensure_n) == QV_SLOT_(1), "slot 1");
QV_STATIC_ASSERT(offsetof(qv_scratch_methods, ensure_dominated) == QV_SLOT_(2), "slot 2");
QV_STATIC_ASSERT(offsetof(qv_scratch_methods, ensure_ef) == QV_SLOT_(3), "slot 3");
QV_STATIC_ASSERT(offsetof(qv_scratch_methods, ensure_lvl) == QV_SLOT_(4), "slot 4");
#undef QV_SLOT_
#undef QV_STATIC_ASSERT

/*
 * The record.  Field order, kinds and widths are the ABI.  Element types:
 * fields ending in _d, cache_dist and best_in are float64; fields ending in
 * _i, _j or _gen, mark_slot and lvl_cnt are int32; dominated is uint8.
 *
 * Who writes what: the arrays are replaced only by construction and the
 * growth methods (their elements belong to the caller); the scalars other
 * than lvl_stride belong to the index code and are never written by this
 * module after construction; lvl_stride is written only by ensure_lvl.
 *
 * Invariants while no growth method runs: every view refers to an array and
 * no two share one; each node-indexed group has one length; the six
 * search buffers one length; lvl_cnt MAXLVL and lvl_i, lvl_d
 * MAXLVL * lvl_stride elements once lvl_stride > 0 (empty before); the
 * three harvest buffers one length, at least harvest_n.  A growth that
 * fails leaves each group it did not finish exactly as it was, so every
 * length a growth method tests is one its whole group has.  As long as no
 * ensure_n has failed part-way, cand_* and the visit/mark group also share
 * one length and the cache has that length or a shorter one.
 *
 * Generation stamps.  cache_gen, visit_gen and mark_gen hold one int32
 * stamp per node, and cur_cache_gen, cur_visit_gen and cur_mark_gen the
 * stamp of the current generation: node v is in it (visited, marked, its
 * cached distance valid) iff stamps[v] == the counter.  Starting a new
 * generation is one increment, however many nodes the last one touched.
 *   - 0 is never a live stamp.  A new record has every counter and every
 *     stamp at 0, and growth fills each new tail with 0, so a node that no
 *     generation has touched is in none of them.
 *   - Bump before use: begin each operation (a search, a merge, a query's
 *     cache) by advancing the counter, then compare against the new value.
 *     Compared against the 0 of a new record, every node would look done.
 *   - At the top of the range: a counter at INT32_MAX cannot advance, so
 *     zero the whole stamp array and start again at 1; no stamp of an
 *     earlier generation can then equal a new one.  A negative counter is
 *     treated the same way.
 *   qv_next_gen() and the three qv_next_*_gen() below do all of this.
 *   ensure_n keeps the stamps and zero-fills the tail, so a generation
 *   stays valid across growth in mid-operation.  The distance cache
 *   covers node ids below qv_view_len(&rec->cache_gen) only: ensure_n with
 *   with_cache false leaves it shorter than the other node arrays.
 *
 * What the fields are for.  The module gives them no meaning beyond their
 * lengths and the rules above; this is the use they were made for, and
 * what the example index in examples/knn_index does with them.
 *   cache_dist, cache_gen, cur_cache_gen: the distance from the current
 *     query to node v, valid iff cache_gen[v] == cur_cache_gen;
 *     cache_hits and cache_misses count the look-ups.
 *   visit_gen, cur_visit_gen: the nodes one search has reached.
 *   cand_d, cand_i: a search's frontier, the candidates still to expand
 *     (at most one per node).
 *   pool_d, pool_i, pool_n: the ef nearest nodes found so far.
 *   sel_d, sel_i: the output of a selection: a query's answer, or the
 *     neighbours chosen for a node.
 *   dominated: one flag per input of a neighbour-selection heuristic, 1
 *     where it dropped the input because a neighbour already selected is
 *     nearer to it than the node being linked is.
 *   disc_i, disc_d: the inputs such a selection dropped (discarded), for a
 *     caller that tops the selection up from them.
 *   mark_gen, cur_mark_gen, mark_slot, best_in: a second stamped set, for
 *     merging lists: a node marked in the current generation sits at
 *     position mark_slot[v] of the merged output and keeps its least
 *     distance so far in best_in[v], so it enters the merge once.  Both mean
 *     something only where mark_gen[v] == cur_mark_gen.
 *   lvl_i, lvl_d, lvl_cnt, lvl_stride: per graph level l < MAXLVL, a row of
 *     up to lvl_stride (id, distance) entries from l * lvl_stride on, and
 *     its count in lvl_cnt[l].
 *   harvest_i, harvest_j, harvest_d, harvest_n: edges (i, j, distance)
 *     collected during an operation and applied after it (an insert's
 *     reverse links); harvest_n entries are in use and ensure_harvest keeps
 *     them.
 *   recording: a flag of the index's own, nonzero while edges are being
 *     harvested.
 */
typedef struct qv_scratch {
    PyObject_HEAD
    qv_scratch_methods *methods;   /* the one process-wide table */
    qv_view cache_dist;            /*  1 node-indexed: distance cache */
    qv_view cache_gen;             /*  2 node-indexed: distance cache, stamps */
    int32_t cur_cache_gen;         /*  3 cache_dist[v] valid iff cache_gen[v] == it */
    int64_t cache_hits;            /*  4 cache look-ups answered */
    int64_t cache_misses;          /*  5 cache look-ups missed */
    qv_view visit_gen;             /*  6 node-indexed: visit and mark */
    int32_t cur_visit_gen;         /*  7 v visited iff visit_gen[v] == it */
    qv_view cand_d;                /*  8 node-indexed: candidates */
    qv_view cand_i;                /*  9 node-indexed: candidates */
    qv_view pool_d;                /* 10 search buffer */
    qv_view pool_i;                /* 11 search buffer */
    int32_t pool_n;                /* 12 entries of the pool in use */
    qv_view sel_d;                 /* 13 search buffer */
    qv_view sel_i;                 /* 14 search buffer */
    qv_view best_in;               /* 15 node-indexed: visit and mark */
    qv_view disc_i;                /* 16 search buffer */
    qv_view disc_d;                /* 17 search buffer */
    qv_view mark_gen;              /* 18 node-indexed: visit and mark */
    qv_view mark_slot;             /* 19 node-indexed: visit and mark */
    int32_t cur_mark_gen;          /* 20 v marked iff mark_gen[v] == it */
    qv_view dominated;             /* 21 dominance flags */
    int32_t recording;             /* 22 nonzero: harvest links being recorded */
    qv_view lvl_i;                 /* 23 level buffers */
    qv_view lvl_d;                 /* 24 level buffers */
    qv_view lvl_cnt;               /* 25 level buffers */
    int32_t lvl_stride;            /* 26 row length of lvl_i, lvl_d (ensure_lvl) */
    qv_view harvest_i;             /* 27 harvest buffers */
    qv_view harvest_j;             /* 28 harvest buffers */
    qv_view harvest_d;             /* 29 harvest buffers */
    Py_ssize_t harvest_n;          /* 30 harvest entries in use */
} qv_scratch;

/* grown(old, keep, shape, dtype, zero=False): a new array np.zeros or
 * np.empty(shape, dtype=dtype) with np.asarray(old)[:keep] copied into its
 * first keep elements (old is not looked at when keep is 0).  Borrowed
 * arguments; returns a new reference or NULL with an exception set. */
typedef PyObject *(*qv_grown_fn)(PyObject *old, Py_ssize_t keep,
                                 PyObject *shape, PyObject *dtype,
                                 qv_grown_opts *opts);

/* Where the entry points are published. */
#define QV_MODULE_NAME "quorvel.scratch"
#define QV_TYPE_NAME "_Scratch"
#define QV_VTABLE_KEY "__pyx_vtable__"   /* unnamed capsule, type dict */
#define QV_CAPI_NAME "__pyx_capi__"      /* dict in the module namespace */
#define QV_GROWN_KEY "grown"
/* The "grown" capsule is named by this exact text. */
#define QV_GROWN_SIGNATURE                                                   \
    "PyObject *(PyObject *, Py_ssize_t, PyObject *, PyObject *, "            \
    "struct __pyx_opt_args_7quorvel_7scratch_grown *__pyx_optional_args)"

/* ---- typed views ------------------------------------------------------ */

/* Length in elements (0 for an empty view). */
static inline Py_ssize_t qv_view_len(const qv_view *v) { return v->shape[0]; }

/* A memview of Py_None counts as empty, besides NULL: qv_view has the
 * layout of a Cython typed-memoryview slice, and None is how Cython marks
 * such a slice that refers to nothing.  A view set that way by code that
 * treats the field as a slice holds no use and no array, so no helper below
 * reads None as an owner.  The module itself only ever writes NULL. */

/* The array a view refers to, borrowed; NULL for an empty view. */
static inline PyObject *qv_view_array(const qv_view *v)
{
    return v->memview != NULL && v->memview != Py_None
               ? ((qv_view_owner *)v->memview)->array
               : NULL;
}

/* *dst becomes a second view of src's array: one more use on the owner.
 * dst must be empty (or released) beforehand; src must stay valid for the
 * duration of the call. */
static inline void qv_view_copy(qv_view *dst, const qv_view *src)
{
    *dst = *src;
    if (src->memview != NULL && src->memview != Py_None)
        (void)_Py_atomic_add_ssize(&((qv_view_owner *)src->memview)->uses, 1);
}

/* One use less; the last use drops the owner, and with it the array unless
 * something else holds it.  Leaves *v empty.  An empty view is left alone. */
static inline void qv_view_release(qv_view *v)
{
    PyObject *owner = v->memview;
    v->memview = NULL;
    v->data = NULL;
    if (owner == NULL || owner == Py_None)
        return;
    if (_Py_atomic_add_ssize(&((qv_view_owner *)owner)->uses, -1) == 1)
        Py_DECREF(owner);
}

/* ---- generation stamps ------------------------------------------------ */

/* Starts a new generation of the stamp array `stamps` (the rules at the
 * record): advances *counter and returns the new stamp, the one to write
 * and compare against until the next call.  At INT32_MAX, or when negative,
 * it first zeroes the whole array and restarts the counter, so the stamp
 * returned is never 0 and, while the array holds only stamps this counter
 * returned, never one an element still holds.  No Python call: it may run
 * detached. */
static inline int32_t qv_next_gen(int32_t *counter, const qv_view *stamps)
{
    if (*counter < 0 || *counter == INT32_MAX) {
        if (stamps->data != NULL)
            memset(stamps->data, 0, (size_t)qv_view_len(stamps) * sizeof(int32_t));
        *counter = 0;
    }
    return ++*counter;
}

/* The same for each of the record's three stamp arrays. */
static inline int32_t qv_next_visit_gen(qv_scratch *rec)
{
    return qv_next_gen(&rec->cur_visit_gen, &rec->visit_gen);
}
static inline int32_t qv_next_mark_gen(qv_scratch *rec)
{
    return qv_next_gen(&rec->cur_mark_gen, &rec->mark_gen);
}
static inline int32_t qv_next_cache_gen(qv_scratch *rec)
{
    return qv_next_gen(&rec->cur_cache_gen, &rec->cache_gen);
}

/* ---- importing the interface ------------------------------------------ */

/* What a consumer keeps after importing: the type, its method table and
 * grown.  The pointers stay valid for the life of the process. */
typedef struct qv_scratch_api {
    PyTypeObject *type;             /* strong reference */
    qv_scratch_methods *methods;
    qv_grown_fn grown;
} qv_scratch_api;

/* Import quorvel.scratch and fill *api.  Checks that the installed
 * package has the interface this header declares (QV_SCRATCH_ABI_VERSION),
 * that the type's instance size is the record declared here, that the
 * method table capsule is there, and that the grown capsule carries the
 * expected signature.  Returns 0, or -1 with an exception set: ImportError,
 * saying what to rebuild, when the consumer does not match the package. */
static inline int qv_scratch_import(qv_scratch_api *api)
{
    PyObject *module = NULL, *type = NULL, *capi = NULL, *cap = NULL;
    PyObject *tdict = NULL, *package = NULL, *marker = NULL;
    const char *name;
    void *ptr;

    api->type = NULL;
    api->methods = NULL;
    api->grown = NULL;
    module = PyImport_ImportModule(QV_MODULE_NAME);
    if (module == NULL)
        goto error;
    type = PyObject_GetAttrString(module, QV_TYPE_NAME);
    if (type == NULL)
        goto error;
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError,
                        QV_MODULE_NAME "." QV_TYPE_NAME " is not a type");
        goto error;
    }
    /* The package answers for its interface, with the same words for every
     * language: the record type when the numbers agree, else ImportError.
     * A package too old to know the marker has no such attribute at all. */
    package = PyImport_ImportModule("quorvel");
    if (package == NULL)
        goto error;
    marker = PyObject_GetAttrString(package, QV_ABI_MARKER);
    if (marker == NULL && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "this extension module was built against ABI "
                        QV_STRINGIFY(QV_SCRATCH_ABI_VERSION) " of " QV_MODULE_NAME
                        ", which the installed quorvel does not have: install "
                        "the quorvel it was built against, or rebuild it "
                        "against the installed one");
    }
    if (marker == NULL)
        goto error;
    if (marker != type) {
        PyErr_SetString(PyExc_ImportError,
                        "quorvel." QV_ABI_MARKER " is not " QV_MODULE_NAME "."
                        QV_TYPE_NAME ": the installed quorvel is broken; "
                        "reinstall it");
        goto error;
    }
    Py_CLEAR(marker);
    Py_CLEAR(package);
    if (((PyTypeObject *)type)->tp_basicsize != (Py_ssize_t)sizeof(qv_scratch)) {
        PyErr_Format(PyExc_ImportError,
                     QV_MODULE_NAME "." QV_TYPE_NAME " has size %zd, this "
                     "consumer was built for size %zu: rebuild it against the "
                     "installed quorvel headers",
                     ((PyTypeObject *)type)->tp_basicsize, sizeof(qv_scratch));
        goto error;
    }
    tdict = PyObject_GetAttrString(type, "__dict__");
    if (tdict == NULL)
        goto error;
    cap = PyMapping_GetItemString(tdict, QV_VTABLE_KEY);
    if (cap == NULL)
        goto error;
    ptr = PyCapsule_GetPointer(cap, NULL);
    if (ptr == NULL)
        goto error;
    api->methods = (qv_scratch_methods *)ptr;
    Py_CLEAR(cap);

    capi = PyObject_GetAttrString(module, QV_CAPI_NAME);
    if (capi == NULL)
        goto error;
    cap = PyMapping_GetItemString(capi, QV_GROWN_KEY);
    if (cap == NULL)
        goto error;
    name = PyCapsule_GetName(cap);
    if (name == NULL && PyErr_Occurred())
        goto error;
    if (name == NULL || strcmp(name, QV_GROWN_SIGNATURE) != 0) {
        PyErr_Format(PyExc_ImportError,
                     QV_MODULE_NAME ".grown has signature '%s', expected '%s'",
                     name ? name : "(none)", QV_GROWN_SIGNATURE);
        goto error;
    }
    ptr = PyCapsule_GetPointer(cap, name);
    if (ptr == NULL)
        goto error;
    /* Object and function pointers share a representation on every platform
     * CPython supports; the round trip through memcpy keeps pedantic C
     * compilers quiet about the conversion. */
    memcpy(&api->grown, &ptr, sizeof(ptr));

    api->type = (PyTypeObject *)type;
    Py_DECREF(cap);
    Py_DECREF(capi);
    Py_DECREF(tdict);
    Py_DECREF(module);
    return 0;

error:
    Py_XDECREF(marker);
    Py_XDECREF(package);
    Py_XDECREF(cap);
    Py_XDECREF(capi);
    Py_XDECREF(tdict);
    Py_XDECREF(type);
    Py_XDECREF(module);
    api->methods = NULL;
    api->grown = NULL;
    return -1;
}

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_SCRATCH_H */

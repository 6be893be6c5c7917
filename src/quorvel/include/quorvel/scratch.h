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

/* ---- importing the interface ------------------------------------------ */

/* What a consumer keeps after importing: the type, its method table and
 * grown.  The pointers stay valid for the life of the process. */
typedef struct qv_scratch_api {
    PyTypeObject *type;             /* strong reference */
    qv_scratch_methods *methods;
    qv_grown_fn grown;
} qv_scratch_api;

/* Import quorvel.scratch and fill *api.  Checks that the type's instance
 * size is the record this header declares, that the method table capsule
 * is there, and that the grown capsule carries the expected signature.
 * Returns 0, or -1 with an exception set. */
static inline int qv_scratch_import(qv_scratch_api *api)
{
    PyObject *module = NULL, *type = NULL, *capi = NULL, *cap = NULL;
    PyObject *tdict = NULL;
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

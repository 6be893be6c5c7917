/* Greedy (best-first) search over a graph, in C, with all of a search's
 * working state in a quorvel.scratch record:
 *   visit_gen / cur_visit_gen   the nodes reached, one generation per query
 *   cand_d / cand_i             the frontier, a min-heap (one entry per node at most)
 *   pool_d / pool_i / pool_n    the ef nearest so far, a max-heap
 * The arrays come checked from __init__.py; this file trusts them.
 */
#define PY_SSIZE_T_CLEAN
#include <quorvel/scratch.h>

#include <math.h>
#include <stdint.h>

static qv_scratch_api api;

/* (distance, id) in one total order, so that ties break the same way in
 * every language and on every thread. */
static int before(double a, int32_t ai, double b, int32_t bi)
{
    return a < b || (a == b && ai < bi);
}

/* Binary heaps over two parallel arrays: the root is the least in the
 * order when max is 0 (the frontier), the greatest when it is 1 (the pool). */
static int above(int max, double a, int32_t ai, double b, int32_t bi)
{
    return max ? before(b, bi, a, ai) : before(a, ai, b, bi);
}

static void heap_push(int max, double *d, int32_t *id, int32_t *n, double dv, int32_t iv)
{
    int32_t k = (*n)++;
    while (k > 0) {
        int32_t parent = (k - 1) / 2;
        if (!above(max, dv, iv, d[parent], id[parent]))
            break;
        d[k] = d[parent];
        id[k] = id[parent];
        k = parent;
    }
    d[k] = dv;
    id[k] = iv;
}

static void heap_pop(int max, double *d, int32_t *id, int32_t *n)
{
    int32_t size = --*n, k = 0;
    double dv = d[size];
    int32_t iv = id[size];
    for (;;) {
        int32_t child = 2 * k + 1;
        if (child >= size)
            break;
        if (child + 1 < size && above(max, d[child + 1], id[child + 1], d[child], id[child]))
            ++child;
        if (!above(max, d[child], id[child], dv, iv))
            break;
        d[k] = d[child];
        id[k] = id[child];
        k = child;
    }
    d[k] = dv;
    id[k] = iv;
}

static double distance(const double *a, const double *b, Py_ssize_t dim)
{
    double s = 0;
    for (Py_ssize_t j = 0; j < dim; ++j)
        s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

typedef struct {
    const double *vectors;
    Py_ssize_t dim;
    const int32_t *indptr, *indices;
} graph;

/* One query: its k nearest found, ascending, into out_i/out_d.  Makes no
 * Python call, so it runs detached. */
static void search_one(qv_scratch *rec, const graph *g, const double *q, int32_t entry,
                       int ef, int k, int32_t *out_i, double *out_d)
{
    int32_t *seen = (int32_t *)rec->visit_gen.data;
    double *cand_d = (double *)rec->cand_d.data, *pool_d = (double *)rec->pool_d.data;
    int32_t *cand_i = (int32_t *)rec->cand_i.data, *pool_i = (int32_t *)rec->pool_i.data;
    /* Bump before use: a new record's counter and stamps are all 0. */
    const int32_t stamp = qv_next_visit_gen(rec);
    int32_t n_cand = 0;

    rec->pool_n = 0;
    double d0 = distance(q, g->vectors + entry * g->dim, g->dim);
    seen[entry] = stamp;
    heap_push(0, cand_d, cand_i, &n_cand, d0, entry);
    heap_push(1, pool_d, pool_i, &rec->pool_n, d0, entry);
    while (n_cand > 0) {
        const double dc = cand_d[0];
        const int32_t c = cand_i[0];
        /* Nothing nearer than the pool's farthest is left to expand. */
        if (rec->pool_n == ef && before(pool_d[0], pool_i[0], dc, c))
            break;
        heap_pop(0, cand_d, cand_i, &n_cand);
        for (int32_t e = g->indptr[c]; e < g->indptr[c + 1]; ++e) {
            const int32_t v = g->indices[e];
            if (seen[v] == stamp)
                continue;
            seen[v] = stamp;
            const double dv = distance(q, g->vectors + v * g->dim, g->dim);
            if (rec->pool_n < ef || before(dv, v, pool_d[0], pool_i[0])) {
                heap_push(0, cand_d, cand_i, &n_cand, dv, v);
                heap_push(1, pool_d, pool_i, &rec->pool_n, dv, v);
                if (rec->pool_n > ef)
                    heap_pop(1, pool_d, pool_i, &rec->pool_n);
            }
        }
    }
    while (rec->pool_n > k)
        heap_pop(1, pool_d, pool_i, &rec->pool_n);
    for (int j = k - 1; j >= 0; --j) {
        if (j >= rec->pool_n) {
            out_i[j] = -1;
            out_d[j] = INFINITY;
            continue;
        }
        out_i[j] = pool_i[0];
        out_d[j] = pool_d[0];
        heap_pop(1, pool_d, pool_i, &rec->pool_n);
    }
}

/* search_batch(rec, vectors, indptr, indices, queries, entry, ef, out_i, out_d) */
static PyObject *search_batch(PyObject *self, PyObject *args)
{
    PyObject *obj, *arrays[6];
    Py_buffer b[6];   /* vectors, indptr, indices, queries: read; out_i, out_d: written */
    int entry, ef, got = 0;
    (void)self;
    if (!PyArg_ParseTuple(args, "O!OOOOiiOO", api.type, &obj, &arrays[0], &arrays[1],
                          &arrays[2], &arrays[3], &entry, &ef, &arrays[4], &arrays[5]))
        return NULL;
    for (; got < 6; ++got)
        if (PyObject_GetBuffer(arrays[got], &b[got],
                               PyBUF_C_CONTIGUOUS | (got >= 4 ? PyBUF_WRITABLE : 0)) < 0)
            break;
    if (got == 6) {
        qv_scratch *rec = (qv_scratch *)obj;
        const graph g = {b[0].buf, b[0].shape[1], b[1].buf, b[2].buf};
        const Py_ssize_t n_queries = b[3].shape[0];
        const int k = (int)b[4].shape[1];
        /* Grow first, attached: the frontier and the stamps need one entry
         * per node, the pool ef + 1 (it takes one more before it drops its
         * farthest).  Test for a pending exception after each call. */
        rec->methods->ensure_n(rec, (int32_t)b[0].shape[0], NULL);
        if (!PyErr_Occurred())
            rec->methods->ensure_ef(rec, ef + 1);
        if (!PyErr_Occurred()) {
            /* Then detach for the whole batch: a thread that stays attached
             * through a long loop holds up every pause that must stop all
             * threads, the garbage collector's included. */
            Py_BEGIN_ALLOW_THREADS
            for (Py_ssize_t j = 0; j < n_queries; ++j)
                search_one(rec, &g, (const double *)b[3].buf + j * g.dim, entry, ef, k,
                           (int32_t *)b[4].buf + j * k, (double *)b[5].buf + j * k);
            Py_END_ALLOW_THREADS
        }
    }
    while (got > 0)
        PyBuffer_Release(&b[--got]);
    if (PyErr_Occurred())
        return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"search_batch", search_batch, METH_VARARGS, "Greedy search of each query (see __init__.py)."},
    {NULL, NULL, 0, NULL},
};

static int exec_module(PyObject *module)
{
    (void)module;
    /* Checks that this module was built against the installed quorvel. */
    return qv_scratch_import(&api);
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void *)exec_module},
    /* This module runs without the GIL too; without this slot importing it
     * turns the GIL back on for the whole process. */
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_search", "Greedy search over a graph, in C.", 0, methods, slots,
    NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__search(void) { return PyModuleDef_Init(&module_def); }

# cython: language_level=3, boundscheck=False, wraparound=False
# cython: freethreading_compatible=True
#
# Greedy (best-first) search over a graph, in Cython, with all of a search's
# working state in a quorvel.scratch record:
#   visit_gen / cur_visit_gen   the nodes reached, one generation per query
#   cand_d / cand_i             the frontier, a min-heap (one entry per node at most)
#   pool_d / pool_i / pool_n    the ef nearest so far, a max-heap
# The arrays come checked from __init__.py; this file trusts them.
#
# freethreading_compatible=True declares that this module runs without the
# GIL too; without it importing the module turns the GIL back on for the
# whole process.

from libc.math cimport INFINITY
from libc.stdint cimport int32_t

from quorvel.scratch cimport _Scratch, f64, i32, next_visit_gen


# (distance, id) in one total order, so that ties break the same way in
# every language and on every thread.
cdef inline bint before(double a, int32_t ai, double b, int32_t bi) noexcept nogil:
    return a < b or (a == b and ai < bi)


# Binary heaps over two parallel arrays: the root is the least in the order
# when max is 0 (the frontier), the greatest when it is 1 (the pool).
cdef inline bint above(bint max, double a, int32_t ai, double b, int32_t bi) noexcept nogil:
    return before(b, bi, a, ai) if max else before(a, ai, b, bi)


cdef void heap_push(bint max, double *d, int32_t *id, int32_t *n, double dv, int32_t iv) noexcept nogil:
    cdef int32_t k = n[0]
    cdef int32_t parent
    n[0] += 1
    while k > 0:
        parent = (k - 1) // 2
        if not above(max, dv, iv, d[parent], id[parent]):
            break
        d[k] = d[parent]
        id[k] = id[parent]
        k = parent
    d[k] = dv
    id[k] = iv


cdef void heap_pop(bint max, double *d, int32_t *id, int32_t *n) noexcept nogil:
    n[0] -= 1
    cdef int32_t size = n[0], k = 0, child
    cdef double dv = d[size]
    cdef int32_t iv = id[size]
    while True:
        child = 2 * k + 1
        if child >= size:
            break
        if child + 1 < size and above(max, d[child + 1], id[child + 1], d[child], id[child]):
            child += 1
        if not above(max, d[child], id[child], dv, iv):
            break
        d[k] = d[child]
        id[k] = id[child]
        k = child
    d[k] = dv
    id[k] = iv


cdef inline double distance(const double *q, const double *x, Py_ssize_t dim) noexcept nogil:
    cdef double s = 0
    cdef Py_ssize_t j
    for j in range(dim):
        s += (q[j] - x[j]) * (q[j] - x[j])
    return s


# One query: its k nearest found, ascending, into out_i/out_d.  Makes no
# Python call, so it runs detached.
cdef void search_one(_Scratch rec, const double[:, ::1] vectors, const int32_t[::1] indptr,
                     const int32_t[::1] indices, const double *q, int32_t entry, int ef, int k,
                     int32_t *out_i, double *out_d) noexcept nogil:
    cdef int32_t *seen = i32(&rec.visit_gen)
    cdef double *cand_d = f64(&rec.cand_d)
    cdef int32_t *cand_i = i32(&rec.cand_i)
    cdef double *pool_d = f64(&rec.pool_d)
    cdef int32_t *pool_i = i32(&rec.pool_i)
    cdef Py_ssize_t dim = vectors.shape[1]
    cdef int32_t n_cand = 0, c, v, e
    cdef double dc, dv
    cdef int j
    # Bump before use: a new record's counter and stamps are all 0.
    cdef int32_t stamp = next_visit_gen(rec)

    rec.pool_n = 0
    dv = distance(q, &vectors[entry, 0], dim)
    seen[entry] = stamp
    heap_push(0, cand_d, cand_i, &n_cand, dv, entry)
    heap_push(1, pool_d, pool_i, &rec.pool_n, dv, entry)
    while n_cand > 0:
        dc = cand_d[0]
        c = cand_i[0]
        # Nothing nearer than the pool's farthest is left to expand.
        if rec.pool_n == ef and before(pool_d[0], pool_i[0], dc, c):
            break
        heap_pop(0, cand_d, cand_i, &n_cand)
        for e in range(indptr[c], indptr[c + 1]):
            v = indices[e]
            if seen[v] == stamp:
                continue
            seen[v] = stamp
            dv = distance(q, &vectors[v, 0], dim)
            if rec.pool_n < ef or before(dv, v, pool_d[0], pool_i[0]):
                heap_push(0, cand_d, cand_i, &n_cand, dv, v)
                heap_push(1, pool_d, pool_i, &rec.pool_n, dv, v)
                if rec.pool_n > ef:
                    heap_pop(1, pool_d, pool_i, &rec.pool_n)
    while rec.pool_n > k:
        heap_pop(1, pool_d, pool_i, &rec.pool_n)
    for j in range(k - 1, -1, -1):
        if j >= rec.pool_n:
            out_i[j] = -1
            out_d[j] = INFINITY
            continue
        out_i[j] = pool_i[0]
        out_d[j] = pool_d[0]
        heap_pop(1, pool_d, pool_i, &rec.pool_n)


def search_batch(_Scratch rec not None, const double[:, ::1] vectors, const int32_t[::1] indptr,
                 const int32_t[::1] indices, const double[:, ::1] queries, int32_t entry,
                 int ef, int32_t[:, ::1] out_i, double[:, ::1] out_d):
    """Greedy search of each query (see __init__.py)."""
    cdef Py_ssize_t j
    cdef int k = out_i.shape[1]
    # Grow first, attached (a failed growth raises here): the frontier and
    # the stamps need one entry per node, the pool ef + 1 (it takes one more
    # before it drops its farthest).
    rec.ensure_n(<int32_t>vectors.shape[0])
    rec.ensure_ef(ef + 1)
    # Then detach for the whole batch: a thread that stays attached through
    # a long loop holds up every pause that must stop all threads, the
    # garbage collector's included.
    with nogil:
        for j in range(queries.shape[0]):
            search_one(rec, vectors, indptr, indices, &queries[j, 0], entry, ef, k,
                       &out_i[j, 0], &out_d[j, 0])

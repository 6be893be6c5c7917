# cython: language_level=3, boundscheck=False, wraparound=False, initializedcheck=False
# cython: freethreading_compatible=True
#
# The benchmarks' peer: the record a user would write in Cython instead of
# using _Scratch.  A plain cdef class holding the same 21 arrays as typed
# memoryviews, assigned from np.empty / np.zeros with the same lengths,
# element types and fills, in the same order; its growth methods double the
# same groups the same way and carry prefixes over with slice copies.  It is
# built by build.py at benchmark time with the flags of the compiled
# consumer, and timed by the same drivers.

from libc.stdint cimport int32_t, int64_t, uint8_t
from libc.string cimport memset
from posix.time cimport CLOCK_MONOTONIC, clock_gettime, timespec

import numpy as np

cdef enum:
    MAXLVL = 64


cdef inline int64_t now_ns() noexcept nogil:
    cdef timespec ts
    clock_gettime(CLOCK_MONOTONIC, &ts)
    return <int64_t>ts.tv_sec * 1000000000 + ts.tv_nsec


cdef int32_t next_cap(int32_t cap, int32_t need) noexcept nogil:
    # Doubling from the current length until the request fits.
    cdef int32_t c = cap if cap > 0 else (1 if need > 0 else cap)
    while c < need:
        if c > 0x3FFFFFFF:
            return 0x7FFFFFFF
        c *= 2
    return c


cdef class CyRecord:
    cdef double[::1] cache_dist
    cdef int32_t[::1] cache_gen
    cdef int32_t[::1] visit_gen
    cdef int32_t[::1] mark_gen
    cdef int32_t[::1] mark_slot
    cdef uint8_t[::1] dominated
    cdef double[::1] best_in
    cdef int32_t[::1] disc_i
    cdef double[::1] disc_d
    cdef double[::1] cand_d
    cdef int32_t[::1] cand_i
    cdef double[::1] pool_d
    cdef int32_t[::1] pool_i
    cdef double[::1] sel_d
    cdef int32_t[::1] sel_i
    cdef int32_t[::1] lvl_cnt
    cdef int32_t[::1] lvl_i
    cdef double[::1] lvl_d
    cdef int32_t[::1] harvest_i
    cdef int32_t[::1] harvest_j
    cdef double[::1] harvest_d
    cdef Py_ssize_t harvest_n
    cdef int lvl_stride

    def __init__(self, int node_cap, int ef_cap):
        self.cache_dist = np.empty(node_cap, dtype=np.float64)
        self.cache_gen = np.zeros(node_cap, dtype=np.int32)
        self.visit_gen = np.zeros(node_cap, dtype=np.int32)
        self.mark_gen = np.zeros(node_cap, dtype=np.int32)
        self.mark_slot = np.zeros(node_cap, dtype=np.int32)
        self.dominated = np.zeros(0, dtype=np.uint8)
        self.best_in = np.zeros(node_cap, dtype=np.float64)
        self.disc_i = np.empty(ef_cap, dtype=np.int32)
        self.disc_d = np.empty(ef_cap, dtype=np.float64)
        self.cand_d = np.empty(node_cap, dtype=np.float64)
        self.cand_i = np.empty(node_cap, dtype=np.int32)
        self.pool_d = np.empty(ef_cap, dtype=np.float64)
        self.pool_i = np.empty(ef_cap, dtype=np.int32)
        self.sel_d = np.empty(ef_cap, dtype=np.float64)
        self.sel_i = np.empty(ef_cap, dtype=np.int32)
        self.lvl_cnt = np.empty(0, dtype=np.int32)
        self.lvl_i = np.empty(0, dtype=np.int32)
        self.lvl_d = np.empty(0, dtype=np.float64)
        self.harvest_i = np.empty(0, dtype=np.int32)
        self.harvest_j = np.empty(0, dtype=np.int32)
        self.harvest_d = np.empty(0, dtype=np.float64)
        self.harvest_n = 0
        self.lvl_stride = 0

    # ---- growth: the same groups, lengths and fills as _Scratch's ----------

    cdef int ensure_n(self, int32_t n) except -1:
        cdef int32_t cap = <int32_t>self.visit_gen.shape[0]
        cdef int32_t cand = <int32_t>self.cand_d.shape[0]
        cdef int32_t ccap = <int32_t>self.cache_gen.shape[0]
        cdef int32_t newcap
        cdef double[::1] d0, d1
        cdef int32_t[::1] i0, i1, i2
        if cand < n:
            newcap = next_cap(cand, n)
            d0 = np.empty(newcap, dtype=np.float64)
            i0 = np.empty(newcap, dtype=np.int32)
            self.cand_d = d0
            self.cand_i = i0
        if ccap < n:
            newcap = next_cap(ccap, n)
            d0 = np.empty(newcap, dtype=np.float64)
            d0[:ccap] = self.cache_dist[:ccap]
            i0 = np.zeros(newcap, dtype=np.int32)
            i0[:ccap] = self.cache_gen[:ccap]
            self.cache_dist = d0
            self.cache_gen = i0
        if cap < n:
            newcap = next_cap(cap, n)
            i0 = np.zeros(newcap, dtype=np.int32)
            i0[:cap] = self.visit_gen[:cap]
            i1 = np.zeros(newcap, dtype=np.int32)
            i1[:cap] = self.mark_gen[:cap]
            i2 = np.zeros(newcap, dtype=np.int32)
            i2[:cap] = self.mark_slot[:cap]
            d1 = np.zeros(newcap, dtype=np.float64)
            d1[:cap] = self.best_in[:cap]
            self.visit_gen = i0
            self.mark_gen = i1
            self.mark_slot = i2
            self.best_in = d1
        return 0

    cdef int ensure_ef(self, int ef) except -1:
        if ef > self.pool_d.shape[0]:
            self.pool_d = np.empty(ef, dtype=np.float64)
            self.pool_i = np.empty(ef, dtype=np.int32)
            self.sel_d = np.empty(ef, dtype=np.float64)
            self.sel_i = np.empty(ef, dtype=np.int32)
            self.disc_i = np.empty(ef, dtype=np.int32)
            self.disc_d = np.empty(ef, dtype=np.float64)
        return 0

    cdef int ensure_lvl(self, int stride) except -1:
        cdef Py_ssize_t entries
        if stride > self.lvl_stride:
            entries = <Py_ssize_t>stride * MAXLVL
            self.lvl_cnt = np.empty(MAXLVL, dtype=np.int32)
            self.lvl_i = np.empty(entries, dtype=np.int32)
            self.lvl_d = np.empty(entries, dtype=np.float64)
            self.lvl_stride = stride
        return 0

    cdef int ensure_harvest(self, Py_ssize_t cap) except -1:
        cdef Py_ssize_t keep = self.harvest_n
        cdef int32_t[::1] i0, i1
        cdef double[::1] d0
        if cap > self.harvest_i.shape[0]:
            i0 = np.empty(cap, dtype=np.int32)
            i0[:keep] = self.harvest_i[:keep]
            i1 = np.empty(cap, dtype=np.int32)
            i1[:keep] = self.harvest_j[:keep]
            d0 = np.empty(cap, dtype=np.float64)
            d0[:keep] = self.harvest_d[:keep]
            self.harvest_i = i0
            self.harvest_j = i1
            self.harvest_d = d0
        return 0

    cdef int ensure_dominated(self, int n) except -1:
        if n > self.dominated.shape[0]:
            self.dominated = np.zeros(n, dtype=np.uint8)
        return 0

    cdef int grow_every_family(self) except -1:
        # What the compiled consumer's grow_every_family asks of _Scratch.
        self.ensure_n(1000)
        self.ensure_ef(100)
        self.ensure_lvl(16)
        self.ensure_harvest(300)
        self.ensure_dominated(50)
        return 0

    # ---- what the drivers call ------------------------------------------------

    def touch(self):
        """Write every element of the node-indexed arrays, as touch() does
        for _Scratch."""
        cdef double[::1] d
        cdef int32_t[::1] i
        for d in (self.cand_d, self.cache_dist, self.best_in):
            if d.shape[0]:
                memset(&d[0], 1, d.shape[0] * sizeof(double))
        for i in (self.cand_i, self.cache_gen, self.visit_gen, self.mark_gen, self.mark_slot):
            if i.shape[0]:
                memset(&i[0], 1, i.shape[0] * sizeof(int32_t))

    def grow_once(self, int n):
        """Elapsed ns of one ensure_n(n)."""
        cdef int64_t t0 = now_ns()
        self.ensure_n(n)
        return now_ns() - t0

    def grow_every(self):
        """One growth of every family."""
        self.grow_every_family()

    def lengths(self):
        """{field: (length, element size in bytes)}, as the compiled
        consumer's lengths() gives them for _Scratch."""
        return {
            "cache_dist": (self.cache_dist.shape[0], self.cache_dist.strides[0]),
            "cache_gen": (self.cache_gen.shape[0], self.cache_gen.strides[0]),
            "visit_gen": (self.visit_gen.shape[0], self.visit_gen.strides[0]),
            "mark_gen": (self.mark_gen.shape[0], self.mark_gen.strides[0]),
            "mark_slot": (self.mark_slot.shape[0], self.mark_slot.strides[0]),
            "dominated": (self.dominated.shape[0], self.dominated.strides[0]),
            "best_in": (self.best_in.shape[0], self.best_in.strides[0]),
            "disc_i": (self.disc_i.shape[0], self.disc_i.strides[0]),
            "disc_d": (self.disc_d.shape[0], self.disc_d.strides[0]),
            "cand_d": (self.cand_d.shape[0], self.cand_d.strides[0]),
            "cand_i": (self.cand_i.shape[0], self.cand_i.strides[0]),
            "pool_d": (self.pool_d.shape[0], self.pool_d.strides[0]),
            "pool_i": (self.pool_i.shape[0], self.pool_i.strides[0]),
            "sel_d": (self.sel_d.shape[0], self.sel_d.strides[0]),
            "sel_i": (self.sel_i.shape[0], self.sel_i.strides[0]),
            "lvl_cnt": (self.lvl_cnt.shape[0], self.lvl_cnt.strides[0]),
            "lvl_i": (self.lvl_i.shape[0], self.lvl_i.strides[0]),
            "lvl_d": (self.lvl_d.shape[0], self.lvl_d.strides[0]),
            "harvest_i": (self.harvest_i.shape[0], self.harvest_i.strides[0]),
            "harvest_j": (self.harvest_j.shape[0], self.harvest_j.strides[0]),
            "harvest_d": (self.harvest_d.shape[0], self.harvest_d.strides[0]),
        }

def work(long long count):
    """Elapsed ns of `count` times: build a CyRecord(512, 64) and take every
    family through one growth (the compiled consumer's work_ours, for the
    peer)."""
    cdef long long k
    cdef CyRecord rec
    cdef int64_t t0 = now_ns()
    for k in range(count):
        rec = CyRecord(512, 64)
        rec.grow_every_family()
    rec = None
    return now_ns() - t0

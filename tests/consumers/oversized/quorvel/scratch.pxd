# A stale declaration of quorvel.scratch: the real record and then one field
# that the installed module does not have.  A consumer built against it
# would read and write past the end of every record, so Cython's import of
# _Scratch must refuse it on the size check.

from libc.stdint cimport int32_t, int64_t

cdef extern from "quorvel/scratch.h":
    ctypedef struct qv_view:
        char *data
        Py_ssize_t shape[8]


cdef class _Scratch:
    cdef qv_view cache_dist
    cdef qv_view cache_gen
    cdef int32_t cur_cache_gen
    cdef int64_t cache_hits
    cdef int64_t cache_misses
    cdef qv_view visit_gen
    cdef int32_t cur_visit_gen
    cdef qv_view cand_d
    cdef qv_view cand_i
    cdef qv_view pool_d
    cdef qv_view pool_i
    cdef int32_t pool_n
    cdef qv_view sel_d
    cdef qv_view sel_i
    cdef qv_view best_in
    cdef qv_view disc_i
    cdef qv_view disc_d
    cdef qv_view mark_gen
    cdef qv_view mark_slot
    cdef int32_t cur_mark_gen
    cdef qv_view dominated
    cdef int32_t recording
    cdef qv_view lvl_i
    cdef qv_view lvl_d
    cdef qv_view lvl_cnt
    cdef int32_t lvl_stride
    cdef qv_view harvest_i
    cdef qv_view harvest_j
    cdef qv_view harvest_d
    cdef Py_ssize_t harvest_n
    cdef int64_t past_the_end   # the one field too many

    cdef void ensure_harvest(self, Py_ssize_t cap)
    cdef void ensure_n(self, int32_t n, bint with_cache=*)
    cdef void ensure_dominated(self, int n)
    cdef void ensure_ef(self, int ef)
    cdef void ensure_lvl(self, int stride)

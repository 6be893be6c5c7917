# Cython declaration of quorvel.scratch, for `cimport quorvel.scratch` or
# `from quorvel.scratch cimport _Scratch, grown`.
#
# The module is not written in Cython, but it publishes what a cimport
# expects: Cython's module initialisation imports `_Scratch` and compares
# the type's instance size with the record declared here, takes the method
# table from `_Scratch.__pyx_vtable__`, and takes `grown` from
# `__pyx_capi__` only when the capsule's name is the signature that Cython
# derives from the declaration below.  So the field list, the method order
# and the argument types here are the binary interface; they mirror
# quorvel/scratch.h, which a consumer must be able to include (compile with
# the include directory from quorvel.get_include()).  This file lies in
# that directory too (quorvel/scratch.pxd), so `cython -I <it>` finds it
# whichever interpreter runs cython.
#
# The array fields are the header's C struct qv_view, not Cython typed
# memoryviews: a memoryview field would make Cython treat the view's owner
# object as one of its own memoryview objects, which it is not.  Read them
# with the inline helpers at the end: `f64(&rec.cache_dist)[k]`,
# `view_len(&rec.cache_dist)`.
#
# The growth methods return nothing and report failure with a pending
# exception; Cython checks for one after every call (the implicit
# `except *` of a void cdef method), so a failure propagates as usual.  They
# must be called with the thread attached (never inside `with nogil`).
#
# Free-threaded CPython: compile the consumer with the directive
# `# cython: freethreading_compatible=True` (or `-X
# freethreading_compatible=True`), or importing it turns the GIL back on
# for the whole process.  Run long loops that make no Python call inside
# `with nogil:` (quorvel/scratch.h says why): grow first, take the
# pointers, then detach.
#
# Stamps: bump before use (next_visit_gen(rec) and the others below); 0 is
# never a live stamp.  quorvel/scratch.h gives the rules and what each
# field is for.

from cpython.object cimport PyObject
from libc.stdint cimport int32_t, int64_t, uint8_t

cdef extern from "quorvel/scratch.h":
    enum:
        MAXLVL

    # One array field: element k lives at data + k * strides[0] and there
    # are shape[0] elements.  memview is the owner object that keeps the
    # array alive; a raw pointer, so Cython counts no references on it.
    ctypedef struct qv_view:
        PyObject *memview
        char *data
        Py_ssize_t shape[8]
        Py_ssize_t strides[8]
        Py_ssize_t suboffsets[8]

    # The optional-argument records, as the module reads them.  Cython
    # builds its own records of the same shape for `with_cache=` and
    # `zero=`; these are for code that calls the C entry points by hand.
    ctypedef struct qv_ensure_n_opts:
        int n_supplied
        int with_cache

    ctypedef struct qv_grown_opts:
        int n_supplied
        int zero

    # The NumPy array behind a view, borrowed (NULL for an empty view):
    # `<object>qv_view_array(&rec.cache_dist)` is a new reference to it.
    PyObject *qv_view_array(const qv_view *v) noexcept nogil

    # Another use of src's array in dst (dst must be empty), and one use
    # less; the last use drops the owner.  Both need the thread attached.
    void qv_view_copy(qv_view *dst, const qv_view *src) noexcept
    void qv_view_release(qv_view *v) noexcept

    # A new generation of one stamp array: the stamp to write and compare
    # against, never 0 (the whole array is zeroed when the counter is at
    # the top of its range).
    int32_t qv_next_gen(int32_t *counter, const qv_view *stamps) noexcept nogil


# The interface this declaration describes (QV_SCRATCH_ABI_VERSION of
# quorvel/scratch.h, and quorvel.SCRATCH_ABI_VERSION).  Cython imports every
# class a cimported .pxd declares, so every consumer's import asks the
# package for this name: while the numbers agree it is _Scratch, and the
# size of the record declared below must then be exactly the module's;
# otherwise the import fails with an ImportError that says to rebuild the
# consumer.  Declared before _Scratch, so that it is asked first.  The
# typedef names the struct that Cython makes of the declaration of _Scratch
# (two classes may not share one struct name).
cdef extern from *:
    """
    typedef struct __pyx_obj_7quorvel_7scratch__Scratch qv_cython_scratch;
    """
    ctypedef class quorvel._scratch_abi_1 [object qv_cython_scratch, check_size error]:
        pass


cdef class _Scratch:
    # Thirty fields in layout order.  Who writes what: the arrays are
    # replaced only by construction and the growth methods (their elements
    # are the caller's); the scalars other than lvl_stride belong to the
    # caller; lvl_stride is written only by ensure_lvl.
    cdef qv_view cache_dist        # float64, node-indexed: distance cache
    cdef qv_view cache_gen         # int32, stamps of cache_dist
    cdef int32_t cur_cache_gen
    cdef int64_t cache_hits
    cdef int64_t cache_misses
    cdef qv_view visit_gen         # int32, node-indexed: visit and mark
    cdef int32_t cur_visit_gen
    cdef qv_view cand_d            # float64, node-indexed: candidates
    cdef qv_view cand_i            # int32, node-indexed: candidates
    cdef qv_view pool_d            # float64, search buffer
    cdef qv_view pool_i            # int32, search buffer
    cdef int32_t pool_n
    cdef qv_view sel_d             # float64, search buffer
    cdef qv_view sel_i             # int32, search buffer
    cdef qv_view best_in           # float64, node-indexed: visit and mark
    cdef qv_view disc_i            # int32, search buffer
    cdef qv_view disc_d            # float64, search buffer
    cdef qv_view mark_gen          # int32, node-indexed: visit and mark
    cdef qv_view mark_slot         # int32, node-indexed: visit and mark
    cdef int32_t cur_mark_gen
    cdef qv_view dominated         # uint8, dominance flags
    cdef int32_t recording
    cdef qv_view lvl_i             # int32, MAXLVL rows of lvl_stride
    cdef qv_view lvl_d             # float64, laid out as lvl_i
    cdef qv_view lvl_cnt           # int32, MAXLVL counters
    cdef int32_t lvl_stride
    cdef qv_view harvest_i         # int32, harvest buffers
    cdef qv_view harvest_j         # int32, harvest buffers
    cdef qv_view harvest_d         # float64, harvest buffers
    cdef Py_ssize_t harvest_n      # entries of the harvest buffers in use

    # The method table, in slot order (the order of declaration is the ABI,
    # not alphabetical).  See quorvel/scratch.h for each sizing rule.
    cdef void ensure_harvest(self, Py_ssize_t cap)
    cdef void ensure_n(self, int32_t n, bint with_cache=*)
    cdef void ensure_dominated(self, int n)
    cdef void ensure_ef(self, int ef)
    cdef void ensure_lvl(self, int stride)


# A new array np.zeros or np.empty(shape, dtype=dtype) whose first keep
# elements are copied from old.
cdef object grown(object old, Py_ssize_t keep, object shape, object dtype,
                  bint zero=*)


# ---- generation stamps ----------------------------------------------------
#
# Start each search (merge, query's cache) with one of these and compare the
# stamps against the value it returns.

cdef inline int32_t next_visit_gen(_Scratch rec) noexcept nogil:
    return qv_next_gen(&rec.cur_visit_gen, &rec.visit_gen)

cdef inline int32_t next_mark_gen(_Scratch rec) noexcept nogil:
    return qv_next_gen(&rec.cur_mark_gen, &rec.mark_gen)

cdef inline int32_t next_cache_gen(_Scratch rec) noexcept nogil:
    return qv_next_gen(&rec.cur_cache_gen, &rec.cache_gen)


# ---- element access -----------------------------------------------------
#
# A field's elements stay where these point until the next growth call that
# replaces the field; take the pointer again after growing.  Use the helper
# of the field's element type: f64 for fields ending in _d, cache_dist and
# best_in; i32 for fields ending in _i, _j or _gen, mark_slot and lvl_cnt;
# u8 for dominated.

cdef inline Py_ssize_t view_len(const qv_view *v) noexcept nogil:
    return v.shape[0]

cdef inline double *f64(const qv_view *v) noexcept nogil:
    return <double *>v.data

cdef inline int32_t *i32(const qv_view *v) noexcept nogil:
    return <int32_t *>v.data

cdef inline uint8_t *u8(const qv_view *v) noexcept nogil:
    return <uint8_t *>v.data

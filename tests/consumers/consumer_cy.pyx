# cython: language_level=3, freethreading_compatible=True
#
# A consumer of quorvel.scratch written in Cython, compiled by the test
# session against the installed package's declaration (quorvel/scratch.pxd)
# and header.  Cython's own module initialisation imports _Scratch (checking
# its size), takes the method table from __pyx_vtable__ and takes grown from
# __pyx_capi__ by its signature; the functions below then do what the C and
# C++ consumers do.

from cpython.object cimport PyObject
from libc.stdint cimport int32_t, int64_t, uint8_t

from quorvel.scratch cimport (
    _Scratch, f64, grown, i32, next_cache_gen, next_mark_gen, next_visit_gen, qv_view,
    qv_view_array, u8, view_len,
)

import numpy as np

cdef enum element:
    F64
    I32
    U8


cdef list array_fields(_Scratch rec):
    # (name, address of the view, element type, position in the record)
    return [
        ("cache_dist", <size_t>&rec.cache_dist, F64, 1),
        ("cache_gen", <size_t>&rec.cache_gen, I32, 2),
        ("visit_gen", <size_t>&rec.visit_gen, I32, 6),
        ("cand_d", <size_t>&rec.cand_d, F64, 8),
        ("cand_i", <size_t>&rec.cand_i, I32, 9),
        ("pool_d", <size_t>&rec.pool_d, F64, 10),
        ("pool_i", <size_t>&rec.pool_i, I32, 11),
        ("sel_d", <size_t>&rec.sel_d, F64, 13),
        ("sel_i", <size_t>&rec.sel_i, I32, 14),
        ("best_in", <size_t>&rec.best_in, F64, 15),
        ("disc_i", <size_t>&rec.disc_i, I32, 16),
        ("disc_d", <size_t>&rec.disc_d, F64, 17),
        ("mark_gen", <size_t>&rec.mark_gen, I32, 18),
        ("mark_slot", <size_t>&rec.mark_slot, I32, 19),
        ("dominated", <size_t>&rec.dominated, U8, 21),
        ("lvl_i", <size_t>&rec.lvl_i, I32, 23),
        ("lvl_d", <size_t>&rec.lvl_d, F64, 24),
        ("lvl_cnt", <size_t>&rec.lvl_cnt, I32, 25),
        ("harvest_i", <size_t>&rec.harvest_i, I32, 27),
        ("harvest_j", <size_t>&rec.harvest_j, I32, 28),
        ("harvest_d", <size_t>&rec.harvest_d, F64, 29),
    ]


cdef dict scalar_addresses(_Scratch rec):
    return {
        "cur_cache_gen": <size_t>&rec.cur_cache_gen,
        "cache_hits": <size_t>&rec.cache_hits,
        "cache_misses": <size_t>&rec.cache_misses,
        "cur_visit_gen": <size_t>&rec.cur_visit_gen,
        "pool_n": <size_t>&rec.pool_n,
        "cur_mark_gen": <size_t>&rec.cur_mark_gen,
        "recording": <size_t>&rec.recording,
        "lvl_stride": <size_t>&rec.lvl_stride,
        "harvest_n": <size_t>&rec.harvest_n,
    }


cdef void fill(qv_view *v, element kind, int position, Py_ssize_t start,
               Py_ssize_t stop) noexcept:
    # The value the tests expect at element k of the field at `position`.
    cdef Py_ssize_t k
    for k in range(start, stop):
        if kind == F64:
            f64(v)[k] = position * 1000 + k + 0.25
        elif kind == I32:
            i32(v)[k] = <int32_t>(position * 1000 + k)
        else:
            u8(v)[k] = <uint8_t>((position * 7 + k) & 0xFF)


cdef list elements(qv_view *v, element kind):
    cdef Py_ssize_t k, n = view_len(v)
    if kind == F64:
        return [f64(v)[k] for k in range(n)]
    if kind == I32:
        return [i32(v)[k] for k in range(n)]
    return [u8(v)[k] for k in range(n)]


cdef dict lengths(_Scratch rec):
    return {name: view_len(<qv_view *><size_t>at)
            for name, at, kind, position in array_fields(rec)}


def layout():
    # Offsets as Cython lays the record out: the address of each field of a
    # live record, less the record's own address.
    cdef _Scratch rec = _Scratch(0, 0)
    cdef size_t base = <size_t><PyObject *>rec
    out = {"sizeof": sizeof(_Scratch)}
    for name, at, kind, position in array_fields(rec):
        out[name] = at - base
    for name, at in scalar_addresses(rec).items():
        out[name] = at - base
    return out


def scenario(int node_cap, int ef_cap, int n, int n_nocache, int ef,
             int stride, Py_ssize_t keep, Py_ssize_t cap, int dom):
    cdef _Scratch rec = _Scratch(node_cap, ef_cap)
    report = {"initial": lengths(rec)}

    for name, at, kind, position in array_fields(rec):
        fill(<qv_view *><size_t>at, kind, position, 0,
             view_len(<qv_view *><size_t>at))
    rec.cur_cache_gen = -(3 * 1000 + 7)
    rec.cache_hits = (<int64_t>4 << 33) + 7
    rec.cache_misses = (<int64_t>5 << 33) + 7
    rec.cur_visit_gen = -(7 * 1000 + 7)
    rec.pool_n = -(12 * 1000 + 7)
    rec.cur_mark_gen = -(20 * 1000 + 7)
    rec.recording = -(22 * 1000 + 7)

    # Each call raises here if the method left an exception pending.
    rec.ensure_n(n)
    rec.ensure_n(n_nocache, with_cache=False)
    rec.ensure_ef(ef)
    rec.ensure_lvl(stride)
    rec.ensure_harvest(keep)
    fill(&rec.harvest_i, I32, 27, 0, keep)
    fill(&rec.harvest_j, I32, 28, 0, keep)
    fill(&rec.harvest_d, F64, 29, 0, keep)
    rec.harvest_n = keep
    rec.ensure_harvest(cap)
    rec.ensure_dominated(dom)

    report["final"] = lengths(rec)
    report["contents"] = {name: elements(<qv_view *><size_t>at, kind)
                          for name, at, kind, position in array_fields(rec)}
    report["scalars"] = {
        "cur_cache_gen": rec.cur_cache_gen,
        "cache_hits": rec.cache_hits,
        "cache_misses": rec.cache_misses,
        "cur_visit_gen": rec.cur_visit_gen,
        "pool_n": rec.pool_n,
        "cur_mark_gen": rec.cur_mark_gen,
        "recording": rec.recording,
        "lvl_stride": rec.lvl_stride,
        "harvest_n": rec.harvest_n,
    }
    report["grown_zero"] = grown(<object>qv_view_array(&rec.visit_gen), node_cap,
                                 2 * view_len(&rec.visit_gen) + 1, np.int32,
                                 zero=True)
    report["grown_plain"] = grown(<object>qv_view_array(&rec.cache_dist), node_cap,
                                  view_len(&rec.cache_dist) + 3, np.float64)
    report["record"] = rec
    return report


def grow_ef(_Scratch rec not None, int ef):
    rec.ensure_ef(ef)
    return view_len(&rec.pool_d)


def regrow(old, Py_ssize_t keep, shape, dtype):
    return grown(old, keep, shape, dtype, zero=True)


def next_gen(_Scratch rec not None, str which):
    if which == "visit":
        return next_visit_gen(rec)
    if which == "mark":
        return next_mark_gen(rec)
    if which == "cache":
        return next_cache_gen(rec)
    raise ValueError(f"no stamps named {which}")

"""The five growth methods, called through the record's method table
(probe.ensure_*) the way index code calls them, and checked through the
layout."""

import traceback

import numpy as np
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
from record_model import (GROUPS, INT32_MAX, MAXLVL, NODE_FIELDS as NODE, check_invariants,
                          check_next_cap)

CAND, CACHE, VISIT, SEARCH, LEVEL, HARVEST = (
    GROUPS[g] for g in ("cand", "cache", "visit", "search", "lvl", "harvest"))

# What a stand-in np.empty fills its arrays with, so that a test can tell
# elements carried over or zero-filled from elements left as allocated.
POISON = {np.dtype(np.float64): -1234.5, np.dtype(np.int32): -4242, np.dtype(np.uint8): 0xAB}


def poisoned(routine, shape, dtype):
    if routine == "zeros":
        return np.zeros(shape, dtype=dtype)
    return np.full(shape, POISON[np.dtype(dtype)], dtype=dtype)


def grow(probe, rec, method, *args):
    getattr(probe, method)(rec, *args)


def lengths(fields, rec, names):
    return {name: fields.length(rec, name) for name in names}


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# ---- every method ---------------------------------------------------------

def _harvest_8(probe, rec):
    probe.ensure_harvest(rec, 8)


def _dominated_10(probe, rec):
    probe.ensure_dominated(rec, 10)


def _lvl_4(probe, rec):
    probe.ensure_lvl(rec, 4)


NO_GROWTH = [
    # method, preparation of a _Scratch(8, 3), requests that must not grow
    ("ensure_n", None, [(8,), (7,), (0,), (-1,), (-(2**31),), (8, None), (8, (0, 1)), (8, (1, 0))]),
    ("ensure_ef", None, [(3,), (2,), (0,), (-1,), (-(2**31),)]),
    ("ensure_dominated", None, [(0,), (-1,), (-(2**31),)]),
    ("ensure_dominated", _dominated_10, [(10,), (9,), (0,), (-1,)]),
    ("ensure_lvl", None, [(0,), (-1,), (-(2**31),)]),
    ("ensure_lvl", _lvl_4, [(4,), (3,), (0,), (-1,)]),
    ("ensure_harvest", None, [(0,), (-1,), (-(2**63),)]),
    ("ensure_harvest", _harvest_8, [(8,), (7,), (0,), (-1,)]),
]


@pytest.mark.parametrize("method, prepare, requests", NO_GROWTH,
                         ids=[f"{m}-{p.__name__ if p else 'fresh'}" for m, p, _ in NO_GROWTH])
def test_requests_that_are_met_change_nothing(probe, fields, monkeypatch, method, prepare, requests):
    rec = _Scratch(8, 3)
    if prepare:
        prepare(probe, rec)
    fields.mark(rec)
    before = fields.state(rec)
    # With `np` bound nowhere, any allocation or lookup would fail.
    monkeypatch.delattr(scratch, "np")
    for args in requests:
        grow(probe, rec, method, *args)
        assert fields.state(rec) == before, (method, args)


GROWTH_OWNS = [
    ("ensure_harvest", (20,), HARVEST),
    ("ensure_n", (100,), NODE),
    ("ensure_n", (100, (1, 0)), CAND + VISIT),
    ("ensure_dominated", (50,), ("dominated",)),
    ("ensure_ef", (100,), SEARCH),
    ("ensure_lvl", (16,), LEVEL),
]


@pytest.mark.parametrize("method, args, owned", GROWTH_OWNS)
def test_growth_replaces_its_own_fields_only(probe, fields, method, args, owned):
    rec = _Scratch(4, 2)
    probe.ensure_harvest(rec, 8)
    probe.ensure_lvl(rec, 3)
    probe.ensure_dominated(rec, 5)
    # Scalars belong to the index code: growth never writes them.
    markers = {"cur_cache_gen": -5, "cache_hits": 2**40 + 1, "cache_misses": 2**35 + 3,
               "cur_visit_gen": 77, "pool_n": 2, "cur_mark_gen": INT32_MAX, "recording": 1,
               "harvest_n": 5}
    for name, value in markers.items():
        probe.set_scalar(rec, name, value)
    fields.mark(rec)
    before = fields.state(rec)
    grow(probe, rec, method, *args)
    after = fields.state(rec)
    for name in fields.names:
        if name in owned:
            assert after[name][0] != before[name][0], name
            assert after[name][2] > 0
        else:
            assert after[name] == before[name], name
    for name, value in markers.items():
        assert after[name] == value, name
    assert after["lvl_stride"] == (16 if method == "ensure_lvl" else 3)


@pytest.mark.parametrize("method, args, entry", [
    ("ensure_harvest", (8,), "ensure_harvest"),
    ("ensure_n", (8,), "ensure_n"),
    ("ensure_n", (8, (1, 0)), "ensure_n"),
    ("ensure_dominated", (8,), "ensure_dominated"),
    ("ensure_ef", (8,), "ensure_ef"),
    ("ensure_lvl", (2,), "ensure_lvl"),
])
def test_failure_carries_the_method_traceback_entry(probe, fields, monkeypatch, method, args, entry):
    rec = _Scratch(4, 2)
    fields.mark(rec)
    before = fields.state(rec)
    monkeypatch.delattr(scratch, "np")
    with pytest.raises(NameError, match="'np'") as info:
        grow(probe, rec, method, *args)
    # The element type is read from `np` before anything is allocated, so
    # the method's own entry is the innermost.
    assert entry_names(info.value)[-1] == f"quorvel.scratch._Scratch.{entry}"
    assert fields.state(rec) == before


class Reusing:
    """An allocation that hands the k-th array of every growth call out over
    the k-th of a few buffers: each new array lies where the one it replaces
    lay.  Set `k` to 0 before each call."""

    def __init__(self):
        self.buffers = {}
        self.k = 0

    def __call__(self, routine, shape, dtype=None):
        buffer = self.buffers.setdefault(self.k, np.zeros(1 << 16, dtype=np.uint8))
        self.k += 1
        return buffer[:shape * np.dtype(dtype).itemsize].view(dtype)


# A field's old array is on its way out: the new one may share its memory.
REUSED = [
    ("ensure_dominated", 10, 20),
    ("ensure_ef", 5, 9),
    ("ensure_lvl", 2, 3),
    ("ensure_harvest", 5, 9),
    ("ensure_n", 5, 9),
]


@pytest.mark.parametrize("method, first, second", REUSED)
def test_growth_may_reuse_the_memory_it_replaces(probe, fields, np_shim, method, first, second):
    rec = _Scratch(4, 2)
    reusing = Reusing()
    np_shim(reusing)
    reusing.k = 0
    grow(probe, rec, method, first)
    grown = {name: probe.view(rec, name) for name in fields.names}
    reusing.k = 0
    grow(probe, rec, method, second)
    again = {name: probe.view(rec, name) for name in fields.names}
    replaced = [name for name in fields.names if again[name]["array"] is not grown[name]["array"]]
    assert len(replaced) == reusing.k > 0
    for name in replaced:
        assert again[name]["data"] == grown[name]["data"], name
        assert again[name]["len"] >= grown[name]["len"], name
    np_shim.restore()
    check_invariants(probe, rec)


# ---- ensure_n ---------------------------------------------------------------

@pytest.mark.parametrize("start, n, expected", [
    (10, 11, 20), (10, 21, 40), (10, 80, 80), (10, 81, 160),
    (8, 100, 128), (5, 6, 10), (1, 1000, 1024),
    # A group of length 0 doubles from 1.
    (0, 1, 1), (0, 3, 4), (0, 100, 128), (0, 128, 128),
])
def test_ensure_n_doubles_every_group(probe, fields, start, n, expected):
    check_next_cap(start, n, expected)
    rec = _Scratch(start, 2)
    probe.ensure_n(rec, n)
    assert lengths(fields, rec, NODE) == dict.fromkeys(NODE, expected)


def test_ensure_n_from_zero_then_on(probe, fields):
    rec = _Scratch(0, 0)
    probe.ensure_n(rec, 1)
    assert lengths(fields, rec, NODE) == dict.fromkeys(NODE, 1)
    probe.ensure_n(rec, 3)
    assert lengths(fields, rec, NODE) == dict.fromkeys(NODE, 4)


def test_ensure_n_allocations(probe, np_shim):
    rec = _Scratch(8, 2)
    shim = np_shim()
    probe.ensure_n(rec, 20)
    f8, i4 = np.float64, np.int32
    expected = [("empty", f8), ("empty", i4),                   # candidates
                ("empty", f8), ("zeros", i4),                   # distance cache
                ("zeros", i4), ("zeros", i4), ("zeros", i4), ("zeros", f8)]
    assert [(routine, kwargs["dtype"]) for routine, _, kwargs in shim.calls] == expected
    assert all(args == (32,) and type(args[0]) is int for _, args, _ in shim.calls)


def test_ensure_n_carries_over_and_zero_fills(probe, fields, np_shim):
    rec = _Scratch(8, 2)
    fields.mark(rec)
    old = {name: fields.elements(rec, name).copy() for name in NODE}
    old_arrays = fields.arrays(rec, NODE)
    np_shim(poisoned)
    probe.ensure_n(rec, 20)
    new = {name: fields.elements(rec, name) for name in NODE}
    assert {name: len(v) for name, v in new.items()} == dict.fromkeys(NODE, 32)
    for name in CAND:   # dropped: nothing carried, nothing filled
        assert (new[name] == POISON[new[name].dtype]).all(), name
    assert new["cache_dist"][:8].tolist() == old["cache_dist"].tolist()
    assert (new["cache_dist"][8:] == POISON[np.dtype(np.float64)]).all()
    for name in ("cache_gen",) + VISIT:
        assert new[name][:8].tolist() == old[name].tolist(), name
        assert not new[name][8:].any(), name
    for name, array in old_arrays.items():   # grown reads the old arrays only
        assert array.obj.tolist() == old[name].tolist(), name


def test_ensure_n_without_cache_and_catch_up(probe, fields):
    rec = _Scratch(16, 2)
    fields.mark(rec, CACHE)
    cache = {name: fields.elements(rec, name).copy() for name in CACHE}
    cache_arrays = fields.arrays(rec, CACHE)

    probe.ensure_n(rec, 20, (1, 0))
    assert lengths(fields, rec, NODE) == {**dict.fromkeys(CAND + VISIT, 32), **dict.fromkeys(CACHE, 16)}
    assert fields.arrays(rec, CACHE) == cache_arrays
    others = fields.arrays(rec, CAND + VISIT)

    probe.ensure_n(rec, 20)
    assert lengths(fields, rec, NODE) == dict.fromkeys(NODE, 32)
    assert fields.arrays(rec, CAND + VISIT) == others
    for name in CACHE:
        assert fields.elements(rec, name)[:16].tolist() == cache[name].tolist()
    assert not fields.elements(rec, "cache_gen")[16:].any()


def test_ensure_n_cache_lags_then_catches_up_in_one_step(probe, fields, np_shim):
    rec = _Scratch(16, 2)
    probe.ensure_n(rec, 20, (1, 0))
    probe.ensure_n(rec, 40, (1, 0))
    probe.ensure_n(rec, 33, (1, 0))
    assert lengths(fields, rec, NODE) == {**dict.fromkeys(CAND + VISIT, 64), **dict.fromkeys(CACHE, 16)}
    shim = np_shim()
    probe.ensure_n(rec, 40)
    # From its own length by next_cap (16 -> 64), one allocation per array.
    assert lengths(fields, rec, CACHE) == dict.fromkeys(CACHE, 64)
    assert [args for _, args, _ in shim.calls] == [(64,), (64,)]


@pytest.mark.parametrize("opts, cache_grows", [
    (None, True),
    ((0, 0), True),     # count 0: the default, whatever the value says
    ((1, 1), True),
    ((1, 7), True),
    ((1, 0), False),
    ((2, 0), False),
])
def test_ensure_n_optional_argument_record(probe, fields, opts, cache_grows):
    rec = _Scratch(4, 2)
    cache_arrays = fields.arrays(rec, CACHE)
    probe.ensure_n(rec, 5, opts)
    assert lengths(fields, rec, CAND + VISIT) == dict.fromkeys(CAND + VISIT, 8)
    assert lengths(fields, rec, CACHE) == dict.fromkeys(CACHE, 8 if cache_grows else 4)
    new = fields.arrays(rec, CACHE)
    assert all((new[name] == cache_arrays[name]) is not cache_grows for name in CACHE)


# next_cap near the top of the int32 range, where the arrays cannot be
# allocated: every allocation hands out a phantom buffer of the requested
# length, the node-indexed arrays start too long to grow, and the candidate
# buffers' views are then cut to the start length, as index code could cut
# them (they grow without carrying anything over, so nothing reads them).
NEXT_CAP = [
    (10, 11, 20), (10, 21, 40), (10, 80, 80), (10, 81, 160), (8, 100, 128),
    (3 * 2**28, 3 * 2**29, 3 * 2**29),      # the clamp is tested before doubling only
    (3 * 2**28, 2**31 - 2, INT32_MAX),
    (2**30, 2**30 + 1, INT32_MAX),
    (2**30 - 1, 2**31 - 2, 2**31 - 2),
    (2**30 - 1, INT32_MAX, INT32_MAX),
    (INT32_MAX - 1, INT32_MAX, INT32_MAX),
    (1, INT32_MAX, INT32_MAX),
    (0, 2**30, 2**30),
    (0, 2**30 + 1, INT32_MAX),
    (0, INT32_MAX, INT32_MAX),
]


def phantoms(probe):
    """A stand-in allocation that hands out phantom buffers."""
    return lambda routine, shape, dtype: probe.phantom(shape, np.dtype(dtype).char)


@pytest.mark.parametrize("start, n, expected", NEXT_CAP)
def test_next_cap(probe, fields, np_shim, start, n, expected):
    check_next_cap(start, n, expected)
    shim = np_shim(phantoms(probe))
    rec = _Scratch(INT32_MAX, 0)
    for name in CAND:
        probe.shorten(rec, name, start)
    assert lengths(fields, rec, NODE) == {**dict.fromkeys(CAND, start),
                                          **dict.fromkeys(CACHE + VISIT, INT32_MAX)}
    del shim.calls[:]
    probe.ensure_n(rec, n, (1, 0))
    assert [args for _, args, _ in shim.calls] == [(expected,), (expected,)]
    assert lengths(fields, rec, NODE) == {**dict.fromkeys(CAND, expected),
                                          **dict.fromkeys(CACHE + VISIT, INT32_MAX)}


# Requests from every start against the rule's properties: a length of at
# least the request, the start times a power of two, the smallest such (or
# INT32_MAX when none fits).
@pytest.mark.parametrize("start", [0, 1, 2, 3, 5, 7, 100, 1000, 2**20 + 1, 2**29 + 3, 3 * 2**28,
                                   2**30 - 1, 2**30, 2**30 + 1, INT32_MAX - 1])
def test_next_cap_properties(probe, fields, np_shim, start):
    base = max(start, 1)
    needs = {start + 1, start + 2, INT32_MAX}
    for k in range(0, 32):
        needs |= {base * 2**k - 1, base * 2**k, base * 2**k + 1}
    needs = sorted(n for n in needs if start < n <= INT32_MAX)
    shim = np_shim(phantoms(probe))
    rec = _Scratch(INT32_MAX, 0)
    for n in needs:
        for name in CAND:
            probe.shorten(rec, name, start)
        del shim.calls[:]
        probe.ensure_n(rec, n, (1, 0))
        got = fields.length(rec, "cand_d")
        check_next_cap(start, n, got)
        assert [args for _, args, _ in shim.calls] == [(got,), (got,)], n
        assert fields.length(rec, "cand_i") == got


# ---- ensure_ef --------------------------------------------------------------

def test_ensure_ef_sizes_exactly_and_reallocates_on_every_rise(probe, fields, np_shim):
    rec = _Scratch(4, 3)
    seen = [fields.arrays(rec, SEARCH)]
    shim = np_shim(poisoned)
    for ef in (4, 5, 6):
        fields.mark(rec, SEARCH)
        probe.ensure_ef(rec, ef)
        assert lengths(fields, rec, SEARCH) == dict.fromkeys(SEARCH, ef)
        now = fields.arrays(rec, SEARCH)
        assert all(now[name] != seen[-1][name] for name in SEARCH)
        seen.append(now)
        for name in SEARCH:   # nothing carried over, nothing filled
            values = fields.elements(rec, name)
            assert (values == POISON[values.dtype]).all(), name
    assert [(routine, kwargs["dtype"]) for routine, _, kwargs in shim.calls[:6]] == [
        ("empty", np.float64), ("empty", np.int32), ("empty", np.float64),
        ("empty", np.int32), ("empty", np.int32), ("empty", np.float64)]
    assert len(shim.calls) == 18


def test_ensure_ef_from_zero(probe, fields):
    rec = _Scratch(4, 0)
    probe.ensure_ef(rec, 1)
    assert lengths(fields, rec, SEARCH) == dict.fromkeys(SEARCH, 1)
    assert lengths(fields, rec, CAND) == dict.fromkeys(CAND, 4)


def test_ensure_ef_keeps_contents_when_met(probe, fields):
    rec = _Scratch(4, 5)
    probe.ensure_ef(rec, 9)
    fields.mark(rec, SEARCH)
    before = fields.state(rec, SEARCH)
    probe.ensure_ef(rec, 9)
    probe.ensure_ef(rec, 5)
    assert fields.state(rec, SEARCH) == before


# ---- ensure_dominated -------------------------------------------------------

def test_ensure_dominated_first_flag(probe, fields):
    rec = _Scratch(4, 2)
    probe.ensure_dominated(rec, 1)
    assert fields.elements(rec, "dominated").tolist() == [0]


def test_ensure_dominated_zeroes_everything_on_growth(probe, fields, np_shim):
    rec = _Scratch(4, 2)
    probe.ensure_dominated(rec, 10)
    fields.elements(rec, "dominated")[:] = 1
    old = probe.view(rec, "dominated")["array"]
    shim = np_shim(poisoned)
    probe.ensure_dominated(rec, 11)
    assert fields.elements(rec, "dominated").tolist() == [0] * 11
    assert old.tolist() == [1] * 10
    [(routine, args, kwargs)] = shim.calls
    assert (routine, args, kwargs) == ("zeros", (11,), {"dtype": np.uint8})


def test_ensure_dominated_rising(probe, fields):
    rec = _Scratch(4, 2)
    seen = []
    for n in (5, 6, 7):
        probe.ensure_dominated(rec, n)
        seen.append(probe.view(rec, "dominated")["array"])
    assert len({id(a) for a in seen}) == 3
    assert fields.length(rec, "dominated") == 7


# ---- ensure_lvl -------------------------------------------------------------

def test_ensure_lvl_fresh_stride_1(probe, fields):
    rec = _Scratch(4, 2)
    probe.ensure_lvl(rec, 1)
    assert lengths(fields, rec, LEVEL) == dict.fromkeys(LEVEL, MAXLVL)
    assert probe.get_scalar(rec, "lvl_stride") == 1


def test_ensure_lvl_regrows_all_three(probe, fields, np_shim):
    rec = _Scratch(4, 2)
    probe.ensure_lvl(rec, 4)
    fields.mark(rec, LEVEL)
    old = fields.arrays(rec, LEVEL)
    shim = np_shim(poisoned)
    probe.ensure_lvl(rec, 5)
    assert lengths(fields, rec, LEVEL) == {"lvl_cnt": MAXLVL, "lvl_i": 320, "lvl_d": 320}
    assert probe.get_scalar(rec, "lvl_stride") == 5
    new = fields.arrays(rec, LEVEL)
    assert all(new[name] != old[name] for name in LEVEL)
    for name in LEVEL:   # lvl_cnt's counters included: nothing survives
        values = fields.elements(rec, name)
        assert (values == POISON[values.dtype]).all(), name
    assert [(r, a, k["dtype"]) for r, a, k in shim.calls] == [
        ("empty", (64,), np.int32), ("empty", (320,), np.int32), ("empty", (320,), np.float64)]


def test_ensure_lvl_smaller_stride_keeps_the_larger_buffers(probe, fields):
    rec = _Scratch(4, 2)
    probe.ensure_lvl(rec, 6)
    probe.ensure_lvl(rec, 2)
    assert lengths(fields, rec, LEVEL) == {"lvl_cnt": 64, "lvl_i": 384, "lvl_d": 384}
    assert probe.get_scalar(rec, "lvl_stride") == 6


# Requests beyond what can be allocated here, answered with phantom buffers:
# they show the sizes computed, in particular stride * MAXLVL in 64 bits.
@pytest.mark.parametrize("method, request_, sizes", [
    ("ensure_lvl", 2**25 - 1, {"lvl_cnt": 64, "lvl_i": (2**25 - 1) * 64, "lvl_d": (2**25 - 1) * 64}),
    ("ensure_lvl", 2**25, {"lvl_cnt": 64, "lvl_i": 2**31, "lvl_d": 2**31}),
    ("ensure_lvl", INT32_MAX, {"lvl_cnt": 64, "lvl_i": INT32_MAX * 64, "lvl_d": INT32_MAX * 64}),
    ("ensure_ef", INT32_MAX, dict.fromkeys(SEARCH, INT32_MAX)),
    ("ensure_dominated", INT32_MAX, {"dominated": INT32_MAX}),
    ("ensure_harvest", 2**40, dict.fromkeys(HARVEST, 2**40)),
])
def test_large_requests(probe, fields, np_shim, method, request_, sizes):
    rec = _Scratch(4, 2)
    shim = np_shim(lambda routine, shape, dtype: probe.phantom(shape, np.dtype(dtype).char))
    grow(probe, rec, method, request_)
    assert lengths(fields, rec, sizes) == sizes
    assert [args for _, args, _ in shim.calls] == [(size,) for size in sizes.values()]
    if method == "ensure_lvl":
        assert probe.get_scalar(rec, "lvl_stride") == request_


# ---- ensure_harvest ---------------------------------------------------------

def test_ensure_harvest_fresh(probe, fields, np_shim):
    rec = _Scratch(4, 2)
    shim = np_shim()
    probe.ensure_harvest(rec, 16)
    assert lengths(fields, rec, HARVEST) == dict.fromkeys(HARVEST, 16)
    assert probe.get_scalar(rec, "harvest_n") == 0
    assert [(r, a, k["dtype"]) for r, a, k in shim.calls] == [
        ("empty", (16,), np.int32), ("empty", (16,), np.int32), ("empty", (16,), np.float64)]


@pytest.mark.parametrize("harvest_n, cap", [(5, 20), (8, 20), (0, 9), (3, 9)])
def test_ensure_harvest_keeps_the_filled_prefix_only(probe, fields, np_shim, harvest_n, cap):
    rec = _Scratch(4, 2)
    probe.ensure_harvest(rec, 8)
    fields.mark(rec, HARVEST)
    old = {name: fields.elements(rec, name).copy() for name in HARVEST}
    probe.set_scalar(rec, "harvest_n", harvest_n)
    np_shim(poisoned)
    probe.ensure_harvest(rec, cap)
    assert lengths(fields, rec, HARVEST) == dict.fromkeys(HARVEST, cap)
    assert probe.get_scalar(rec, "harvest_n") == harvest_n
    for name in HARVEST:
        values = fields.elements(rec, name)
        assert values[:harvest_n].tolist() == old[name][:harvest_n].tolist(), name
        # Entries past harvest_n, those below the old length included, are
        # not carried over.
        assert (values[harvest_n:] == POISON[values.dtype]).all(), name

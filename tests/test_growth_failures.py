"""Growth that fails part-way.  `np` in the module's namespace is rebound to
a stand-in whose k-th `empty`/`zeros` call fails or hands back an array the
typed view must refuse; whatever k, every group a method replaces is
replaced whole or not at all, and the next call grows normally."""

import gc
import traceback
import weakref
from dataclasses import dataclass, field

import numpy as np
import pytest

from quorvel.scratch import _Scratch

CAND = ("cand_d", "cand_i")
CACHE = ("cache_dist", "cache_gen")
VISIT = ("visit_gen", "mark_gen", "mark_slot", "best_in")
SEARCH = ("pool_d", "pool_i", "sel_d", "sel_i", "disc_i", "disc_d")
LEVEL = ("lvl_cnt", "lvl_i", "lvl_d")
HARVEST = ("harvest_i", "harvest_j", "harvest_d")


@dataclass
class Growth:
    """One growing call and what it must do when it succeeds."""

    method: str
    args: tuple
    node_cap: int
    ef_cap: int
    groups: tuple            # the groups, each in the order its arrays are made
    new_len: dict            # field -> length after the call
    keep: dict = field(default_factory=dict)   # field -> leading elements carried over
    zero_tail: tuple = ()    # fields whose elements past `keep` are 0
    prepare: tuple = ()      # (method, arg) calls before the one under test
    harvest_n: int = 0
    lvl_stride: int = 0      # after the call

    @property
    def order(self):
        return [name for group in self.groups for name in group]

    def make(self, probe, fields):
        rec = _Scratch(self.node_cap, self.ef_cap)
        for method, arg in self.prepare:
            getattr(probe, method)(rec, arg)
        fields.mark(rec)
        probe.set_scalar(rec, "harvest_n", self.harvest_n)
        return rec

    def call(self, probe, rec):
        getattr(probe, self.method)(rec, *self.args)

    def entry(self):
        return f"quorvel.scratch._Scratch.{self.method}"


def node_growth(node_cap):
    keep = dict.fromkeys(CACHE + VISIT, node_cap)
    return Growth("ensure_n", (20,), node_cap, 2, (CAND, CACHE, VISIT),
                  dict.fromkeys(CAND + CACHE + VISIT, 32), keep, ("cache_gen",) + VISIT)


def harvest_growth(harvest_n):
    return Growth("ensure_harvest", (20,), 4, 2, (HARVEST,), dict.fromkeys(HARVEST, 20),
                  dict.fromkeys(HARVEST, harvest_n), prepare=(("ensure_harvest", 8),),
                  harvest_n=harvest_n)


COMMON = {
    "ensure_ef": Growth("ensure_ef", (10,), 4, 3, (SEARCH,), dict.fromkeys(SEARCH, 10)),
    "ensure_lvl": Growth("ensure_lvl", (5,), 4, 2, (LEVEL,),
                         {"lvl_cnt": 64, "lvl_i": 320, "lvl_d": 320},
                         prepare=(("ensure_lvl", 4),), lvl_stride=5),
    "ensure_dominated": Growth("ensure_dominated", (11,), 4, 2, (("dominated",),),
                               {"dominated": 11}, zero_tail=("dominated",),
                               prepare=(("ensure_dominated", 10),)),
}
# With elements carried over: the failure can come during grown's copy.
CARRYING = {"ensure_n": node_growth(8), "ensure_harvest": harvest_growth(5), **COMMON}
# Nothing carried over, so that any array reaches the typed view.
NOT_CARRYING = {"ensure_n": node_growth(0), "ensure_harvest": harvest_growth(0), **COMMON}


def every_allocation(scenarios):
    return [(name, k) for name, growth in scenarios.items()
            for k in range(1, len(growth.order) + 1)]


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def check_grown(fields, rec, growth, before, names):
    """The fields `names` hold new arrays that follow the growth's rules."""
    for name in names:
        values = fields.elements(rec, name)
        keep = growth.keep.get(name, 0)
        assert fields.arrays(rec, [name])[name] != before[name][0], name
        assert len(values) == growth.new_len[name], name
        assert values[:keep].tolist() == before[name][4][:keep], name
        if name in growth.zero_tail:
            assert not values[keep:].any(), name


def check_failed_call(probe, fields, rec, growth, before, k):
    """After the k-th allocation failed: groups before the failing one are
    grown, the failing one and the rest are exactly as they were."""
    order = growth.order
    failing = next(g for g, group in enumerate(growth.groups) if order[k - 1] in group)
    done = [name for group in growth.groups[:failing] for name in group]
    check_grown(fields, rec, growth, before, done)
    after = fields.state(rec)
    for name in fields.names:
        if name not in done:
            assert after[name] == before[name], name
    for name in ("lvl_stride", "harvest_n", "pool_n"):
        assert after[name] == before[name], name
    return done, after


def check_retry(probe, fields, rec, growth, before, done, after_failure):
    growth.call(probe, rec)
    check_grown(fields, rec, growth, before, growth.order)
    now = fields.arrays(rec, done)
    for name in done:   # already long enough: not grown again
        assert now[name] == after_failure[name][0], name
    for name in set(fields.names) - set(growth.order):
        assert fields.state(rec, [name])[name] == before[name], name
    assert probe.get_scalar(rec, "lvl_stride") == (growth.lvl_stride or before["lvl_stride"])
    assert probe.get_scalar(rec, "harvest_n") == growth.harvest_n


@pytest.mark.parametrize("name, k", every_allocation(CARRYING))
def test_allocation_fails(probe, fields, np_shim, name, k):
    growth = CARRYING[name]
    rec = growth.make(probe, fields)
    before = fields.state(rec)
    failure = MemoryError(f"allocation {k} refused")
    made = []

    def allocate(routine, *args, **kwargs):
        if len(shim.calls) == k:
            raise failure
        array = getattr(np, routine)(*args, **kwargs)
        made.append(weakref.ref(array))
        return array

    shim = np_shim(allocate)
    with pytest.raises(MemoryError) as info:
        growth.call(probe, rec)
    assert info.value is failure
    assert len(shim.calls) == k   # the call ends at once
    names = entry_names(info.value)
    assert names[-1] == "allocate"
    assert growth.entry() in names
    if name in ("ensure_n", "ensure_harvest"):
        assert names.index(growth.entry()) < names.index("quorvel.scratch.grown")
    done, after = check_failed_call(probe, fields, rec, growth, before, k)
    # The arrays made for the failing group went with the failure.
    del info
    gc.collect()
    assert [ref() is None for ref in made] == [False] * len(done) + [True] * (len(made) - len(done))

    np_shim.restore()
    check_retry(probe, fields, rec, growth, before, done, after)


def wrong_dtype(routine, shape, dtype):
    return getattr(np, routine)(shape, dtype=np.int64)


def two_dimensional(routine, shape, dtype):
    return getattr(np, routine)((shape, 1), dtype=dtype)


def strided(routine, shape, dtype):
    return getattr(np, routine)(2 * shape, dtype=dtype)[::2]


@pytest.mark.parametrize("name, k", every_allocation(NOT_CARRYING))
@pytest.mark.parametrize("refused", [wrong_dtype, two_dimensional, strided])
def test_array_refused_by_the_typed_view(probe, fields, np_shim, name, k, refused):
    growth = NOT_CARRYING[name]
    rec = growth.make(probe, fields)
    before = fields.state(rec)

    def allocate(routine, shape, dtype):
        if len(shim.calls) == k:
            return refused(routine, shape, dtype)
        return getattr(np, routine)(shape, dtype=dtype)

    shim = np_shim(allocate)
    with pytest.raises(ValueError) as info:
        growth.call(probe, rec)
    message = str(info.value)
    if refused is wrong_dtype:
        expected = fields.elements(rec, growth.order[k - 1]).dtype.name
        assert message.startswith("Buffer dtype mismatch, expected ")
        named, _, got = message.removeprefix("Buffer dtype mismatch, expected ").partition(" but got ")
        assert expected in named and got
    elif refused is two_dimensional:
        assert message == "Buffer has wrong number of dimensions (expected 1, got 2)"
    else:
        assert message == "Buffer not C contiguous."
    assert len(shim.calls) == k
    assert entry_names(info.value)[-1] == growth.entry()
    done, after = check_failed_call(probe, fields, rec, growth, before, k)

    np_shim.restore()
    check_retry(probe, fields, rec, growth, before, done, after)

"""Loops that must leave memory flat: constructions, growth, `np` patched
and rebound, allocations that fail or are refused, exporters, `grown`.

Each loop runs once to warm up (first-use caches, the interpreter's free
lists), then many more rounds under tracemalloc, which sees the module's
owners and snapshots, the kept buffers and NumPy's array memory alike.  A
leak of even a few bytes a round shows as growth proportional to the
rounds; the bound allows for a constant amount of noise only.
tools/soak runs them for a million rounds.
"""

from __future__ import annotations

import gc
import tracemalloc
import types

import numpy
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
import soak


class Released(bytearray):
    def __release_buffer__(self, view):
        pass


def shim_module(name):
    """A module standing in for numpy, with numpy's values to start with."""
    module = types.ModuleType(name)
    for attr in ("empty", "zeros", "asarray", "float64", "int32", "uint8"):
        setattr(module, attr, getattr(numpy, attr))
    return module


# Made once: module objects themselves are not what these loops are about
# (a free-threaded 3.13 keeps a few hundred bytes of every module made).
SHIMS = [shim_module("shim_a"), shim_module("shim_b")]
real_empty = numpy.empty
real_zeros = numpy.zeros


def use_shim(i, **values):
    shim = SHIMS[i % 2]
    shim.empty, shim.zeros = real_empty, real_zeros
    for name, value in values.items():
        setattr(shim, name, value)
    scratch.np = shim


def construct(probe, i):
    rec = _Scratch(8 + i % 8, 4)
    probe.ensure_n(rec, 20)
    probe.ensure_ef(rec, 9)
    probe.ensure_harvest(rec, 5)


def patch_numpy(probe, i):
    numpy.empty = lambda shape, dtype=None, _big=bytearray(1000): real_empty(shape, dtype=dtype)
    try:
        _Scratch(1, 1)
    finally:
        numpy.empty = real_empty
    _Scratch(1, 1)


def construct_with(i, refused=(), **values):
    """_Scratch(4, 2) with `np` a shim holding `values`, which may make it
    fail with one of `refused`."""
    use_shim(i, **values)
    try:
        _Scratch(4, 2)
    except refused:
        pass
    finally:
        scratch.np = numpy


def rebind_np(probe, i):
    construct_with(i, empty=lambda shape, dtype=None, _big=bytearray(1000):
                   real_empty(shape, dtype=dtype))


def failing(probe, i):
    count = [0]

    def empty(shape, dtype=None):
        count[0] += 1
        if count[0] == 1 + i % 15:
            raise MemoryError("injected")
        return real_empty(shape, dtype=dtype)

    construct_with(i, MemoryError, empty=empty)


def refused(probe, i):
    construct_with(i, ValueError, empty=lambda shape, dtype=None: real_empty(shape + 1, dtype=dtype))


def exporter(probe, i):
    rec = _Scratch(2, 2)
    use_shim(i, zeros=lambda shape, dtype=None: Released(shape))
    try:
        probe.ensure_dominated(rec, 10 + i % 5)
    finally:
        scratch.np = numpy


def grown_objects(probe, i):
    old = numpy.empty(4, dtype=object)
    old[:] = [[i]] * 4
    probe.grown(old, 4, 8, object)


LOOPS = [construct, patch_numpy, rebind_np, failing, refused, exporter, grown_objects]


def traced(loop, probe, rounds):
    for i in range(rounds):
        loop(probe, i)
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


@pytest.mark.parametrize("loop", LOOPS, ids=[loop.__name__ for loop in LOOPS])
def test_memory_stays_flat(probe, loop):
    rounds = soak.CONSTRUCTIONS if loop is construct else soak.ROUNDS
    tracemalloc.start()
    try:
        traced(loop, probe, max(100, rounds // 10))
        before = traced(loop, probe, max(100, rounds // 10))
        after = traced(loop, probe, rounds)
    finally:
        tracemalloc.stop()
        numpy.empty = real_empty
        scratch.np = numpy
        for shim in SHIMS:
            shim.empty, shim.zeros = real_empty, real_zeros
    grew = after - before
    print(f"{loop.__name__}: {rounds} rounds, {grew:+d} bytes")
    assert grew < 64 * 1024, f"{grew} bytes more after {rounds} rounds ({grew / rounds:.1f} a round)"

"""The cache of `np`'s values under threads that allocate while others
change what `np` resolves to.

Whatever the interleaving, an allocation that starts after a change has
completed must see it: a change is published (a counter advanced) only once
it has landed, and every allocation reads the counter before it starts.
These run on every build; on the free-threaded one the threads really race,
and under ThreadSanitizer every access the cache makes is checked.
"""

from __future__ import annotations

import sys
import threading
import types

import numpy
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
import soak
from test_threads import run_together

# Rounds per allocating thread (tools/soak scales them).
ROUNDS = max(20, int(300 * soak.SCALE))
ALLOCATORS = 6


@pytest.fixture(autouse=True)
def frequent_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


@pytest.fixture
def restore_numpy():
    real_empty = numpy.empty
    yield real_empty
    numpy.empty = real_empty
    scratch.np = numpy


class Epochs:
    """Routines standing in for `empty`, each stamped with the epoch of the
    change that installed it; every call is noted on the calling thread."""

    def __init__(self, real_empty):
        self.real_empty = real_empty
        self.local = threading.local()
        self.published = 0

    def routine(self, epoch):
        def empty(shape, dtype=None):
            self.local.seen.append(epoch)
            return self.real_empty(shape, dtype=dtype)
        return empty

    def module(self, epoch):
        fake = types.ModuleType(f"fake_numpy_{epoch}")
        for name in ("zeros", "asarray", "float64", "int32", "uint8"):
            setattr(fake, name, getattr(numpy, name))
        fake.empty = self.routine(epoch)
        return fake


def test_no_allocation_misses_a_completed_change(probe, restore_numpy):
    epochs = Epochs(restore_numpy)
    numpy.empty = epochs.routine(0)
    stop = threading.Event()
    errors = []

    def changer():
        # Each change alters what `np.empty` resolves to: a new routine in
        # numpy's namespace while `np` is numpy, or `np` rebound to a new
        # module (or back to numpy, whose routine was replaced meanwhile).
        epoch = 0
        while not stop.is_set():
            epoch += 1
            if epoch % 3 == 0:
                scratch.np = epochs.module(epoch)
            elif epoch % 3 == 1:
                numpy.empty = epochs.routine(epoch)
                scratch.np = numpy
            else:
                numpy.empty = epochs.routine(epoch)
            epochs.published = epoch

    def allocator(i):
        epochs.local.seen = []
        rec = _Scratch(2, 2)
        for r in range(ROUNDS):
            start = epochs.published
            del epochs.local.seen[:]
            if r % 2:
                rec = _Scratch(2, 2)
                expected = 15
            else:
                probe.ensure_ef(rec, 3 + r)
                expected = 6
            seen = epochs.local.seen
            if len(seen) != expected or min(seen) < start:
                errors.append(f"thread {i} round {r}: started at epoch {start}, saw {seen}")
                return

    changing = threading.Thread(target=changer)
    changing.start()
    try:
        run_together(ALLOCATORS, allocator)
    finally:
        stop.set()
        changing.join()
    assert errors == []


def test_watching_races_with_writes_to_numpy(probe, restore_numpy):
    """Each time `np` comes back to numpy the module watches numpy's namespace
    again, while other threads write to that namespace; a watch lost to the
    race would leave the next patch of numpy.empty unseen for good."""
    stop = threading.Event()
    fake = Epochs(restore_numpy).module(-1)
    fake.empty = restore_numpy

    def writer(i):
        k = 0
        while not stop.is_set():
            k += 1
            setattr(numpy, f"_quorvel_noise_{i}", k)

    writers = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    for w in writers:
        w.start()
    calls = []

    def counting(shape, dtype=None):
        calls.append(shape)
        return restore_numpy(shape, dtype=dtype)

    try:
        for _ in range(max(10, ROUNDS // 3)):
            scratch.np = fake
            _Scratch(1, 1)
            scratch.np = numpy
            _Scratch(1, 1)          # numpy's namespace watched again, under the writes
            numpy.empty = counting
            del calls[:]
            _Scratch(1, 1)
            numpy.empty = restore_numpy
            assert len(calls) == 15, "a patch of numpy.empty was missed"
    finally:
        stop.set()
        for w in writers:
            w.join()
        for i in range(3):
            delattr(numpy, f"_quorvel_noise_{i}")

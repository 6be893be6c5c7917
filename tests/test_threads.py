"""Records under many threads at once.

These run on every build, but they are written for the free-threaded one:
there the threads really do run together, and a record whose arrays were
shared or freed too early, or an owner whose use count lost an update, shows
up as a wrong value, a wrong count or a crash.  With the GIL they still check
that every operation is right when threads take turns at arbitrary points.
"""

from __future__ import annotations

import os
import random
import sys
import threading
import time
import traceback
import weakref

import pytest

from quorvel.scratch import _Scratch
import soak
from record_model import FIELDS, NODE_FIELDS
from test_state_machine import ENSURE_N_OPTS, RecordModel

GIL_ENABLED = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
# At least 8, and at least twice the cores, so that threads outnumber them.
THREADS = min(max(8, 2 * (os.cpu_count() or 1)), 64)
WAIT = 120   # seconds a barrier waits before it gives up on a stuck thread


@pytest.fixture(autouse=True)
def frequent_switches():
    """With the GIL, hand it over far more often than usual, so that threads
    interleave inside the steps rather than between them."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


@pytest.fixture
def probe(probe):
    """The probe, with its import of the module done before any thread uses it."""
    probe.view(_Scratch(1, 1), "pool_d")
    return probe


def run_together(count, work):
    """Run work(i) on count threads released together; re-raise the first failure."""
    barrier = threading.Barrier(count, timeout=WAIT)
    failures = []

    def body(i):
        try:
            barrier.wait()
            work(i)
        except BaseException:   # reported from the main thread
            failures.append(traceback.format_exc())
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,), name=f"worker-{i}") for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, f"{len(failures)} of {count} threads failed; first:\n{failures[0]}"


# -- (a) every thread with records of its own ---------------------------------------------

def random_step(model: RecordModel, rng: random.Random):
    op = rng.randrange(10)
    size = rng.randrange(-3, 200)
    if op == 0:
        model.ensure_n(size, rng.choice(ENSURE_N_OPTS))
    elif op == 1:
        model.ensure_ef(size)
    elif op == 2:
        model.ensure_lvl(size // 8)
    elif op == 3:
        model.ensure_harvest(size)
    elif op == 4:
        model.ensure_dominated(size)
    elif op == 5:
        model.set_scalar("harvest_n", rng.randrange(model.length("harvest_i") + 1))
    elif op == 6:
        if model.held:
            model.drop_held(rng.randrange(len(model.held)))
        else:
            model.copy_view(rng.choice(FIELDS))
    else:
        name = rng.choice(FIELDS)
        n = model.length(name)
        if n:
            start = rng.randrange(n)
            model.write(name, start, rng.randrange(start + 1, n + 1), rng.randrange(1, 10**6))


# Steps every thread makes whatever the clock says: a thread that the
# scheduler leaves waiting past the deadline still works its records.
MIN_STEPS = 50


def test_threads_growing_their_own_records(probe):
    seconds = soak.SECONDS
    steps = [0] * THREADS

    def work(i):
        rng = random.Random(i)
        models = [RecordModel(probe) for _ in range(2)]
        for m in models:
            m.construct(rng.randrange(0, 20), rng.randrange(0, 10))
            m.check()
        deadline = time.monotonic() + seconds
        while steps[i] < MIN_STEPS or time.monotonic() < deadline:
            m = rng.choice(models)
            if rng.randrange(50) == 0:
                m.construct(rng.randrange(0, 20), rng.randrange(0, 10))
            else:
                random_step(m, rng)
            # Every check after every step: another thread's record sharing
            # an array, or memory freed under us, shows in the values.
            m.check()
            steps[i] += 1

    run_together(THREADS, work)
    print(f"{THREADS} threads, {sum(steps)} steps (fewest {min(steps)}) in {seconds} s")


# -- (b) the first import, from many threads at once -------------------------------------------

IMPORT_RACE = """
    import sys, threading
    assert "quorvel.scratch" not in sys.modules and "numpy" not in sys.modules
    count = {count}
    barrier = threading.Barrier(count)
    seen = [None] * count
    errors = []

    def body(i):
        try:
            barrier.wait()
            import quorvel.scratch as m
            rec = m._Scratch(8 + i, 4)
            seen[i] = (m, m._Scratch, type(rec), m.np, rec)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    import numpy, quorvel.scratch
    assert all(s[0] is quorvel.scratch for s in seen), "threads got different modules"
    assert all(s[1] is quorvel.scratch._Scratch and s[2] is s[1] for s in seen), "different types"
    assert all(s[3] is numpy for s in seen)

    # The records made during the race are whole.
    sys.path.insert(0, {tests!r})
    from conftest import load_extension
    from pathlib import Path
    probe = load_extension(Path({probe!r}), "qv_probe")
    from record_model import check_invariants
    for i, s in enumerate(seen):
        lengths = check_invariants(probe, s[4])
        assert lengths["visit_gen"] == 8 + i and lengths["pool_d"] == 4, lengths
    print("ok", count, "gil" if getattr(sys, "_is_gil_enabled", lambda: True)() else "no-gil")
"""


@pytest.mark.parametrize("round_", range(3))
def test_first_import_from_many_threads(fresh_python, probe, round_):
    here = os.path.dirname(os.path.abspath(__file__))
    out = fresh_python(IMPORT_RACE.format(count=THREADS, tests=here, probe=probe.__file__))
    assert out.split()[:2] == ["ok", str(THREADS)]


# -- (c) copies and releases of one shared array -------------------------------------------------

def test_copies_of_one_shared_array(probe):
    rec = _Scratch(64, 8)
    array = probe.view(rec, "visit_gen")["array"]
    freed = []
    gone = weakref.ref(array, lambda _: freed.append(1))
    del array
    rounds, per_thread = 200, 4
    hold = threading.Barrier(THREADS + 1, timeout=WAIT)
    mid = []

    def work(i):
        # Quick copies and releases of the record's view...
        for _ in range(rounds):
            h = probe.copy_view(rec, "visit_gen")
            h2 = h.copy()
            probe.churn(h2, 50)
            h.release()
            h.release()
            del h2
        # ...then copies held while the record grows past the array, so that
        # the last of these releases, on some worker thread, frees it.
        held = [probe.copy_view(rec, "visit_gen") for _ in range(per_thread)]
        hold.wait()
        hold.wait()
        for h in held:
            probe.churn(h, 200)
            h.release()

    def grower():
        hold.wait()
        mid.append(probe.view(rec, "visit_gen")["uses"])
        probe.ensure_n(rec, 65)   # the workers are waiting: the record is ours
        mid.append(probe.view(rec, "visit_gen")["uses"])
        hold.wait()

    other = threading.Thread(target=grower)
    other.start()
    run_together(THREADS, work)
    other.join()
    assert mid == [1 + THREADS * per_thread, 1], "the use counts mid-way"
    assert gone() is None and freed == [1], "the old array was not freed exactly once"
    info = probe.view(rec, "visit_gen")
    assert info["len"] == 128 and info["uses"] == 1


def test_last_release_from_many_threads(probe):
    # The record goes first; the copies held by the threads keep the array,
    # and whichever thread releases last frees it, once.
    rec = _Scratch(16, 4)
    handles = [probe.copy_view(rec, "best_in") for _ in range(THREADS)]
    freed = []
    gone = weakref.ref(handles[0].info()["array"], lambda _: freed.append(1))
    assert handles[0].info()["uses"] == 1 + THREADS
    del rec
    assert handles[0].info()["uses"] == THREADS and gone() is not None

    def work(i):
        h = handles[i]
        copy = h.copy()
        probe.churn(copy, 500)
        copy.release()
        h.release()

    run_together(THREADS, work)
    handles.clear()
    assert gone() is None and freed == [1]


@pytest.mark.skipif(GIL_ENABLED, reason="with the GIL a churn loop runs alone: nothing to race")
def test_use_count_under_contention(probe):
    # Only without the GIL do the threads' atomic increments and decrements
    # of one owner's count really interleave: a lost update leaves the count
    # off, and the array is then freed early (a crash) or never.
    rec = _Scratch(8, 2)
    source = probe.copy_view(rec, "pool_d")
    freed = []
    gone = weakref.ref(source.info()["array"], lambda _: freed.append(1))

    def work(i):
        mine = source.copy()
        for _ in range(20):
            probe.churn(mine, 5000)
        mine.release()

    run_together(THREADS, work)
    assert source.info()["uses"] == 2
    source.release()
    assert probe.view(rec, "pool_d")["uses"] == 1
    del rec
    assert gone() is None and freed == [1]


# -- (d) copies released while the record replaces their field ------------------------------

# The pairs of threads below spin rather than wait, so each thread wants a
# core.  Beyond four pairs they slow one another down more than they add;
# with the GIL their steps never overlap anyway, and one pair will do.
PAIRS = 1 if GIL_ENABLED else max(1, min((os.process_cpu_count() or 1) // 2, 4))
# A growth of a fresh _Scratch(1, 1) that replaces every field it names.
REPLACING = {
    "ensure_n": (NODE_FIELDS, lambda probe, rec: probe.ensure_n(rec, 2)),
    "ensure_dominated": (("dominated",), lambda probe, rec: probe.ensure_dominated(rec, 1)),
}


class Abandoned(Exception):
    """The other thread of the pair failed (and reports it)."""


def spin_until(state, step, stop):
    """Spin until state[0] reaches step: no sleep, so that the two threads of
    a pair go on together.  Gives up when stop is set or after WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while state[0] < step:
        if stop.is_set():
            raise Abandoned
        if time.monotonic() > deadline:
            raise TimeoutError(f"the other thread of the pair never reached step {step}")


@pytest.mark.parametrize("growth", REPLACING)
def test_copies_released_while_the_record_replaces_them(probe, growth):
    # Many small rounds on each pair of threads.  The record's thread makes a
    # fresh record and one copy of each field's view and hands the copies
    # over; then at once it grows the record past those arrays while the
    # other thread releases the copies.  Whichever drops an owner's last use
    # frees the old array, also when both drop theirs at the same moment.
    # That moment is hit in only a few rounds in a thousand, hence the
    # rounds, and the pause of random length (up to a few microseconds)
    # before the releases, so that they fall at every point of the growth.
    # With the GIL a release never stops half-way, and a few rounds will do.
    names, grow = REPLACING[growth]
    rounds = 200 if GIL_ENABLED else 2000
    refs, freed = [], []
    stop = threading.Event()

    def record_side(pair, state, box):
        for r in range(rounds):
            rec = _Scratch(1, 1)
            box[0] = [probe.copy_view(rec, name) for name in names]
            for name, held in zip(names, box[0]):
                info = held.info()
                assert info["uses"] == 2, f"round {r}, {name}: {info['uses']} uses with one copy"
                key = (pair, r, name)
                refs.append((key, weakref.ref(info["array"], lambda _, key=key: freed.append(key))))
            del info, held   # the copies are all that hold the old arrays now
            state[0] = 3 * r + 1
            spin_until(state, 3 * r + 2, stop)
            grow(probe, rec)
            spin_until(state, 3 * r + 3, stop)
            uses = {name: probe.view(rec, name)["uses"] for name in names}
            assert set(uses.values()) == {1}, f"round {r}: the record's use counts {uses}"

    def release_side(pair, state, box):
        rng = random.Random(pair)
        for r in range(rounds):
            spin_until(state, 3 * r + 1, stop)
            copies, box[0] = box[0], None
            state[0] = 3 * r + 2
            for _ in range(rng.randrange(200)):
                pass
            for held in copies:
                held.release()
            del copies, held
            state[0] = 3 * r + 3

    pairs = [(k, [0], [None]) for k in range(PAIRS)]

    def work(i):
        try:
            (record_side, release_side)[i % 2](*pairs[i // 2])
        except Abandoned:
            pass
        except BaseException:
            stop.set()
            raise

    start = time.monotonic()
    run_together(2 * PAIRS, work)
    print(f"{PAIRS} pairs x {rounds} rounds in {time.monotonic() - start:.2f} s")
    leaked = [key for key, ref in refs if ref() is not None]
    assert not leaked, f"{len(leaked)} of {len(refs)} old arrays never freed, the first {leaked[:4]}"
    assert sorted(freed) == sorted(key for key, _ in refs), "old arrays freed more than once"

"""The example index on many threads: adds and searches at once, finalisers during growth, the
threads an operation takes, and saves while adds run."""

from __future__ import annotations

import os
import threading
from pathlib import Path

import numpy as np
import pytest

from record_model import NumpyStandIn

from .conftest import (
    DIM, EFC, INDEX_ARRAYS, K, M, N, check_graph, exact, make_data, recall, usable_cpus,
)


# ---- concurrency ---------------------------------------------------------------

def test_concurrent_adds_and_searches(knn):
    data, queries = make_data("clustered", n=2400, seed=3)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data[:400], threads=2)
    parts = np.array_split(np.arange(400, 2400), 4)
    errors, results = [], []
    barrier = threading.Barrier(6)

    def adder(rows):
        try:
            barrier.wait()
            for chunk in np.array_split(rows, 5):
                got = idx.add(data[chunk], threads=2)
                results.append(("add", chunk, got))
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    def searcher():
        try:
            barrier.wait()
            for search in ({}, {"ef": knn.DEFAULT_EF}) * 4:   # both rules
                ids, dists = idx.search(queries[:50], K, threads=2, **search)
                results.append(("search", ids, dists))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    workers = [threading.Thread(target=adder, args=(p,)) for p in parts]
    workers += [threading.Thread(target=searcher) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    assert len(idx) == 2400
    # Ids are handed out per call, consecutive; together they cover every row.
    handed = np.sort(np.concatenate([r[2] for r in results if r[0] == "add"]))
    np.testing.assert_array_equal(handed, np.arange(400, 2400))
    # Each call's ids are the rows it added: the vectors are where the ids say.
    order = np.empty(2400, np.int64)
    order[:400] = np.arange(400)
    for kind, chunk, got in (r for r in results if r[0] == "add"):
        order[got] = chunk
        assert np.all(np.diff(got) == 1)
    for kind, ids, dists in (r for r in results if r[0] == "search"):
        assert ((0 <= ids) & (ids < 2400)).all() and (np.diff(dists, axis=1) >= 0).all()
    check_graph(idx, 2400)
    found = idx.search(queries, K, threads=4)[0]
    assert recall(order[found], exact(data, queries)) >= 0.95


def test_bounded_search_past_the_node_count_while_adding(example_path, fresh_python):
    """k past the node count at the C entry point while another thread adds:
    the bound keeps no more nodes than the records hold.  In a child, as
    what this once did was to corrupt the heap."""
    out = fresh_python("""
        import threading
        import numpy as np
        import knn_index

        rng = np.random.default_rng(0)
        idx = knn_index.Index(8, 4, 16)
        idx.add(rng.random((10, 8)), threads=1)
        queries = rng.random((64, 8)).astype(np.float32)

        def adder():
            for _ in range(100):
                idx.add(rng.random((20, 8)), threads=2)

        worker = threading.Thread(target=adder)
        worker.start()
        searches = 0
        while worker.is_alive() or searches == 0:
            ids, dists = idx._core.search(queries, 3000, 3000, 2, 0.5)
            found = ids >= 0
            # Each row: the nodes found, once each, nearest first, then -1 and inf.
            assert (found[:, :-1] >= found[:, 1:]).all() and (ids < len(idx)).all()
            assert all(len(set(r[r >= 0])) == (r >= 0).sum() for r in ids)
            assert np.isinf(dists[~found]).all() and (dists[:, 1:] >= dists[:, :-1]).all()
            searches += 1
        worker.join()
        print(len(idx))
    """, env={"PYTHONPATH": str(example_path)}, timeout=300)
    assert out.split() == ["2010"]


@pytest.mark.parametrize("operation", ["add", "search"])
def test_finalisers_that_use_the_index_during_its_growth(example_path, fresh_python, operation):
    """Every allocation of an add or a search (the index's arrays, its
    records) drops one object whose finaliser searches, adds to and saves
    the very index; each must finish, none may wait on the operation that
    runs it.  In a child, so that a deadlock is a timeout."""
    tests = Path(__file__).resolve().parents[1]
    out = fresh_python(f"""
        import os, sys, tempfile
        import numpy as np
        import knn_index
        from record_model import NumpyStandIn

        rng = np.random.default_rng(0)
        idx = knn_index.Index(8, 4, 16)
        idx.add(rng.random((100, 8)), threads=1)
        queries = rng.random((40, 8))
        path = os.path.join(tempfile.mkdtemp(), "index.idx")
        finished = []

        class UsesTheIndex:
            def __del__(self):
                idx.search(queries[:3], 5, threads=1)
                idx.add(rng.random((3, 8)), threads=1)
                idx.save(path)
                finished.append(self)

        pending = [UsesTheIndex() for _ in range(30)]

        def drop_one(shim, event):
            if event[0] == "call" and pending:
                pending.pop()

        with NumpyStandIn(hook=drop_one) as shim:
            if {operation!r} == "add":
                idx.add(rng.random((1500, 8)), threads=3)
            else:
                idx.search(queries, 5, threads=3)
        assert shim.allocations > 0
        print(len(finished), len(idx), len(knn_index.Index.load(path)))
    """, env={"PYTHONPATH": os.pathsep.join([str(example_path), str(tests)])}, timeout=120)
    finished, count, saved = map(int, out.split())
    # Every finaliser's add counted, and the index saved whole.
    assert finished > 0 and count == 100 + 3 * finished + (1500 if operation == "add" else 0)
    assert 100 + 3 <= saved <= count


# ---- the threads that run an operation's parts ------------------------------------

def test_more_calls_at_once_than_standing_threads(knn, index, uniform):
    """Operations run their parts on threads kept between calls, a few per
    CPU; calls beyond them start threads of their own.  Either way each
    call's answer is the one a call alone gives."""
    _, queries, _ = uniform
    alone = index.search(queries, K, threads=1)
    calls = 8 * usable_cpus() + 4   # past the threads kept
    barrier = threading.Barrier(calls)
    answers, errors = [None] * calls, []

    def call(slot):
        try:
            barrier.wait()
            for _ in range(3):
                answers[slot] = index.search(queries, K, threads=8)
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    workers = [threading.Thread(target=call, args=(j,)) for j in range(calls)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    for ids, dists in answers:
        np.testing.assert_array_equal(ids, alone[0])
        np.testing.assert_array_equal(dists, alone[1])


def test_operations_in_a_forked_child(example_path, fresh_python):
    """A fork's child has none of its parent's waiting threads: its adds
    and searches on many threads run on threads of its own, and answer as
    the parent does."""
    out = fresh_python("""
        import os, warnings
        import numpy as np
        import knn_index

        warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads
        rng = np.random.default_rng(1)
        data, queries = rng.random((600, 8)), rng.random((64, 8))
        idx = knn_index.Index(8, 8, 32)
        idx.add(data[:300], threads=4)
        before = idx.search(queries, 5, threads=4)[0]
        pid = os.fork()
        if pid == 0:
            ok = np.array_equal(idx.search(queries, 5, threads=4)[0], before)
            idx.add(data[300:], threads=4)
            ok = ok and len(idx) == 600 and idx.search(queries, 5, threads=4)[0].shape == (64, 5)
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), (idx.search(queries, 5, threads=4)[0] == before).all())
    """, env={"PYTHONPATH": str(example_path)}, timeout=120)
    assert out.split() == ["0", "True"]


@pytest.mark.parametrize("add", [
    lambda idx, data: idx.add(data, threads=10**20),
    lambda idx, data: idx._core.add(data.astype(np.float32), 10**6),   # the C entry point
], ids=["Index", "core"])
def test_threads_are_clamped_to_the_usable_cpus(knn, uniform, add):
    idx = knn.Index(DIM, M, EFC)
    with NumpyStandIn() as shim:
        add(idx, uniform[0])
    inserts, searches = idx._core.records()
    assert len(inserts) == idx.stats()["records_made"] == min(usable_cpus(), N)
    # The index's arrays and the 21 of each record; nothing else.
    assert len(shim.alive()) == len(INDEX_ARRAYS) + 21 * len(inserts)
    check_graph(idx, N)


# ---- saves while adding -------------------------------------------------------

def test_files_saved_while_adds_run_load(knn, tmp_path):
    """One thread adds in batches on two threads while another saves, each
    time to a file of its own: every file is a whole index of the nodes
    added by then."""
    data, _ = make_data("clustered", n=1000, seed=5)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data[:100], threads=1)
    errors, saved = [], []
    start = threading.Barrier(2)
    adding = threading.Event()
    adding.set()

    def adder():
        try:
            start.wait()
            for part in np.array_split(data[100:], 9):
                idx.add(part, threads=2)
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)
        finally:
            adding.clear()

    def saver():
        try:
            start.wait()
            while adding.is_set() or not saved:
                path = tmp_path / f"{len(saved)}.idx"
                idx.save(path)
                saved.append(path)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    workers = [threading.Thread(target=adder), threading.Thread(target=saver)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    assert len(idx) == 1000
    for path in saved:
        loaded = knn.Index.load(path)
        assert 100 <= len(loaded) <= 1000, path.name

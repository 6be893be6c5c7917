"""The consumer against a search written out in Python, on 8 threads with
one record each, and with the GIL kept off."""

import heapq
import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pytest

import greedy_cython as greedy

N, DIM, DEGREE, EF, K, THREADS = 1500, 8, 10, 24, 10, 8


@pytest.fixture(scope="module")
def graph():
    """Small integer coordinates, so that every distance is exact and equal
    distances (broken by id) really occur."""
    rng = np.random.default_rng(7)
    vectors = rng.integers(0, 6, size=(N, DIM)).astype(np.float64)
    d = ((vectors[:, None, :] - vectors[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    near = np.argsort(d, axis=1, kind="stable")[:, :DEGREE]
    links = np.concatenate([near, rng.integers(0, N, size=(N, 2))], axis=1).astype(np.int32)
    indptr = np.arange(0, links.size + 1, links.shape[1], dtype=np.int32)
    queries = rng.integers(0, 6, size=(64, DIM)).astype(np.float64)
    return vectors, indptr, links.ravel(), queries


def reference(vectors, indptr, indices, q, entry, ef, k):
    """The same search in Python: the frontier nearest first, the pool of
    the ef nearest, (distance, id) ordered as the compiled one orders them."""
    dist = lambda v: float(((vectors[v] - q) ** 2).sum())  # noqa: E731
    seen = {entry}
    frontier = [(dist(entry), entry)]
    pool = [(-frontier[0][0], -entry)]       # farthest first
    while frontier:
        d, c = frontier[0]
        if len(pool) == ef and (d, c) > (-pool[0][0], -pool[0][1]):
            break
        heapq.heappop(frontier)
        for v in indices[indptr[c]:indptr[c + 1]].tolist():
            if v in seen:
                continue
            seen.add(v)
            dv = dist(v)
            if len(pool) < ef or (dv, v) < (-pool[0][0], -pool[0][1]):
                heapq.heappush(frontier, (dv, v))
                heapq.heappush(pool, (-dv, -v))
                if len(pool) > ef:
                    heapq.heappop(pool)
    found = sorted((-d, -v) for d, v in pool)[:k]
    return [v for _, v in found], [d for d, _ in found]


def test_threads_with_a_record_each(graph):
    vectors, indptr, indices, queries = graph
    want = [reference(vectors, indptr, indices, q, 0, EF, K) for q in queries]
    results = [None] * THREADS
    start = threading.Barrier(THREADS)

    def work(t):
        rec = greedy.new_record()        # grown by the first search
        start.wait()
        results[t] = [greedy.search(rec, vectors, indptr, indices, queries, 0, EF, K)
                      for _ in range(5)]

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for runs in results:
        for ids, dists in runs:
            assert [list(r) for r in ids] == [w[0] for w in want]
            assert [list(r) for r in dists] == [w[1] for w in want]


def test_fewer_nodes_reached_than_asked():
    # Two nodes linked to nothing: the entry is all that is found.
    vectors = np.zeros((2, 2))
    ids, dists = greedy.search(greedy.new_record(), vectors, [0, 0, 0], [], [[1.0, 0.0]], 1, 4, 3)
    assert ids.tolist() == [[1, -1, -1]] and dists.tolist() == [[1.0, np.inf, np.inf]]


BAD = [
    pytest.param(dict(entry=5), "entry", id="entry-out-of-range"),
    pytest.param(dict(indices=[0, 9]), "node ids", id="link-out-of-range"),
    pytest.param(dict(indptr=[0, 3, 2]), "decrease", id="indptr-decreasing"),
    pytest.param(dict(k=5, ef=4), "k <= ef", id="k-above-ef"),
    pytest.param(dict(queries=[[0.0]]), "columns", id="query-width"),
]


@pytest.mark.parametrize("change, message", BAD)
def test_bad_arguments_are_refused(change, message):
    args = dict(vectors=np.zeros((2, 2)), indptr=[0, 1, 2], indices=[1, 0],
                queries=[[0.0, 0.0]], entry=0, ef=4, k=2) | change
    with pytest.raises(ValueError, match=message):
        greedy.search(greedy.new_record(), **args)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs free-threaded CPython")
def test_the_gil_stays_off():
    # In a fresh interpreter: importing a module that does not declare
    # itself free of the GIL would turn it on, with a RuntimeWarning.
    code = (f"import sys, threading, numpy as np, {greedy.__name__} as g\n"
            "v = np.zeros((2, 2))\n"
            "ts = [threading.Thread(target=g.search, args=(g.new_record(), v, [0, 1, 2], [1, 0],"
            " v, 0, 2, 2)) for _ in range(8)]\n"
            "[t.start() for t in ts]; [t.join() for t in ts]\n"
            "assert not sys._is_gil_enabled(), 'the GIL is on'\n")
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr

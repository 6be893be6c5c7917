"""The example index under examples/knn_index: an incremental graph index
built and searched on many threads, one quorvel.scratch record per thread.

The example is built here with meson against the installed quorvel headers
(the same meson.build that pip uses) into a temporary directory, so the tests
check the current sources without touching the environment.
"""

from __future__ import annotations

import importlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import threading
from collections import deque
from pathlib import Path

import numpy as np
import pytest

import quorvel.scratch
import soak
from record_model import NumpyStandIn

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "knn_index"
INT32_MAX = 2**31 - 1
N, DIM, QUERIES, K = 1500, 16, 200, 10
M, EFC = 8, 64


def tool_env() -> dict:
    """The environment with this interpreter's scripts (ninja) on PATH."""
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    return env


@pytest.fixture(scope="module")
def example_path(tmp_path_factory) -> Path:
    """A directory from which the freshly built knn_index package imports."""
    root = tmp_path_factory.mktemp("knn_index")
    native = root / "native.ini"
    # The interpreter running the tests is the one whose quorvel the build
    # must see, and the one that will load the result.
    native.write_text(f"[binaries]\npython = {str(sys.executable)!r}\n")
    meson = [sys.executable, "-m", "mesonbuild.mesonmain"]
    build = root / "build"
    for step in (["setup", str(build), str(EXAMPLE), f"--native-file={native}"],
                 ["compile", "-C", str(build)]):
        done = subprocess.run(meson + step, capture_output=True, text=True, env=tool_env())
        if done.returncode != 0:
            raise RuntimeError(f"meson {step[0]} failed:\n{done.stdout}\n{done.stderr}")
    package = root / "site" / "knn_index"
    package.mkdir(parents=True)
    shutil.copy(EXAMPLE / "src" / "knn_index" / "__init__.py", package)
    shutil.copy(build / ("_index" + sysconfig.get_config_var("EXT_SUFFIX")), package)
    return root / "site"


@pytest.fixture(scope="module")
def knn(example_path):
    sys.path.insert(0, str(example_path))
    for name in [m for m in sys.modules if m == "knn_index" or m.startswith("knn_index.")]:
        del sys.modules[name]
    try:
        module = importlib.import_module("knn_index")
        assert Path(module.__file__).is_relative_to(example_path)
        yield module
    finally:
        sys.path.remove(str(example_path))


def make_data(kind: str, n: int = N, queries: int = QUERIES, dim: int = DIM, seed: int = 0):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, dim)), rng.random((queries, dim))
    if kind == "duplicates":   # each of n // 10 points about ten times over
        points = rng.random((max(1, n // 10), dim))
        return points[rng.integers(0, len(points), n)], rng.random((queries, dim))
    centres = rng.standard_normal((12, dim)) * 4
    return (centres[rng.integers(0, 12, n)] + rng.standard_normal((n, dim)),
            centres[rng.integers(0, 12, queries)] + rng.standard_normal((queries, dim)))


def exact(data, queries, k=K, metric="l2"):
    """The k nearest rows by explicit differences, independent of the example's own."""
    data, queries = np.asarray(data, np.float64), np.asarray(queries, np.float64)
    if metric == "ip":
        return np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :k]
    d2 = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(axis=2)
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def recall(found, truth) -> float:
    return np.mean([len(np.intersect1d(f, t)) for f, t in zip(found, truth)]) / truth.shape[1]


@pytest.fixture(scope="module")
def uniform():
    data, queries = make_data("uniform")
    return data, queries, exact(data, queries)


@pytest.fixture(scope="module")
def index(knn, uniform):
    """One index over the uniform data, built on 4 threads; tests must leave it as it is."""
    idx = knn.Index(DIM, M, EFC)
    idx.add(uniform[0], threads=4)
    return idx


def check_graph(idx, n):
    """Degrees within bounds, no duplicate or self edges, ids of nodes of the
    level, and every node reachable on level 0 from the entry point."""
    levels = idx.levels()
    assert len(levels) == n and levels.min() >= 0
    stats = idx.stats()
    assert levels[stats["entry"]] == stats["max_level"] == levels.max()
    for level in range(levels.max() + 1):
        bound = 2 * idx.M if level == 0 else idx.M
        for v, row in enumerate(idx.neighbours(level)):
            if levels[v] < level:
                assert len(row) == 0
                continue
            assert len(row) <= bound and len(set(row.tolist())) == len(row)
            assert v not in row and (levels[row] >= level).all()
            assert level > 0 or n <= 1 or len(row) > 0
    adjacency = idx.neighbours(0)
    seen = np.zeros(n, bool)
    seen[stats["entry"]] = True
    todo = deque([stats["entry"]])
    while todo:
        for w in adjacency[todo.popleft()]:
            if not seen[w]:
                seen[w] = True
                todo.append(w)
    assert seen.all(), f"{np.count_nonzero(~seen)} nodes unreachable"


# ---- quality ----------------------------------------------------------------

# The floors hold with room to spare: on these data sets the defaults
# measured recall 0.99 to 1.00, while a search or graph that loses
# candidates (a wrong heap order, stale visit stamps, a pruning rule that
# keeps the wrong side) falls far below.
@pytest.mark.parametrize("kind, metric, ef, floor", [
    ("uniform", "l2", None, 0.97),
    ("clustered", "l2", None, 0.97),
    ("uniform", "l2", 16, 0.8),
    ("clustered", "ip", None, 0.97),   # on unit vectors
])
def test_recall_and_distances(knn, kind, metric, ef, floor):
    data, queries = make_data(kind)
    if metric == "ip":
        data /= np.linalg.norm(data, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    idx = knn.Index(DIM, M, EFC, metric)
    idx.add(data, threads=3)
    ids, dists = idx.search(queries, K, ef=ef, threads=2)
    assert ids.shape == dists.shape == (QUERIES, K)
    assert ids.dtype == np.int64 and dists.dtype == np.float32
    assert recall(ids, exact(data, queries, metric=metric)) >= floor
    assert ((0 <= ids) & (ids < N)).all() and all(len(set(r)) == K for r in ids.tolist())
    d32, q32 = data.astype(np.float32), queries.astype(np.float32)
    if metric == "l2":
        want = ((q32[:, None, :] - d32[ids]) ** 2).sum(axis=2)
    else:
        want = 1 - np.einsum("qd,qkd->qk", q32, d32[ids])
    np.testing.assert_allclose(dists, want, rtol=1e-4, atol=1e-4)
    assert (np.diff(dists, axis=1) >= 0).all()
    check_graph(idx, N)


# Equal distances are ordered by id, which makes an answer the same on
# every run and thread count: the copies of a point all lie at distance 0
# from it, and they must come first, in ascending order of id.
@pytest.mark.parametrize("search", [{"ef": 64}, {"ef": 128}, {"epsilon": 0.1}])
def test_equal_distances_come_in_order_of_id(knn, search):
    data, _ = make_data("duplicates")
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=1)   # one graph on every run: each query finds its copies
    queries = data[:40]
    ids, dists = idx.search(queries, K, threads=2, **search)
    copies = (data[None, :, :] == queries[:, None, :]).all(axis=2)
    for q, (row_i, row_d) in enumerate(zip(ids.tolist(), dists.tolist())):
        at_zero = [i for i, d in zip(row_i, row_d) if d == 0]
        assert at_zero and at_zero == row_i[:len(at_zero)]
        assert at_zero == sorted(at_zero) and copies[q, at_zero].all()


# ---- equal distances past the pool's window ----------------------------------
# More copies of one point than the pool orders in one pass (64 entries):
# its halving steps must break ties by id as well, in both searches.
@pytest.mark.parametrize("search", [{"ef": 200}, {"epsilon": 0.1}])
def test_many_equal_distances_come_in_order_of_id(knn, search):
    rng = np.random.default_rng(11)
    data = rng.random((600, DIM))
    copies = rng.permutation(600)[:300]   # ids scattered among the others
    data[copies] = data[copies[0]]
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=1)
    ids, dists = idx.search(data[copies[:3]], 128, threads=1, **search)
    for row_i, row_d in zip(ids.tolist(), dists.tolist()):
        at_zero = [i for i, d in zip(row_i, row_d) if d == 0]
        assert len(at_zero) > 64 and at_zero == row_i[:len(at_zero)]
        assert at_zero == sorted(at_zero) and set(at_zero) <= set(copies.tolist())


# Small lists leave the heuristic little room: without a rule that keeps a
# path to every node, whole groups of nodes (every copy of a duplicated
# point, say) drop out of reach, at M 2 to 6 on all three kinds of data.
@pytest.mark.parametrize("M_small", [2, 3, 4, 6, 8])
@pytest.mark.parametrize("kind", ["uniform", "clustered", "duplicates"])
def test_every_node_stays_reachable(knn, kind, M_small):
    data, _ = make_data(kind)
    idx = knn.Index(DIM, M_small, EFC)
    idx.add(data, threads=3)
    check_graph(idx, N)


def test_adds_after_a_load_keep_every_node_reachable(knn, tmp_path):
    data, _ = make_data("duplicates")
    idx = knn.Index(DIM, 2, EFC)
    idx.add(data[:N // 2], threads=3)
    idx.save(tmp_path / "half.idx")
    loaded = knn.Index.load(tmp_path / "half.idx")
    for part in np.array_split(data[N // 2:], 3):
        loaded.add(part, threads=3)
    check_graph(loaded, N)


# ---- the tree found after a load --------------------------------------------
# A file holds the graph but not its spanning tree, which the first add
# after a load finds again.  Its edges must run both ways: an edge that one
# list holds alone is no edge of the tree, and a merge of the other list may
# drop it, leaving the nodes below without their way up (to whichever new
# node becomes the entry point).  The tree is read from the parent array
# the load made.
def test_the_tree_found_after_a_load_runs_both_ways(knn, index, tmp_path):
    index.save(tmp_path / "index.idx")
    made = []

    def allocate(routine, *args, **kwargs):
        made.append(getattr(np, routine)(*args, **kwargs))
        return made[-1]

    with NumpyStandIn(allocate):
        loaded = knn.Index.load(tmp_path / "index.idx")
    root = loaded.stats()["entry"]
    # The first add finds the tree, into that array (a growth then copies it).
    loaded.add(make_data("uniform", n=1, seed=5)[0], threads=1)
    parent = made[INDEX_ARRAYS.index("parent")][:N] - 1
    lists = [set(row.tolist()) for row in loaded.neighbours(0)]
    assert parent[root] == -1
    for v in np.flatnonzero(np.arange(N) != root).tolist():
        u = int(parent[v])
        assert u >= 0, f"node {v} has no parent"
        assert v in lists[u] and u in lists[v], f"the edge {u} - {v} of the tree runs one way"


# On a line, with M 2.  The new point 0 sees 1 first; 2 to 5 are each
# nearer to 1 than to 0, so the heuristic keeps 1 alone.  A new copy of 1
# (node 3) is at distance 0 from its copies 1 and 2: the first stands for
# the other, which leaves room for 5.
@pytest.mark.parametrize("points, kept", [
    ([1.0, 2.0, 3.0, 4.0, 5.0, 0.0], [0]),
    ([5.0, 1.0, 1.0, 1.0], [1, 0]),
])
def test_selection_drops_a_candidate_nearer_to_a_selected_one(knn, points, kept):
    idx = knn.Index(1, 2, EFC)
    idx.add(np.array(points)[:, None], threads=1)
    assert idx.neighbours(0)[-1].tolist() == kept


# Exact copies (repeated texts, blank images, zero rows) cost no recall:
# 400 copies of one row among 2,000, added first, last or scattered, and a
# quarter of the queries next to them.  Recall is counted by distance, for
# ids tie among copies: a result counts when it is no farther than the k-th
# true neighbour.  The same rows without the copies set the bar (0.99-1.00);
# with one build thread the graph is the same on every run, with several it
# may not be, and the margin is wider.  Before copies were dropped from the
# selection, copies first gave 0.74-0.78, last 0.94-0.98, mixed 0.976-0.981;
# since, 4 build threads on 2 busy cores stayed within 0.005 of the bar in
# 600 runs.
def with_copies(placement: str | None, seed: int):
    rng = np.random.default_rng(seed)
    data, queries = rng.random((2000, 8)), rng.random((200, 8))
    if placement is not None:
        where = {"first": np.arange(400), "last": np.arange(1600, 2000),
                 "mixed": rng.permutation(2000)[:400]}[placement]
        data[where] = data[where[0]]
        queries[:50] = data[where[0]] + 1e-3 * rng.standard_normal((50, 8))
    return data, queries


def recall_by_distance(data, queries, found) -> float:
    data, queries = (np.asarray(a, np.float32).astype(np.float64) for a in (data, queries))
    d = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(axis=2)
    kth = np.sort(d, axis=1)[:, found.shape[1] - 1:found.shape[1]]
    return float(np.mean(np.take_along_axis(d, found, axis=1) <= kth))


@pytest.mark.parametrize("threads, margin", [(1, 0.01), (4, 0.015)])
@pytest.mark.parametrize("placement", ["first", "last", "mixed"])
def test_copies_cost_no_recall(knn, placement, threads, margin):
    for seed in (0, 1):
        figures = {}
        for case in (None, placement):
            data, queries = with_copies(case, seed)
            idx = knn.Index(8, M, EFC)
            idx.add(data, threads=threads)
            check_graph(idx, len(data))
            figures[case] = [
                recall_by_distance(data, queries, idx.search(queries, K, threads=2, **search)[0])
                for search in ({"ef": 32}, {"epsilon": 0.1})]
        for plain, copied in zip(figures[None], figures[placement]):
            assert copied >= plain - margin, (seed, figures)


def test_incremental_adds_match_one_add(knn, uniform, index):
    data, queries, truth = uniform
    once = recall(index.search(queries, K, threads=1)[0], truth)
    for threads in (1, 3):
        idx = knn.Index(DIM, M, EFC)
        ids = [idx.add(part, threads=threads) for part in np.array_split(data, 15)]
        np.testing.assert_array_equal(np.concatenate(ids), np.arange(N))
        assert len(idx) == N
        assert recall(idx.search(queries, K, threads=1)[0], truth) >= once - 0.02
        check_graph(idx, N)


# Measured on seeds 0 to 3: 0.96-0.97, 0.997-0.999, 0.995-0.999, 0.95.
@pytest.mark.parametrize("kind, epsilon, floor", [
    ("uniform", 0.1, 0.9), ("uniform", 0.2, 0.98), ("clustered", 0.1, 0.98), ("clustered", 0.0, 0.88),
])
def test_search_with_an_epsilon_bound(knn, kind, epsilon, floor):
    data, queries = make_data(kind)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=2)
    ids, dists = idx.search(queries, K, epsilon=epsilon, threads=2)
    assert recall(ids, exact(data, queries)) >= floor
    assert ((0 <= ids) & (ids < N)).all() and (np.diff(dists, axis=1) >= 0).all()
    # A wider bound finds at least as much, up to the exact answer.
    wide = idx.search(queries, K, epsilon=1.0)[0]
    assert recall(wide, exact(data, queries)) >= max(recall(ids, exact(data, queries)), 0.99)


@pytest.mark.parametrize("threads, search", [
    (1, {"ef": 40}), (3, {"ef": 40}), (8, {"ef": 40}), (5, {"epsilon": 0.1}),
])
def test_same_results_on_any_number_of_threads(index, uniform, threads, search):
    want = index.search(uniform[1], K, threads=1, **search)
    got = index.search(uniform[1], K, threads=threads, **search)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_ef_smaller_than_k_is_taken_as_k(index, uniform):
    queries = uniform[1][:20]
    core_queries = queries.astype(np.float32)
    for ef in (1, K - 1, 0):
        np.testing.assert_array_equal(index.search(queries, K, ef=ef)[0],
                                      index.search(queries, K, ef=K)[0])
        # The C entry point keeps that promise on its own.
        for got, want in zip(index._core.search(core_queries, K, ef, 1),
                             index._core.search(core_queries, K, K, 1)):
            np.testing.assert_array_equal(got, want)


# At the C entry point k may be past the node count, with any ef and bound:
# every node comes back, nearest first, then -1 and inf.
@pytest.mark.parametrize("ef, epsilon", [(1, -1.0), (10**6, -1.0), (1, 0.0), (1, 0.1),
                                         (1, float("inf")), (1, 1e200)])
def test_k_past_the_node_count_at_the_c_entry_point(knn, ef, epsilon):
    data, queries = make_data("uniform", n=300, queries=20)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=2)
    ids, dists = idx._core.search(queries.astype(np.float32), 310, ef, 2, epsilon)
    assert (np.sort(ids[:, :300], axis=1) == np.arange(300)).all()
    assert (ids[:, 300:] == -1).all() and np.isinf(dists[:, 300:]).all()
    assert (np.diff(dists[:, :300], axis=1) >= 0).all()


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
            for _ in range(8):
                ids, dists = idx.search(queries[:50], K, threads=2)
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
    tests = Path(__file__).resolve().parent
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


def usable_cpus() -> int:
    return getattr(os, "process_cpu_count", os.cpu_count)() or 1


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


def test_records_beyond_the_working_set_go(knn, uniform):
    """Two searches that make their records at the same time (each waits in
    its first allocation for the other) need twice the CPUs' worth; the
    index keeps one spare per CPU, and the others are freed, arrays and all."""
    data, queries, _ = uniform
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=2)
    cpus = usable_cpus()
    rows = np.resize(queries, (16 * cpus, DIM))
    meet = threading.Barrier(2, timeout=60)
    waited = threading.local()

    def meet_once(shim, event):
        if event[0] == "call" and not getattr(waited, "done", False):
            waited.done = True
            meet.wait()

    results, errors = [], []

    def search():
        try:
            results.append(idx.search(rows, K, threads=cpus))
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    with NumpyStandIn(hook=meet_once) as shim:
        workers = [threading.Thread(target=search) for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert not errors
    np.testing.assert_array_equal(results[0][0], results[1][0])
    _, searches = idx._core.records()
    # With the add's, one per thread of it.
    assert idx.stats()["records_made"] == min(2, cpus) + 2 * cpus
    assert len(searches) == cpus
    assert len(shim.alive()) == 21 * len(searches)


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


# ---- input ---------------------------------------------------------------------

@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float32),
    lambda a: a,                                           # float64
    lambda a: np.asfortranarray(a),                        # not C-contiguous
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],             # strided
    lambda a: a.tolist(),                                  # a list of lists
    lambda a: _misaligned(a.astype(np.float32), {}),       # float32 off its alignment
], ids=["float32", "float64", "fortran", "strided", "list", "misaligned"])
def test_input_is_converted(knn, convert):
    rng = np.random.default_rng(7)
    data = rng.integers(-50, 50, (400, DIM)).astype(np.float64)   # exact in float32
    queries = rng.integers(-50, 50, (30, DIM)).astype(np.float64)
    ref = knn.Index(DIM, M, EFC, seed=1)
    ref.add(data.astype(np.float32), threads=1)
    idx = knn.Index(DIM, M, EFC, seed=1)
    idx.add(convert(data), threads=1)
    for got, want in zip(idx.search(convert(queries), K), ref.search(queries.astype(np.float32), K)):
        np.testing.assert_array_equal(got, want)
    # Integer input too, and one vector as a 1-D array.
    ints = knn.Index(DIM, M, EFC, seed=1)
    ints.add(data.astype(np.int16), threads=1)
    np.testing.assert_array_equal(ints.search(queries.astype(np.int64), K)[0],
                                  ref.search(queries, K)[0])
    np.testing.assert_array_equal(idx.search(queries[0], K)[0], ref.search(queries[:1], K)[0])


def _nan(a):
    a = a.copy()
    a[3, 2] = np.nan
    return a


def _inf(a):
    a = a.copy()
    a[1, 0] = -np.inf
    return a


def _too_big(a):
    a = a.copy()
    a[0, 0] = 1e39   # finite in float64, infinite in float32
    return a


@pytest.mark.parametrize("call, error, message", [
    (lambda i, q: i.add(q[:, :-1]), ValueError, "dimension 15, the index has dimension 16"),
    (lambda i, q: i.search(q[:, :-1]), ValueError, "dimension 15"),
    (lambda i, q: i.add(_nan(q)), ValueError, "NaN or infinity .* row 3"),
    (lambda i, q: i.add(_inf(q)), ValueError, "NaN or infinity .* row 1"),
    (lambda i, q: i.add(_too_big(q)), ValueError, "beyond float32"),
    (lambda i, q: i.search(_nan(q)), ValueError, "NaN or infinity"),
    (lambda i, q: i.search(q, k=N + 1), ValueError, f"k = {N + 1} is larger than the index"),
    (lambda i, q: i.search(q, k=0), ValueError, "k must be a positive integer"),
    (lambda i, q: i.add(q.astype(object)), TypeError, "array of numbers, not of dtype object"),
    (lambda i, q: i.add([["a"] * DIM]), TypeError, "array of numbers"),
    (lambda i, q: i.add(q[None]), ValueError, "2-D array"),
    (lambda i, q: i.add(q, threads=0), ValueError, "threads must be a positive integer"),
    (lambda i, q: i.search(q, threads=-1), ValueError, "threads must be a positive integer"),
    (lambda i, q: i.search(q, epsilon=-0.1), ValueError, "epsilon must be a finite number >= 0"),
    (lambda i, q: i.search(q, epsilon=float("nan")), ValueError, "epsilon must be"),
])
def test_bad_input_is_refused_and_leaves_the_index_intact(index, uniform, call, error, message):
    queries = uniform[1][:20]
    before = index.search(queries, K)
    with pytest.raises(error, match=message):
        call(index, queries)
    assert len(index) == N
    for got, want in zip(index.search(queries, K), before):
        np.testing.assert_array_equal(got, want)


# ---- vectors too large to measure ----------------------------------------------
#
# The kernels sum in float32: a vector whose squared norm is past
# MAX_SQUARED_NORM could make a distance infinite or NaN (searches then
# return NaN distances, and the bounded one ids of -1 though k <= len).
# Such a vector is refused, by add and by search, naming its row, before
# anything of the index changes; one within the bound is measured finitely
# against any other.

def _with_norm(rows, row: int, squared_norm: float) -> np.ndarray:
    """rows as float32, row `row` rescaled to the given squared norm."""
    out = np.array(rows, dtype=np.float64)
    out[row] *= np.sqrt(squared_norm / (out[row] @ out[row]))
    return out.astype(np.float32)


def _scaled(rows, factor: float) -> np.ndarray:
    """Every element times factor, as float32: finite, but its squares are not."""
    return (np.asarray(rows) * factor).astype(np.float32)


def _with_nan(rows, row: int) -> np.ndarray:
    out = np.array(rows, dtype=np.float32)
    out[row, 1] = np.nan
    return out


def _same_index(a, b) -> None:
    """a and b hold the same graph (levels, lists) and answer alike."""
    np.testing.assert_array_equal(a.levels(), b.levels())
    for level in range(int(a.levels().max()) + 1):
        for x, y in zip(a.neighbours(level), b.neighbours(level)):
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("metric", ["l2", "ip"])
@pytest.mark.parametrize("call, message", [
    (lambda i, q, big: i.add(_with_norm(q, 3, big * 1.01)),
     r"vectors hold a vector too large to measure in row 3: its squared norm, 4\.3e\+37, is past"),
    (lambda i, q, big: i.add(_scaled(q, 3e37)), "vectors hold a vector too large to measure in row 0"),
    (lambda i, q, big: i.search(_with_norm(q, 3, big * 1.01), K),
     "queries hold a vector too large to measure in row 3"),
    (lambda i, q, big: i.search(_scaled(q, 3e37), K, epsilon=0.1),
     "queries hold a vector too large to measure in row 0"),
    # The C entry points check for themselves, NaN too.
    (lambda i, q, big: i._core.add(_with_norm(q, 3, big * 1.01), 2), "vectors: row 3 is too large to measure"),
    (lambda i, q, big: i._core.add(_with_nan(q, 3), 2), "vectors: row 3 holds NaN or infinity"),
    (lambda i, q, big: i._core.search(_with_norm(q, 3, big * 1.01), K, K, 2),
     "queries: row 3 is too large to measure"),
    (lambda i, q, big: i._core.search(_with_nan(q, 3), K, K, 2, 0.1),
     "queries: row 3 holds NaN or infinity"),
], ids=["add", "add 3e37", "search", "bounded search 3e37", "C add", "C add NaN", "C search",
        "C bounded search NaN"])
def test_vectors_too_large_to_measure_are_refused(knn, metric, call, message):
    data, queries = make_data("uniform", n=300, queries=20)
    idx, twin = (knn.Index(DIM, M, EFC, metric, seed=5) for _ in range(2))
    for i in (idx, twin):
        i.add(data[:200], threads=1)
    with pytest.raises(ValueError, match=message):
        call(idx, queries, knn.MAX_SQUARED_NORM)
    # Refused before any node was claimed or any level drawn: the index goes
    # on as its twin that never saw the call.
    assert len(idx) == 200
    for i in (idx, twin):
        i.add(data[200:], threads=1)
    _same_index(idx, twin)
    for got, want in zip(idx.search(queries, K), twin.search(queries, K)):
        np.testing.assert_array_equal(got, want)


# Vectors just within the bound, half of them the others' opposites: the
# farthest pairs the bound allows, 4 * MAX_SQUARED_NORM apart in squared L2,
# each measured by a search that returns every node.
@pytest.mark.parametrize("metric", ["l2", "ip"])
@pytest.mark.parametrize("search", [{"ef": 32}, {"epsilon": 0.1}])
def test_vectors_at_the_bound_are_measured_finitely(knn, metric, search):
    rng = np.random.default_rng(11)
    ways = rng.standard_normal((150, DIM))
    ways /= np.linalg.norm(ways, axis=1, keepdims=True)
    data = (np.concatenate([ways, -ways]) * np.sqrt(0.999 * knn.MAX_SQUARED_NORM)).astype(np.float32)
    assert (knn.squared_norms(data) <= knn.MAX_SQUARED_NORM).all()
    idx = knn.Index(DIM, M, EFC, metric)
    idx.add(data, threads=2)
    queries = data[rng.permutation(len(data))[:40]]
    # Every node, the opposite of the query among them.
    ids, dists = idx.search(queries, len(data), threads=2, **search)
    assert np.isfinite(dists).all() and (np.sort(ids, axis=1) == np.arange(len(data))).all()
    d64, q64 = data.astype(np.float64), queries.astype(np.float64)
    if metric == "l2":
        want = ((q64[:, None, :] - d64[ids]) ** 2).sum(axis=2)
    else:
        want = 1 - np.einsum("qd,qkd->qk", q64, d64[ids])
    np.testing.assert_allclose(dists, want, rtol=1e-4, atol=1e-4 * knn.MAX_SQUARED_NORM)


# The arrays an add that grows the index makes, in the order it makes them
# (before any record's), and the two arrays of a search's result.
INDEX_ARRAYS = ("blocks", "levels", "upper_off", "locks", "parent", "upper")
RESULT_DTYPES = {"ids": np.dtype(np.int64), "distances": np.dtype(np.float32)}


def _misaligned(a, made):
    """A copy of a, one byte off its elements' alignment."""
    raw = np.zeros(a.nbytes + a.itemsize, np.uint8)
    out = raw[1:1 + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _read_only(a, made):
    a.flags.writeable = False
    return a


def _memory_of(name):
    """An array of a's type and shape in the memory of an earlier one."""
    def spoil(a, made):
        return made[name].reshape(-1).view(np.uint8)[:a.nbytes].view(a.dtype).reshape(a.shape)
    return spoil


# What a stand-in np (through grown) or numpy.empty hands back in place of
# one array.  None: the array is usable, only its contents are not zero,
# and the add must not rely on them.
@pytest.mark.parametrize("target, spoil, error, message", [
    ("levels", lambda a, made: a[:len(a) // 2], ValueError,
     "array for levels has length 1024, expected 2048"),
    ("upper_off", lambda a, made: np.zeros(a.shape, np.uint8), ValueError,
     "array for upper_off holds elements of format 'B' and size 1, expected int32"),
    ("upper", lambda a, made: np.zeros(a.shape, np.float32), ValueError,
     "array for upper holds elements of format 'f' and size 4, expected int32"),
    ("locks", lambda a, made: a.reshape(-1, 1), ValueError,
     "array for locks has 2 dimensions, expected 1"),
    ("blocks", _misaligned, ValueError, "array for blocks is not aligned to its 4-byte elements"),
    ("parent", _read_only, ValueError, "array for parent is not writable"),
    ("parent", lambda a, made: np.repeat(a, 2)[::2], ValueError, "array for parent is not C-contiguous"),
    ("levels", _memory_of("blocks"), ValueError, "array for levels overlaps the memory of blocks"),
    ("locks", lambda a, made: a.tolist(), TypeError, "bytes-like object"),
    ("blocks", lambda a, made: np.full(a.shape, 3, a.dtype), None, None),
    ("upper", lambda a, made: np.full(a.shape, 3, a.dtype), None, None),
    ("parent", lambda a, made: np.full(a.shape, 3, a.dtype), None, None),
    ("ids", lambda a, made: a[:1], ValueError, r"array for ids has shape \(1, 10\), expected \(20, 10\)"),
    ("ids", lambda a, made: a[0], ValueError, "array for ids has 1 dimensions, expected 2"),
    ("ids", lambda a, made: np.zeros(a.shape, np.int32), ValueError,
     "array for ids holds elements of format 'i' and size 4, expected int64"),
    ("distances", lambda a, made: np.zeros(a.shape, np.float64), ValueError,
     "array for distances holds elements of format 'd' and size 8, expected float32"),
    ("distances", lambda a, made: np.asfortranarray(a), ValueError,
     "array for distances is not C-contiguous"),
    ("ids", _read_only, ValueError, "array for ids is not writable"),
    ("distances", _misaligned, ValueError, "array for distances is not aligned to its 4-byte elements"),
    ("distances", _memory_of("ids"), ValueError, "array for ids overlaps the memory of distances"),
    ("ids", _memory_of("blocks"), ValueError, "array for ids overlaps the memory of blocks"),
])
def test_unusable_arrays_from_numpy_are_refused(knn, monkeypatch, target, spoil, error, message):
    data, queries = make_data("uniform", n=1200, queries=20)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data[:200], threads=1)
    before = idx.search(queries, K, threads=1)
    made = {}   # the index's new arrays, then the search's, by name

    def allocate(routine, *args, **kwargs):
        array = getattr(np, routine)(*args, **kwargs)
        name = INDEX_ARRAYS[len(made)] if len(made) < len(INDEX_ARRAYS) else None
        if name is not None:
            made[name] = array
        return spoil(array, made) if name == target else array

    real_empty = np.empty

    def empty(shape, dtype):
        array = real_empty(shape, dtype)
        name = next(n for n, d in RESULT_DTYPES.items() if d == np.dtype(dtype))
        made[name] = array
        return spoil(array, made) if name == target else array

    with NumpyStandIn(allocate):
        grow = lambda: idx.add(data[200:], threads=1)  # noqa: E731
        if target in INDEX_ARRAYS and error is not None:
            with pytest.raises(error, match=message):
                grow()
            assert len(idx) == 200
        else:
            grow()
    if target in RESULT_DTYPES:
        searched = idx.search(queries, K, threads=1)
        with monkeypatch.context() as patch:
            patch.setattr(np, "empty", empty)
            with pytest.raises(error, match=message):
                idx.search(queries, K, threads=1)
        for got, want in zip(idx.search(queries, K, threads=1), searched):
            np.testing.assert_array_equal(got, want)
    elif error is not None:
        for got, want in zip(idx.search(queries, K, threads=1), before):
            np.testing.assert_array_equal(got, want)
        idx.add(data[200:], threads=1)
    assert target in made
    check_graph(idx, 1200)


# The C entry points take arrays from their caller as untrusted as any.
@pytest.mark.parametrize("call, message", [
    (lambda c, q: c.add(_misaligned(q, {}), 1), "vectors must be aligned to their 4-byte elements"),
    (lambda c, q: c.search(_misaligned(q, {}), K, K, 1), "queries must be aligned"),
    (lambda c, q: c.add(q.astype(np.float64), 1), "vectors must be a C-contiguous float32 array"),
    (lambda c, q: c.search(q[:, :-1].copy(), K, K, 1), r"queries must be .* of shape \(n, 16\)"),
])
def test_c_entry_points_refuse_unusable_arrays(index, uniform, call, message):
    queries = uniform[1][:20].astype(np.float32)
    before = index.search(queries, K)
    with pytest.raises(ValueError, match=message):
        call(index._core, queries)
    assert len(index) == N
    for got, want in zip(index.search(queries, K), before):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("make, error, message", [
    (lambda knn: knn.Index(0), ValueError, "dim must be"),
    (lambda knn: knn.Index(DIM, M=1), ValueError, "M must be"),
    (lambda knn: knn.Index(DIM, ef_construction=0), ValueError, "ef_construction must be"),
    (lambda knn: knn.Index(DIM, metric="cosine"), ValueError, "metric must be one of"),
    (lambda knn: knn.Index(DIM, search_cache=-1), ValueError, "search_cache must not be negative"),
    (lambda knn: knn.Index(DIM, search_cache=2**20 + 1), ValueError,
     r"search_cache must be at most 2\*\*20 \(1048576\)"),
])
def test_bad_parameters_are_refused(knn, make, error, message):
    with pytest.raises(error, match=message):
        make(knn)


def test_empty_index(knn):
    idx = knn.Index(DIM)
    assert len(idx) == 0
    with pytest.raises(ValueError, match="the index is empty"):
        idx.search(np.zeros((1, DIM)), 1)
    assert len(idx.add(np.zeros((0, DIM)))) == 0 and len(idx) == 0
    idx.add(np.ones((1, DIM)))
    ids, dists = idx.search(np.zeros((2, DIM)), 1)
    np.testing.assert_array_equal(ids, [[0], [0]])
    np.testing.assert_allclose(dists, [[DIM], [DIM]])


@pytest.mark.parametrize("threads", [1, 6])
def test_failed_growth_becomes_the_exception(knn, monkeypatch, uniform, threads):
    """A fresh index cannot grow its arrays; an index with records for one
    thread cannot make records for six.  Either way the add fails cleanly
    and the index stays usable, with consecutive ids."""
    data, queries, truth = uniform
    idx = knn.Index(DIM, M, EFC)
    if threads > 1:
        idx.add(data[:200], threads=1)
    before = len(idx)
    with monkeypatch.context() as patch:
        # Every allocation fails.
        patch.setattr(quorvel.scratch, "np", NumpyStandIn(fail_above=-1))
        with pytest.raises(MemoryError, match="^injected: allocation "):
            idx.add(data[before:before + 300], threads=threads)
    assert len(idx) == before
    np.testing.assert_array_equal(idx.add(data[before:], threads=threads), np.arange(before, N))
    assert recall(idx.search(queries, K)[0], truth) >= 0.97


# ---- files ---------------------------------------------------------------------

def fnv1a(data: bytes) -> int:
    h = 1469598103934665603
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & (2**64 - 1)
    return h


def _with_checksum(body: bytes) -> bytes:
    return body + struct.pack("<Q", fnv1a(body))


HEADER = struct.Struct("<8sII10q")
HEADER_FIELDS = ("dim", "M", "ef_construction", "metric", "seed", "count", "entry",
                 "upper_words", "block_words", "search_cache")


class IndexFile:
    """A saved index taken apart: its header fields, and writable views of
    its arrays (blocks, levels, upper_off, upper) into one copy of its bytes,
    which bytes() puts back together with a checksum that matches."""

    def __init__(self, data: bytes):
        magic, version, size, *values = HEADER.unpack_from(data)
        self.head = dict(zip(HEADER_FIELDS, values))
        self.body = bytearray(data[:-8])
        n, h = self.head["count"], self.head
        at = HEADER.size

        def view(dtype, count):
            nonlocal at
            out = np.frombuffer(self.body, dtype, count, at)
            at += out.nbytes
            return out

        self.blocks = view(np.int32, n * h["block_words"]).reshape(n, h["block_words"])
        self.levels = view(np.int8, n)
        self.upper_off = view(np.int32, n)
        self.upper = view(np.int32, h["upper_words"])

    def vector(self, v: int) -> np.ndarray:
        return self.blocks[v, :self.head["dim"]].view(np.float32)

    def links(self, v: int, level: int) -> np.ndarray:
        """Node v's list on level: ids + 1, then 0s."""
        M, start = self.head["M"], (self.head["dim"] + 3) // 4 * 4
        if level == 0:
            return self.blocks[v, start:start + 2 * M]
        off = self.upper_off[v] + (level - 1) * M
        return self.upper[off:off + M]

    def nodes(self, level: int) -> np.ndarray:
        """The nodes whose top level is `level`, apart from the entry point."""
        found = np.flatnonzero(self.levels == level)
        return found[found != self.head["entry"] & 0xFFFFFFFF]

    def set_head(self, **fields) -> None:
        """Header fields rewritten; the views keep the layout of the saved file."""
        magic, version, size, *values = HEADER.unpack_from(self.body)
        values = {**dict(zip(HEADER_FIELDS, values)), **fields}
        HEADER.pack_into(self.body, 0, magic, version, size, *(values[f] for f in HEADER_FIELDS))

    def bytes(self) -> bytes:
        return _with_checksum(bytes(self.body))


def forged(edit):
    """A spoiler that edits a saved index's arrays and recomputes its checksum."""
    def spoil(data: bytes) -> bytes:
        f = IndexFile(data)
        edit(f)
        return f.bytes()
    spoil.__name__ = edit.__name__
    return spoil


def _level_1_link_to_a_level_0_node(f):
    v, u = f.nodes(1)[0], f.nodes(0)[0]
    f.links(v, 1)[0] = u + 1


def _upper_offset_at_the_end(f):
    f.upper_off[f.nodes(1)[0]] = f.head["upper_words"]


def _upper_row_one_word_past_the_end(f):
    f.upper_off[f.nodes(1)[0]] = f.head["upper_words"] - f.head["M"] + 1


def _upper_rows_overlap(f):
    a, b = f.nodes(1)[:2]
    f.upper_off[b] = f.upper_off[a]


def _lowest_upper_rows_overlap(f):
    """The second row of the upper lists, by offset, starts inside the first."""
    nodes = np.flatnonzero(f.levels > 0)
    first, second = nodes[np.argsort(f.upper_off[nodes], kind="stable")[:2]]
    f.upper_off[second] = f.upper_off[first] + 1


def _upper_row_owned_by_no_node(f):
    f.levels[f.nodes(1)[0]] = 0


def _level_out_of_range(f):
    f.levels[5] = 64


def _negative_link(f):
    f.links(5, 0)[0] = -7


def _link_after_the_end(f):
    """A live id behind the 0 that ends a list, which an add would append over."""
    v = next(v for v in range(len(f.levels)) if f.links(v, 0)[-2] == 0)
    f.links(v, 0)[-1] = v + 2


def _link_twice(f):
    row = f.links(5, 0)
    row[1] = row[0]


def _link_to_itself(f):
    f.links(5, 0)[0] = 5 + 1


def _nan_vector(f):
    f.vector(7)[3] = np.nan


def _infinite_vector(f):
    f.vector(7)[0] = -np.inf


def _entry_below_the_top(f):
    f.set_head(entry=int(f.nodes(0)[0]))


def _search_cache_too_long(f):
    f.set_head(search_cache=2**20 + 1)


def _forged_link(data: bytes, n: int, dim: int) -> bytes:
    """A neighbour id out of range (lists hold ids + 1), with a checksum that matches."""
    header = 8 + 4 + 4 + 10 * 8
    first_link = header + 4 * ((dim + 3) // 4 * 4)   # node 0's first neighbour
    out = bytearray(data[:-8])
    out[first_link:first_link + 4] = struct.pack("<i", n + 1)
    return _with_checksum(bytes(out))


def _version(data: bytes) -> bytes:
    out = bytearray(data)
    out[8:12] = struct.pack("<I", 99)
    return bytes(out)


def _flip(data: bytes) -> bytes:
    out = bytearray(data)
    out[len(out) // 2] ^= 0x40
    return bytes(out)


@pytest.mark.parametrize("spoil, message", [
    (lambda d: d[: len(d) // 2], "truncated"),
    (lambda d: d[:50], "truncated header"),
    (lambda d: d + b"\0", "longer than its header says"),
    (_flip, "checksum mismatch"),
    (_version, "format version 99"),
    (lambda d: b"PK\x03\x04" + d[4:], "signature"),
    (lambda d: b"", "signature"),
    (lambda d: _forged_link(d, N, DIM), "neighbour id is out of range"),
    (forged(_level_1_link_to_a_level_0_node), "neighbour id is out of range"),
    (forged(_negative_link), "neighbour id is out of range"),
    (forged(_upper_offset_at_the_end), "upper lists lie outside the file"),
    (forged(_upper_row_one_word_past_the_end), "upper lists lie outside the file"),
    (forged(_upper_rows_overlap), "two nodes' upper lists overlap"),
    (forged(_lowest_upper_rows_overlap), "two nodes' upper lists overlap"),
    (forged(_upper_row_owned_by_no_node), "words that no node owns"),
    (forged(_level_out_of_range), "a node level is out of range"),
    (forged(_link_after_the_end), "a neighbour list goes on after its end"),
    (forged(_link_twice), "holds a node twice"),
    (forged(_link_to_itself), "or the node itself"),
    (forged(_nan_vector), "a vector holds NaN or infinity"),
    (forged(_infinite_vector), "a vector holds NaN or infinity"),
    (forged(_entry_below_the_top), "the entry point is not a node of the top level"),
    (forged(_search_cache_too_long), "parameters out of range"),
], ids=lambda case: None if getattr(case, "__name__", "<lambda>") == "<lambda>" else case.__name__)
def test_bad_files_are_refused(knn, index, tmp_path, spoil, message):
    good = tmp_path / "good.idx"
    index.save(good)
    bad = tmp_path / "bad.idx"
    bad.write_bytes(spoil(good.read_bytes()))
    with pytest.raises(ValueError, match=message):
        knn.Index.load(bad)


def test_the_longest_search_cache_is_kept_through_a_file(knn, tmp_path):
    idx = knn.Index(DIM, search_cache=2**20)
    idx.add(np.ones((2, DIM)))
    idx.save(tmp_path / "index.idx")
    assert knn.Index.load(tmp_path / "index.idx")._core.search_cache == 2**20


def test_save_and_load_round_trip(knn, index, uniform, tmp_path):
    path = tmp_path / "index.idx"
    index.save(path)
    loaded = knn.Index.load(path)
    assert (len(loaded), loaded.dim, loaded.M, loaded.ef_construction, loaded.metric) == \
        (N, DIM, M, EFC, "l2")
    for got, want in zip(loaded.search(uniform[1], K), index.search(uniform[1], K)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(loaded.levels(), index.levels())
    # It goes on growing like the original.
    more = make_data("uniform", n=300, seed=9)[0]
    np.testing.assert_array_equal(loaded.add(more, threads=2), np.arange(N, N + 300))
    check_graph(loaded, N + 300)
    loaded.save(path)
    assert len(knn.Index.load(path)) == N + 300


def test_saves_and_loads_of_one_path_meet_whole_files(knn, index, uniform, tmp_path):
    """Threads save two indexes of different sizes to one path while others
    load it: every load finds one of them whole, and no save fails or leaves
    a file of its own behind."""
    small = knn.Index(DIM, M, EFC)
    small.add(uniform[0][:200], threads=1)
    path = tmp_path / "shared.idx"
    small.save(path)
    umask = os.umask(0)
    os.umask(umask)
    rounds = max(10, int(25 * soak.SCALE))
    errors, sizes = [], []
    saving = threading.Barrier(4 + 3)
    done = threading.Event()

    def saver(idx):
        try:
            saving.wait()
            for _ in range(rounds):
                idx.save(path)
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    def loader():
        # One load at least, also by a loader that the scheduler starts only
        # after the saves have ended.
        try:
            saving.wait()
            while True:
                sizes.append(len(knn.Index.load(path)))
                if done.is_set():
                    break
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    savers = [threading.Thread(target=saver, args=(idx,)) for idx in (small, index) * 2]
    loaders = [threading.Thread(target=loader) for _ in range(3)]
    for t in savers + loaders:
        t.start()
    for t in savers:
        t.join()
    done.set()
    for t in loaders:
        t.join()
    assert not errors
    assert sizes and set(sizes) <= {200, N}
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    # Made like any new file of the folder, not readable by the owner alone.
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_a_failed_save_leaves_the_old_file_alone(knn, index, tmp_path, monkeypatch, failing):
    path = tmp_path / "index.idx"
    path.write_bytes(b"the old file")

    def fail(*args):
        raise OSError(28, "injected: no space left")

    monkeypatch.setattr(knn.os, failing, fail)
    with pytest.raises(OSError, match="injected"):
        index.save(path)
    monkeypatch.undo()
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    assert path.read_bytes() == b"the old file"


# ---- a temporary name already taken ---------------------------------------------

def test_a_taken_temporary_name_is_skipped(knn, index, tmp_path, monkeypatch):
    """Another program makes the file the save picked for its temporary one
    just before the save opens it: the save writes under another name and
    leaves that file as it is."""
    path = tmp_path / "index.idx"
    real_open = os.open
    taken = []

    def open_after_another(name, flags, *args):
        if not taken:
            theirs = real_open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(theirs, b"another program's file")
            os.close(theirs)
            taken.append(Path(name))
        return real_open(name, flags, *args)

    monkeypatch.setattr(knn.os, "open", open_after_another)
    index.save(path)
    monkeypatch.undo()
    (theirs,) = taken
    assert theirs.read_bytes() == b"another program's file"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, theirs.name])
    assert len(knn.Index.load(path)) == N


# ---- files: what save leaves and what load reads ---------------------------------

# A save over a file keeps that file's permissions (an index kept private
# stays private); a new file gets those of any file made in the folder.
@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o444, None], ids=["0600", "0640", "0444", "new"])
def test_save_keeps_the_mode_of_the_file_it_replaces(knn, index, tmp_path, old_mode):
    path = tmp_path / "index.idx"
    if old_mode is not None:
        path.write_bytes(b"the old file")
        path.chmod(old_mode)
    umask = os.umask(0)
    os.umask(umask)
    index.save(path)
    assert path.stat().st_mode & 0o7777 == (0o666 & ~umask if old_mode is None else old_mode)
    assert len(knn.Index.load(path)) == N


def test_save_syncs_the_folder_after_the_rename(knn, index, tmp_path, monkeypatch):
    """The file's bytes reach the disk before the rename, and the folder's
    entry after it: a crash then leaves the old file or the new one."""
    events = []
    fsync, replace = os.fsync, os.replace

    def recorded_fsync(fd):
        folder = os.path.samestat(os.fstat(fd), os.stat(tmp_path))
        events.append("fsync folder" if folder else "fsync file")
        fsync(fd)

    def recorded_replace(*args):
        events.append("rename")
        replace(*args)

    monkeypatch.setattr(knn.os, "fsync", recorded_fsync)
    monkeypatch.setattr(knn.os, "replace", recorded_replace)
    index.save(tmp_path / "index.idx")
    assert events == ["fsync file", "rename", "fsync folder"]


# Loads one path in a child, whose address space is limited where no
# sanitizer runtime needs more, and prints what it raised.
_LOAD_CHILD = """
import os, resource, sys
if not os.environ.get("LD_PRELOAD") and "TSAN_OPTIONS" not in os.environ:
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import knn_index
try:
    knn_index.Index.load(sys.argv[1])
    print("loaded")
except Exception as e:
    print(type(e).__name__, e)
"""


def _fifo(tmp_path, good):
    os.mkfifo(tmp_path / "fifo")
    return tmp_path / "fifo"


def _file(tmp_path, data):
    (tmp_path / "bad.idx").write_bytes(data)
    return tmp_path / "bad.idx"


def _huge(good: bytes) -> bytes:
    """A header that declares 2**31 - 1 nodes of the largest blocks, some 570 TB."""
    f = IndexFile(good)
    dim, M = 65536, 256
    f.set_head(dim=dim, M=M, count=2**31 - 1, block_words=((dim + 3) // 4 * 4 + 2 * M + 15) // 16 * 16)
    return f.bytes()


# Each case is refused from the header and the file's kind and size, before
# its body is read: /dev/zero has no end, and a FIFO blocks its reader.
@pytest.mark.parametrize("make, message", [
    (lambda tmp, good: "/dev/zero", "'/dev/zero' is a character device, not a regular file"),
    (_fifo, "is a FIFO, not a regular file"),
    (lambda tmp, good: tmp, "is a directory, not a regular file"),
    (lambda tmp, good: _file(tmp, good[:len(good) // 2]), r"truncated \(shorter than its header says\)"),
    (lambda tmp, good: _file(tmp, good + b"\0" * 4096), "longer than its header says"),
    (lambda tmp, good: _file(tmp, _huge(good)), r"truncated \(shorter than its header says\)"),
    (lambda tmp, good: _file(tmp, good[:60]), "truncated header"),
], ids=["/dev/zero", "FIFO", "directory", "truncated", "trailing bytes", "huge header", "short header"])
def test_load_refuses_what_is_not_a_regular_file_of_its_size(index, example_path, tmp_path, make,
                                                              message):
    good = tmp_path / "good.idx"
    index.save(good)
    path = make(tmp_path, good.read_bytes())
    try:
        done = subprocess.run([sys.executable, "-c", _LOAD_CHILD, str(path)], capture_output=True,
                              text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(example_path)})
    except subprocess.TimeoutExpired:
        pytest.fail(f"loading {path} hung")
    assert done.returncode == 0, done.stderr
    assert re.match(f"ValueError not a readable index file: .*{message}", done.stdout), done.stdout


# ---- files: graphs that later operations could not use ----------------------------
#
# Later adds keep every node reachable by a tree of level-0 edges that run
# both ways (_graph.hpp), and a load hangs the file's nodes in one.  A file
# whose level 0 holds no such tree is refused, naming a node it leaves
# out: loaded, its nodes would be lost to searches from the start or to the
# merges of later adds.

def _lists_of_level_0(f, lists) -> None:
    """Every level-0 list rewritten: lists[v], the ids node v holds."""
    for v, ids in enumerate(lists):
        row = f.links(v, 0)
        row[:] = 0
        row[:len(ids)] = np.asarray(ids, dtype=np.int32) + 1


def _no_links(f):
    _lists_of_level_0(f, [[]] * len(f.levels))


def _star(f):
    """Every node holds the entry point, which holds the first 2 M others."""
    n, e = len(f.levels), f.head["entry"] & 0xFFFFFFFF
    others = [v for v in range(n) if v != e]
    _lists_of_level_0(f, [others[:2 * f.head["M"]] if v == e else [e] for v in range(n)])


def _ring(f):
    """Each node holds the next: every node is reached, over one-way edges only."""
    n = len(f.levels)
    _lists_of_level_0(f, [[(v + 1) % n] for v in range(n)])


def _two_halves(f):
    """The lists keep only the nodes of their own half: two graphs in one."""
    n = len(f.levels)
    lists = [[x - 1 for x in f.links(v, 0) if x > 0] for v in range(n)]
    _lists_of_level_0(f, [[x for x in ids if (x < n // 2) == (v < n // 2)]
                          for v, ids in enumerate(lists)])


@pytest.mark.parametrize("edit, message", [
    (_no_links, r"node \d+ is not reached from the entry point on level 0"),
    (_star, r"node \d+ is not reached from the entry point on level 0"),
    (_ring, r"node \d+ is reached from the entry point on level 0 only over edges that run one way"),
    (_two_halves, r"node \d+ is not reached from the entry point on level 0"),
], ids=["no links", "star", "ring", "two halves"])
def test_graphs_that_later_operations_could_not_use_are_refused(knn, index, tmp_path, edit, message):
    good = tmp_path / "good.idx"
    index.save(good)
    bad = tmp_path / "bad.idx"
    bad.write_bytes(forged(edit)(good.read_bytes()))
    with pytest.raises(ValueError, match=f"not a readable index file: {message}"):
        knn.Index.load(bad)


# Every file that save writes loads, whatever built it: many threads, small
# lists, exact copies (whose lists the heuristic empties the most), and a
# loaded index grown further.  No path need exist on the upper levels (at
# M 2 most of their nodes are out of reach there), and none is asked for.
@pytest.mark.parametrize("kind, M_small, threads", [
    ("uniform", 2, 8), ("duplicates", 2, 8), ("copies", 2, 8), ("copies", 8, 8),
    ("clustered", 3, 8), ("uniform", M, 1),
])
def test_every_file_that_save_writes_loads(knn, tmp_path, kind, M_small, threads):
    data = np.ones((N, DIM)) if kind == "copies" else make_data(kind)[0]
    idx = knn.Index(DIM, M_small, EFC)
    for part in np.array_split(data[:N // 2], 3):
        idx.add(part, threads=threads)
    path = tmp_path / "index.idx"
    idx.save(path)
    loaded = knn.Index.load(path)
    loaded.add(data[N // 2:], threads=threads)
    loaded.save(path)
    again = knn.Index.load(path)
    check_graph(again, N)
    ids, dists = again.search(data[:5], N, ef=N, threads=2)
    assert (np.sort(ids, axis=1) == np.arange(N)).all() and np.isfinite(dists).all()


# Values that sit on or next to a bound of what they forge.
_EDGES = (-2**31, -1, 0, 1, 2, 2**31 - 1)


def _forged_word(rng, f, v: int) -> int:
    n = len(f.levels)
    return int(rng.choice([*_EDGES, v, v + 1, n - 1, n, n + 1, int(rng.integers(0, n + 2))]))


def _mutate_bits(rng, f):
    """1 to 8 bits flipped, anywhere but in the checksum."""
    for at in rng.integers(0, len(f.body), int(rng.integers(1, 9))):
        f.body[at] ^= 1 << int(rng.integers(0, 8))


def _mutate_head(rng, f):
    name = HEADER_FIELDS[int(rng.integers(0, len(HEADER_FIELDS)))]
    f.set_head(**{name: int(rng.choice([*_EDGES, 2**31, 2**63 - 1, -2**63,
                                        f.head[name] - 1, f.head[name] + 1]))})


def _mutate_link(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    row = f.links(v, int(rng.integers(0, max(f.levels[v], 0) + 1)))
    if len(row):   # an earlier mutation may have moved the row out of the file
        row[int(rng.integers(0, len(row)))] = _forged_word(rng, f, v)


def _mutate_level(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    f.levels[v] = int(rng.choice([-128, -1, 0, 1, 2, 3, 63, 64, 127]))


def _mutate_upper_off(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    words, M = f.head["upper_words"], f.head["M"]
    f.upper_off[v] = int(rng.choice([*_EDGES, words, words - M, words - M + 1,
                                     f.upper_off[int(rng.integers(0, len(f.levels)))],
                                     int(rng.integers(0, words + 1))]))


def _mutate_vector(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    f.vector(v)[int(rng.integers(0, f.head["dim"]))] = rng.choice(
        [np.nan, np.inf, -np.inf, 3e38, -0.0, 1e-45])


def _mutate_list_tail(rng, f):
    """A word just past the 0 that ends a list: the next id an add appends there."""
    v = int(rng.integers(0, len(f.levels)))
    row = f.links(v, int(rng.integers(0, max(f.levels[v], 0) + 1)))
    end = int(np.argmin(row != 0)) if len(row) and not row.all() else len(row)
    if end + 1 < len(row):
        row[end + 1] = _forged_word(rng, f, v)


_MUTATIONS = (_mutate_bits, _mutate_head, _mutate_link, _mutate_list_tail, _mutate_level,
              _mutate_upper_off, _mutate_vector)


def mutants(data: bytes, count: int, seed: int = 0):
    """(what, bytes) of `count` mutants of a saved index, each with a checksum
    that matches, so that the checks of the structure are what they meet: one
    to three mutations of the table above, or a truncation."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        f = IndexFile(data)
        if i % 10 == 9:
            cut = int(rng.integers(0, len(f.body)))
            yield f"cut at {cut}", _with_checksum(bytes(f.body[:cut]))
            continue
        picked = [_MUTATIONS[int(j)] for j in rng.integers(0, len(_MUTATIONS), rng.integers(1, 4))]
        for mutate in picked:
            mutate(rng, f)
        yield " + ".join(m.__name__ for m in picked), f.bytes()


# Loads the mutants of a folder from a first to a last number; one that
# loads must be a graph as adds build it (check), search, take more
# vectors, stay such a graph, and save a file that loads again.  Prints a
# line before each mutant, so a crash or a hang names the one that caused
# it.
_MUTANT_CHILD = """
import sys
from pathlib import Path
import numpy as np
import knn_index


def check(idx):
    # Every list holds distinct nodes of its level, none the node itself.
    n, levels = len(idx), idx.levels()
    for level in range(int(levels.max()) + 1 if n else 0):
        width = 1 + (2 * idx.M if level == 0 else idx.M)
        rows = np.frombuffer(idx._core.links(level), np.int32).reshape(n, width)
        ids = np.where(np.arange(width - 1) < rows[:, :1], rows[:, 1:], -1)
        live = ids >= 0
        assert (ids[live] < n).all() and (levels[ids[live]] >= level).all(), level
        assert not (ids == np.arange(n)[:, None]).any(), level
        ordered = np.sort(ids, axis=1)
        assert not ((ordered[:, 1:] == ordered[:, :-1]) & (ordered[:, 1:] >= 0)).any(), level


rng = np.random.default_rng(0)
folder, first, last = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
for i in range(first, last):
    path = folder / f"mutant-{i:05}.idx"
    print("begin", path.name, flush=True)
    try:
        idx = knn_index.Index.load(path)
    except ValueError as e:
        print("refused", path.name, e, flush=True)
        continue
    check(idx)
    queries = rng.random((5, idx.dim))
    if len(idx):
        idx.search(queries, 1, threads=2)
        idx.search(queries, 1, threads=2, epsilon=0.2)
    idx.add(rng.random((30, idx.dim)), threads=2)
    check(idx)
    idx.search(queries, 3, threads=2)
    again = path.with_suffix(".again")
    idx.save(again)
    assert len(knn_index.Index.load(again)) == len(idx)
    print("loaded", path.name, flush=True)
"""


def test_mutated_files_load_and_work_or_are_refused(knn, example_path, tmp_path):
    data, _ = make_data("clustered", n=150, dim=5, seed=2)
    idx = knn.Index(5, 3, 16)
    idx.add(data, threads=2)
    good = tmp_path / "good.idx"
    idx.save(good)
    what = {}
    for i, (kind, mutant) in enumerate(mutants(good.read_bytes(), soak.MUTANTS)):
        path = tmp_path / f"mutant-{i:05}.idx"
        path.write_bytes(mutant)
        what[path.name] = kind
    env = {**os.environ, "PYTHONPATH": str(example_path)}
    half = soak.MUTANTS // 2
    children = [subprocess.Popen([sys.executable, "-c", _MUTANT_CHILD, str(tmp_path), str(a), str(b)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for a, b in [(0, half), (half, soak.MUTANTS)]]
    timeout = 60 + soak.MUTANTS / 10
    loaded, refused = set(), {}
    for child in children:
        try:
            out, err = child.communicate(timeout=timeout)
            ended = f"ended with {child.returncode}"
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            ended = f"hung for {timeout:.0f} s"
        lines = [line.split(" ", 2) for line in out.splitlines()]
        if child.returncode != 0:
            last = lines[-1][1] if lines else None
            pytest.fail(f"the child {ended} at mutant {last} ({what.get(last)}):\n{err[-3000:]}")
        loaded.update(name for verdict, name, *_ in lines if verdict == "loaded")
        refused.update((name, why) for verdict, name, why in (x for x in lines if x[0] == "refused"))
    assert len(loaded) + len(refused) == len(what)
    # Both outcomes are common, and no mutant stops at the checksum.
    assert len(loaded) > len(what) // 10 and len(refused) > len(what) // 3
    assert not [name for name, why in refused.items() if "checksum" in why]


# ---- the records ----------------------------------------------------------------

def test_records_of_every_family(knn, uniform, probe):
    """After adds on 3 threads and searches on 2 (or on every CPU, if fewer):
    one record per thread, each family sized as the index says.  Which
    thread takes how much of the work is the scheduler's affair (a thread
    that starts late may find none left), so what use shows is asserted of
    the records that did work, and of the family as a whole."""
    data, queries, _ = uniform
    idx = knn.Index(DIM, M, EFC, search_cache=100)
    idx.add(data, threads=3)
    idx.search(queries, K, ef=50, threads=2)
    inserts, searches = idx._core.records()
    assert (len(inserts), len(searches)) == (min(3, usable_cpus()), min(2, usable_cpus()))
    length = lambda r, f: probe.view(r, f)["len"]  # noqa: E731
    scalar = probe.get_scalar
    cap = idx.stats()["capacity"]
    for r in inserts + searches:
        # Every record's cache keeps the length it was made with.
        assert length(r, "cache_gen") == 100
    for r in inserts:
        assert length(r, "visit_gen") >= cap and length(r, "mark_gen") >= cap
        assert scalar(r, "lvl_stride") == max(EFC, 4 * M + 1)
        assert length(r, "dominated") >= EFC and length(r, "harvest_i") == 64 * M
        # Everything recorded has been applied.
        assert (scalar(r, "recording"), scalar(r, "harvest_n")) == (0, 0)
    for r in searches:
        assert length(r, "visit_gen") >= cap and length(r, "pool_d") >= 50
        assert scalar(r, "lvl_stride") == 1 and length(r, "dominated") == 0
    for family in (inserts, searches):
        # A record that measured a distance started a visit generation first.
        used = [r for r in family if scalar(r, "cache_hits") + scalar(r, "cache_misses") > 0]
        assert used and all(scalar(r, "cur_visit_gen") > 0 for r in used)
    # Marks were used by merges, and the short cache served some distances.
    assert max(scalar(r, "cur_mark_gen") for r in inserts) > 0
    assert sum(scalar(r, "cache_hits") for r in inserts) > 0
    stats = idx.stats()
    assert stats["insert_cache_hits"] > 0 and stats["search_record_bytes"] > 0


@pytest.mark.parametrize("rows_per_thread, kept", [(100, "all"), (1024, "one")])
def test_a_long_add_keeps_one_insert_record(knn, probe, rows_per_thread, kept):
    """A short add keeps a record per thread for the next one; a long add (a
    build) keeps one, and the cache counts of those that went still count.
    The test holds the records of a first, short add, so that it can read
    the counts of those that go.  How many misses each takes is the
    scheduler's affair (a thread that starts late may find no vector left),
    so each starts from a count of its own, which no add reaches."""
    threads = min(3, usable_cpus())
    if threads < 2:
        pytest.skip("needs two CPUs")
    data = np.random.default_rng(7).random((threads + rows_per_thread * threads, DIM),
                                           dtype=np.float32)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data[:threads], threads=threads)
    held, _ = idx._core.records()
    assert len(held) == threads
    for j, r in enumerate(held):
        probe.set_scalar(r, "cache_misses", 10**12 * (j + 1))
    idx.add(data[threads:], threads=threads)
    inserts, _ = idx._core.records()
    stats = idx.stats()
    assert stats["records_made"] == threads
    assert len(inserts) == (threads if kept == "all" else 1)
    assert all(any(r is h for h in held) for r in inserts)
    assert stats["insert_cache_misses"] == sum(probe.get_scalar(r, "cache_misses") for r in held)


# ---- the cache hits of records that went -------------------------------------------

def test_cache_hits_of_records_that_went_still_count(knn, probe):
    """The stats count the cache hits of every insert record, kept or gone.
    A short add on several threads keeps its records; a long add on one
    thread then keeps only the record it used, and the spares of the short
    add, which served distances from their caches, go."""
    threads = min(3, usable_cpus())
    if threads < 2:
        pytest.skip("needs two CPUs")
    data = np.random.default_rng(7).random((100 * threads + 1024, DIM), dtype=np.float32)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data[:100 * threads], threads=threads)
    # Held here, so that a record that goes can still be read.
    records, _ = idx._core.records()
    hits = lambda rs: sum(probe.get_scalar(r, "cache_hits") for r in rs)  # noqa: E731
    assert len(records) == threads and idx.stats()["insert_cache_hits"] == hits(records)
    idx.add(data[100 * threads:], threads=1)
    kept, _ = idx._core.records()
    assert len(kept) == 1
    gone = [r for r in records if all(r is not k for k in kept)]
    assert gone and hits(gone) > 0
    assert idx.stats()["insert_cache_hits"] == hits(records)


# A counter about to overflow, or one that is negative, must start a fresh
# generation without meeting the stamps already in the array: here every
# stamp holds the value a careless restart would reach first.
@pytest.mark.parametrize("counter, stamps", [("cur_visit_gen", "visit_gen"),
                                             ("cur_cache_gen", "cache_gen")])
@pytest.mark.parametrize("start, fill", [(INT32_MAX - 1, 1), (INT32_MAX, 1), (-1, 0)])
def test_generation_counters_wrap_around(knn, uniform, probe, counter, stamps, start, fill):
    data, queries, _ = uniform
    idx = knn.Index(DIM, M, EFC, search_cache=N)
    idx.add(data, threads=1)
    want = idx.search(queries[:5], K, threads=1)
    (record,) = idx._core.records()[1]
    np.frombuffer(probe.memory(record, stamps), dtype=np.int32)[:] = fill
    # Stale distances that would show if a stale stamp were believed.
    np.frombuffer(probe.memory(record, "cache_dist"), dtype=np.float64)[:] = -1.0
    probe.set_scalar(record, counter, start)
    del record
    for got, w in zip(idx.search(queries[:5], K, threads=1), want):
        np.testing.assert_array_equal(got, w)
    (record,) = idx._core.records()[1]
    assert 1 <= probe.get_scalar(record, counter) <= 5


# ---- the distance kernels -----------------------------------------------------------

def test_every_kernel_agrees_with_numpy(knn):
    rng = np.random.default_rng(4)
    kernels = knn._index.kernels()
    assert kernels[-1] == "portable" and knn._index.KERNEL == kernels[0]
    for dim in [*range(1, 41), 63, 100, 128, 257]:
        a = rng.standard_normal((1, dim), dtype=np.float32)
        b = rng.standard_normal((1, dim), dtype=np.float32)
        l2 = float(((a.astype(np.float64) - b) ** 2).sum())
        ip = 1 - (a.astype(np.float64) @ b.T.astype(np.float64)).item()
        for name in kernels:
            assert knn._index.distance(a, b, 0, name) == pytest.approx(l2, rel=1e-5, abs=1e-5)
            assert knn._index.distance(a, b, 1, name) == pytest.approx(ip, rel=1e-5, abs=1e-4)


# The farthest pair within the bound on squared norms, a vector and its
# opposite, measured by every kernel at lengths that take each one through
# its main loop and its tails, with the weight spread at random or evenly
# (where a float32 sum rounds up the most).
@pytest.mark.parametrize("even", [False, True], ids=["random", "even"])
@pytest.mark.parametrize("dim", [1, 5, 16, 33, 100, 65536])
def test_every_kernel_measures_the_farthest_pair_within_the_bound(knn, dim, even):
    a = np.ones((1, dim)) if even else np.random.default_rng(dim).standard_normal((1, dim))
    a = (a * np.sqrt(knn.MAX_SQUARED_NORM / (a @ a.T))).astype(np.float32)
    while knn.squared_norms(a)[0] > knn.MAX_SQUARED_NORM:   # float32 may round it past
        a *= np.float32(1 - 2**-20)
    norm = float(knn.squared_norms(a)[0])
    for name in knn._index.kernels():
        assert knn._index.distance(a, -a, 0, name) == pytest.approx(4 * norm, rel=1e-3)
        assert knn._index.distance(a, -a, 1, name) == pytest.approx(1 + norm, rel=1e-3)
        assert knn._index.distance(a, a, 1, name) == pytest.approx(1 - norm, rel=1e-3)


# distance measures the first rows, so each side needs one, of one length.
@pytest.mark.parametrize("a_shape, b_shape, message", [
    ((0, 16), (1, 16), "must each hold at least one row"),
    ((1, 16), (0, 16), "must each hold at least one row"),
    ((0, 10**8), (0, 10**8), "must each hold at least one row"),
    ((1, 16), (1, 15), r"b must be a C-contiguous float32 array of shape \(n, 16\)"),
    ((1, 15), (1, 16), r"b must be .* of shape \(n, 15\)"),
    ((16,), (1, 16), "a must be a 2-D array"),
    ((1, 1, 16), (1, 16), "a must be a 2-D array"),
    ((1, 16), (16,), r"b must be .* of shape \(n, 16\)"),
])
def test_distance_refuses_rows_it_cannot_measure(knn, a_shape, b_shape, message):
    a, b = np.ones(a_shape, np.float32), np.zeros(b_shape, np.float32)
    for name in knn._index.kernels():
        with pytest.raises(ValueError, match=message):
            knn._index.distance(a, b, 0, name)


# ---- the driver ---------------------------------------------------------------------

@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded build can run without the GIL")
def test_import_keeps_the_gil_disabled(example_path, fresh_python):
    out = fresh_python("""
        import sys, warnings
        warnings.simplefilter("error")
        import knn_index
        print(sys._is_gil_enabled())
    """, env={"PYTHONPATH": str(example_path), "PYTHON_GIL": ""})
    assert out.strip() == "False"


@pytest.mark.parametrize("extra", [[], ["--json", "--kind", "clustered", "--ef", "8", "32"]])
def test_driver_reports_every_thread_count(example_path, extra):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), "--n", "1500", "--dim", "8",
         "--queries", "120", "--threads", "1", "3", "--seed", "5", *extra],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1500/1500" in done.stderr
    if extra:
        result = json.loads(done.stdout)
        assert [(r["ef"], r["threads"]) for r in result["results"]] == \
            [(8, 1), (8, 3), (32, 1), (32, 3)]
        assert all(r["same_as_first"] for r in result["results"])
        assert result["results"][-1]["recall"] > 0.9 and result["search_record_bytes"] > 0
        return
    assert f"Python {sys.version.split()[0]}" in done.stdout
    rows = re.findall(r"^\s*(\d+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)%\s+(\S+)$",
                      done.stdout, re.MULTILINE)
    assert [r[1] for r in rows] == ["1", "3"]
    assert all(float(r[2]) > 0.9 and r[6] == "yes" for r in rows)
    assert "one thread's record:" in done.stdout


# Half the rows are copies of the zero row, and the driver's queries are
# rows moved a little: half of them have ten zero rows as neighbours, and
# which ten exact search names is a tie.  Counted by id, recall was 0.5.
def test_driver_counts_recall_by_distance(example_path, tmp_path):
    rng = np.random.default_rng(4)
    np.save(tmp_path / "data.npy", np.concatenate([np.zeros((1500, 8)), rng.random((1500, 8))]))
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), "--data", str(tmp_path / "data.npy"),
         "--queries", "400", "--threads", "1", "--ef", "64"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    row = re.search(r"^\s*64\s+1\s+([\d.]+)\s", done.stdout, re.MULTILINE)
    by_id = re.search(r"^recall@10 counted by id instead: ef 64 ([\d.]+)$", done.stdout, re.MULTILINE)
    assert row and by_id, done.stdout
    assert float(row[1]) >= 0.99 and float(by_id[1]) < 0.75


def _npy(tmp_path: Path, name: str, array) -> str:
    np.save(tmp_path / name, array, allow_pickle=True)
    return str(tmp_path / name)


def _claiming(path: Path, rows: int) -> None:
    """A .npy file whose header claims `rows` rows of 8 float32, holding 10."""
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f4", "fortran_order": False, "shape": (rows, 8)})
        f.write(np.zeros((10, 8), np.float32).tobytes())


def _npz_named_npy(path: Path, data) -> None:
    np.savez(path.with_suffix(".npz"), a=data)
    path.with_suffix(".npz").rename(path)


def _driver_case(tmp_path: Path, case: str) -> list[str]:
    """The driver's arguments for one case of bad input: files of data and
    queries, edited as the case says, or other options."""
    rng = np.random.default_rng(3)
    data = rng.random((2600, 8), dtype=np.float32)
    queries = rng.random((20, 8), dtype=np.float32)

    def files(data=data, queries=queries):
        return ["--data", _npy(tmp_path, "data.npy", data),
                "--queries-file", _npy(tmp_path, "queries.npy", queries)]

    def data_file(write):
        """--data alone, naming the file write(path) makes."""
        write(tmp_path / "data.npy")
        return ["--data", str(tmp_path / "data.npy")]

    def edited(array, row, col, value, dtype=np.float32):
        out = array.astype(dtype)
        out[row, col] = value
        return out

    near_2_62 = 2**62 - rng.integers(0, 1000, (2600, 8))   # finite as float32, squares not
    too_large = edited(queries, 4, slice(None), 2e19)
    cases = {
        "NaN in the data": lambda: files(data=edited(data, 2500, 3, np.nan)),
        "infinity as float32": lambda: files(data=edited(data, 2100, 0, 1e39, np.float64)),
        "NaN in the queries": lambda: files(queries=edited(queries, 7, 0, np.nan)),
        "queries of another dimension": lambda: files(queries=rng.random((20, 9))),
        "data of one dimension": lambda: files(data=data[:, 0]),
        "data of objects": lambda: files(data=data.astype(object)),
        "int64 near 2**62, queries made from it": lambda: data_file(lambda p: np.save(p, near_2_62)),
        "queries too large to measure": lambda: files(queries=too_large),
        "an .npz archive named .npy": lambda: data_file(lambda p: _npz_named_npy(p, data)),
        "a header claiming 10**12 rows": lambda: data_file(lambda p: _claiming(p, 10**12)),
        "an empty file": lambda: data_file(lambda p: p.write_bytes(b"")),
        "text": lambda: data_file(lambda p: p.write_text("1 2 3\n")),
        "a FIFO": lambda: data_file(os.mkfifo),
        "no such file": lambda: ["--data", str(tmp_path / "missing.npy")],
        "dimension 70,000": lambda: ["--dim", "70000"],
        "M 1": lambda: ["--M", "1"],
        "ef_construction 0": lambda: ["--ef-construction", "0"],
        "k past the data": lambda: files() + ["--k", "2601"],
        "ef past a C int": lambda: ["--ef", str(2**31)],
        "no queries": lambda: ["--queries", "0"],
    }
    return cases[case]()


# Each bad input ends the driver with one line on stderr, as argparse ends
# its own errors, and exit status 2, before anything is printed or built;
# a bad row is named as its file counts it, not as a chunk of the build
# would, and a fault of the data is not blamed on the queries made from it.
@pytest.mark.parametrize("case, message", [
    ("NaN in the data", "data.npy: row 2500 holds NaN or infinity (1 such rows)"),
    ("infinity as float32", "data.npy: row 2100 holds NaN or infinity"),
    ("NaN in the queries", "queries.npy: row 7 holds NaN or infinity"),
    ("queries of another dimension", "the queries have dimension 9, the data 8"),
    ("data of one dimension", "holds an array of shape (2600,), not (n, dim)"),
    ("data of objects", "data.npy holds object elements, not numbers"),
    ("int64 near 2**62, queries made from it",
     "data.npy: row 0 is too large to measure: its squared norm, 1.7e+38, is past 4.25e+37"),
    ("queries too large to measure", "queries.npy: row 4 is too large to measure"),
    ("an .npz archive named .npy", "data.npy is an .npz archive, not one .npy array"),
    ("a header claiming 10**12 rows",
     "data.npy is shorter than its header says: 1,000,000,000,000 rows of 8 float32"),
    ("an empty file", "cannot read the data"),
    ("text", "cannot read the data"),
    ("a FIFO", "cannot read the data"),
    ("no such file", "cannot read the data"),
    ("dimension 70,000", "no index of dimension 70000 with M 16 and ef_construction 200: "
                         "dim must be between 1 and 65536"),
    ("M 1", "M must be between 2 and 256"),
    ("ef_construction 0", "ef_construction must be between 1 and 2**20"),
    ("k past the data", "need 1 <= k <= 2600"),
    ("ef past a C int", "ef must be at most 2147483647"),
    ("no queries", "need n >= 1, dim >= 1 and queries >= 1"),
])
def test_driver_refuses_bad_input_before_any_work(example_path, tmp_path, case, message):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), *_driver_case(tmp_path, case), "--threads", "1"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("run.py: error: "), done.stderr
    assert message in lines[0]
    if "made from it" in case:
        assert "queries" not in lines[0]


def test_driver_help_needs_no_numpy_or_index():
    # tools/run prints the help before it provisions anything: with neither
    # NumPy nor the index importable, the driver still prints it.
    code = ("import runpy, sys; sys.modules['numpy'] = sys.modules['knn_index'] = None; "
            "path = sys.argv[1]; sys.argv = [path, '--help']; runpy.run_path(path, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", code, str(EXAMPLE / "run.py")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--queries-file" in done.stdout

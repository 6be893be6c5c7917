"""The example index under examples/knn_index: a consumer that searches a
k-nearest-neighbour graph on many threads, one record per thread.

The example is built here with meson against the installed quorvel headers
(the same meson.build that pip uses) into a temporary directory, so the tests
check the current sources without touching the environment.
"""

from __future__ import annotations

import importlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import quorvel.scratch

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "knn_index"
INT32_MAX = 2**31 - 1
N, DIM, QUERIES, K = 2000, 16, 300, 10
# Smaller than N, so that the first search has the node-indexed arrays to
# grow while ensure_n leaves the distance cache at this length.
CACHE_NODES = 500

SEARCH_FIELDS = ("pool_d", "pool_i", "sel_d", "sel_i", "disc_i", "disc_d")
NODE_FIELDS = ("cand_d", "cand_i", "visit_gen", "mark_gen", "mark_slot", "best_in")
CACHE_FIELDS = ("cache_dist", "cache_gen")
UNUSED_FIELDS = ("dominated", "lvl_i", "lvl_d", "lvl_cnt", "harvest_i", "harvest_j", "harvest_d")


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
    shutil.copy(build / ("_search" + sysconfig.get_config_var("EXT_SUFFIX")), package)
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


def brute_force(data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """The k nearest rows by explicit differences, independent of the example's own."""
    parts = []
    for q in np.array_split(queries, max(1, len(queries) // 32)):
        d2 = ((q[:, None, :] - data[None, :, :]) ** 2).sum(axis=2)
        parts.append(np.argsort(d2, axis=1, kind="stable")[:, :k])
    return np.concatenate(parts)


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(0)
    data = rng.standard_normal((N, DIM))
    queries = rng.standard_normal((QUERIES, DIM))
    return data, queries, brute_force(data, queries, K)


@pytest.fixture(scope="module")
def index(knn, small):
    return knn.Index(small[0], cache_nodes=CACHE_NODES)


def search_on_threads(index, queries, threads, **kwargs):
    """(ids, dists, [(record, first row, end row)]): one record per thread,
    each searching a contiguous slice of the queries."""
    bounds = np.linspace(0, len(queries), threads + 1).astype(int)
    work = [(index.new_record(), int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]
    with ThreadPoolExecutor(threads) as pool:
        parts = list(pool.map(lambda w: index.search(w[0], queries[w[1]:w[2]], **kwargs), work))
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]), work


@pytest.fixture(scope="module")
def reference(index, small):
    """Results of one thread with one record: what every other way must give."""
    ids, dists, _ = search_on_threads(index, small[1], 1, k=K)
    return ids, dists


def test_graph_holds_exact_neighbours_then_reverse_edges(index, small):
    data = small[0]
    deg = index.degree
    adj = index.adjacency
    assert adj.shape == (N, 2 * deg) and adj.dtype == np.int32
    with_self = brute_force(data, data, deg + 1)
    assert (with_self[:, 0] == np.arange(N)).all()
    np.testing.assert_array_equal(adj[:, :deg], with_self[:, 1:])

    forward, back = adj[:, :deg], adj[:, deg:]
    sources = [set() for _ in range(N)]
    for i, row in enumerate(forward):
        for j in row:
            sources[j].add(i)
    for i in range(N):
        kept = [int(j) for j in back[i] if j >= 0]
        assert len(kept) == len(set(kept))
        # Only real reverse edges, none that the row already holds as forward ones.
        assert set(kept) <= sources[i] - set(forward[i].tolist())
        if len(sources[i]) <= deg:
            assert set(kept) | (set(forward[i].tolist()) & sources[i]) == sources[i]


# The thresholds hold with room to spare: on this data set (and on seeds 1 to
# 3 as well) the default ef (128) measured recall 1.000 and ef 16 measured
# 0.94 to 0.95, while a search that loses candidates (a wrong heap order, a
# stale visit stamp that hides nodes, an early stop) falls far below either.
@pytest.mark.parametrize("ef, threshold", [(None, 0.99), (16, 0.9)])
def test_recall_and_distances(index, small, ef, threshold):
    data, queries, truth = small
    kwargs = {"k": K} if ef is None else {"k": K, "ef": ef}
    ids, dists = index.search(index.new_record(), queries, **kwargs)
    recall = np.mean([len(np.intersect1d(f, t)) for f, t in zip(ids, truth)]) / K
    assert recall > threshold
    assert ((0 <= ids) & (ids < N)).all()
    assert all(len(set(row)) == K for row in ids.tolist())
    exact = ((queries[:, None, :] - data[ids]) ** 2).sum(axis=2)
    np.testing.assert_allclose(dists, exact, rtol=1e-12)
    assert (np.diff(dists, axis=1) >= 0).all()


@pytest.mark.parametrize("threads, cache_nodes", [
    (2, CACHE_NODES), (4, CACHE_NODES), (7, CACHE_NODES),
    (1, N),   # a cache over every node
    (3, 1),   # next to no cache
])
def test_same_results_on_any_number_of_threads(knn, small, reference, threads, cache_nodes):
    index = knn.Index(small[0], cache_nodes=cache_nodes)
    ids, dists, _ = search_on_threads(index, small[1], threads, k=K)
    np.testing.assert_array_equal(ids, reference[0])
    np.testing.assert_array_equal(dists, reference[1])


def test_per_thread_records_afterwards(index, small, probe):
    data, queries, _ = small
    ef = 128
    _, _, work = search_on_threads(index, queries, 4, k=K, ef=ef)
    grown = CACHE_NODES
    while grown < N:
        grown *= 2
    for record, first, end in work:
        lengths = {f: probe.view(record, f)["len"] for f in
                   NODE_FIELDS + CACHE_FIELDS + SEARCH_FIELDS + UNUSED_FIELDS}
        assert {f: lengths[f] for f in NODE_FIELDS} == dict.fromkeys(NODE_FIELDS, grown)
        assert {f: lengths[f] for f in CACHE_FIELDS} == dict.fromkeys(CACHE_FIELDS, CACHE_NODES)
        assert {f: lengths[f] for f in SEARCH_FIELDS} == dict.fromkeys(SEARCH_FIELDS, ef)
        assert {f: lengths[f] for f in UNUSED_FIELDS} == dict.fromkeys(UNUSED_FIELDS, 0)
        arrays = [probe.view(record, f)["array"] for f in lengths]
        assert all(a is not None for a in arrays) and len(set(map(id, arrays))) == len(arrays)
        untouched = ("cur_mark_gen", "recording", "lvl_stride", "harvest_n")
        assert [probe.get_scalar(record, f) for f in untouched] == [0] * len(untouched)

        # One visit generation and one cache generation per query.
        searched = end - first
        assert probe.get_scalar(record, "cur_visit_gen") == searched
        assert probe.get_scalar(record, "cur_cache_gen") == searched
        visit = np.frombuffer(probe.memory(record, "visit_gen"), dtype=np.int32)
        assert visit.max() == searched and visit.min() >= 0

        hits = probe.get_scalar(record, "cache_hits")
        misses = probe.get_scalar(record, "cache_misses")
        assert (hits, misses) == index.cache_counters(record)
        assert hits > 0 and misses > 0

        # What the cache holds for the current generation are the distances
        # to the last query the record served.
        gen = np.frombuffer(probe.memory(record, "cache_gen"), dtype=np.int32)
        cached = np.frombuffer(probe.memory(record, "cache_dist"), dtype=np.float64)
        live = np.nonzero(gen == searched)[0]
        assert len(live) > 0 and (gen <= searched).all()
        exact = ((data[live] - queries[end - 1]) ** 2).sum(axis=1)
        np.testing.assert_allclose(cached[live], exact, rtol=1e-12)


# A counter about to overflow, or one that is negative, must start a fresh
# generation without meeting the stamps already in the array: here every
# stamp holds the value a careless restart would reach first.
@pytest.mark.parametrize("counter, stamps", [("cur_visit_gen", "visit_gen"),
                                             ("cur_cache_gen", "cache_gen")])
@pytest.mark.parametrize("start, fill", [(INT32_MAX - 1, 1), (INT32_MAX, 1), (-1, 0)])
def test_generation_counters_wrap_around(index, small, reference, probe, counter, stamps,
                                         start, fill):
    queries = small[1]
    record = index.new_record()
    index.search(record, queries[:1], k=K)
    np.frombuffer(probe.memory(record, stamps), dtype=np.int32)[:] = fill
    # Stale distances that would show if a stale stamp were believed.
    np.frombuffer(probe.memory(record, "cache_dist"), dtype=np.float64)[:] = -1.0
    probe.set_scalar(record, counter, start)
    ids, dists = index.search(record, queries[:5], k=K)
    np.testing.assert_array_equal(ids, reference[0][:5])
    np.testing.assert_array_equal(dists, reference[1][:5])
    assert 1 <= probe.get_scalar(record, counter) <= 5


class RefusingNumpy:
    """Stands in for the module's `np`: every allocation fails, and is counted."""

    def __init__(self):
        self.attempts = 0

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, *args, **kwargs):
        self.attempts += 1
        raise MemoryError("allocation refused by the test")

    zeros = empty


@pytest.mark.parametrize("failing, first_ef, then_ef", [
    ("ensure_n", None, 200),     # a new record: the node-indexed arrays grow first
    ("ensure_ef", 128, 200),     # already node-count long: only ef grows
])
def test_growth_failure_becomes_the_exception(index, small, reference, monkeypatch, probe,
                                              failing, first_ef, then_ef):
    queries = small[1]
    record = index.new_record()
    if first_ef is not None:
        index.search(record, queries[:1], k=K, ef=first_ef)
    before = {f: probe.view(record, f)["len"] for f in NODE_FIELDS + SEARCH_FIELDS}
    refusing = RefusingNumpy()
    with monkeypatch.context() as patch:
        patch.setattr(quorvel.scratch, "np", refusing)
        with pytest.raises(MemoryError, match="allocation refused by the test") as caught:
            index.search(record, queries, k=K, ef=then_ef)
    # The search stopped at the first failed growth: no further growth call
    # (which would try to allocate again) and no error raised over it.
    assert refusing.attempts == 1
    assert caught.value.__context__ is None
    assert {f: probe.view(record, f)["len"] for f in NODE_FIELDS + SEARCH_FIELDS} == before
    # The record is still fit for use once allocation works again.
    ids, _ = index.search(record, queries, k=K, ef=128)
    np.testing.assert_array_equal(ids, reference[0])


def _bad_adjacency_id(args):
    args["adjacency"] = args["adjacency"].copy()
    args["adjacency"][7, 3] = N


def _float_adjacency(args):
    args["adjacency"] = args["adjacency"].astype(np.float64)


def _strided_queries(args):
    args["queries"] = np.asfortranarray(args["queries"])


@pytest.mark.parametrize("spoil, error, message", [
    (_bad_adjacency_id, ValueError, "adjacency holds a node id out of range"),
    (_float_adjacency, ValueError, "adjacency must be a 2-D int32 array"),
    (_strided_queries, ValueError, "contiguous"),
    (lambda a: a.update(ef=K - 1), ValueError, "need 1 <= k <= ef"),
    (lambda a: a.update(entry=N), ValueError, "entry point out of range"),
    (lambda a: a.update(queries=np.ascontiguousarray(a["queries"][:, :-1])), ValueError, "array shapes do not fit"),
    (lambda a: a.update(record=object()), TypeError, "_Scratch"),
])
def test_bad_arguments_are_refused(knn, index, small, spoil, error, message):
    queries = small[1][:4]
    args = dict(record=index.new_record(), data=index.data, adjacency=index.adjacency,
                entry=index.entry, queries=queries, k=K, ef=32,
                ids=np.empty((4, K), np.int32), dists=np.empty((4, K)))
    spoil(args)
    with pytest.raises(error, match=message):
        knn._search.search(*args.values())


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded build can run without the GIL")
def test_import_keeps_the_gil_disabled(example_path, fresh_python):
    env = {"PYTHONPATH": str(example_path)}
    out = fresh_python("""
        import sys, warnings
        warnings.simplefilter("error")
        import knn_index
        print(sys._is_gil_enabled())
    """, env={**env, "PYTHON_GIL": ""})
    assert out.strip() == "False"


def test_driver_reports_every_thread_count(example_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), "--n", "1500", "--dim", "8",
         "--queries", "120", "--threads", "1", "3", "--seed", "5"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "building graph: 1500/1500 nodes" in done.stdout
    assert f"Python {sys.version.split()[0]}" in done.stdout
    rows = re.findall(r"^\s*(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)%\s+(\S+)$",
                      done.stdout, re.MULTILINE)
    assert [r[0] for r in rows] == ["1", "3"]
    assert all(float(r[1]) > 0.9 and r[5] == "yes" for r in rows)

"""The example index: what it takes and what it refuses, from callers and from NumPy, leaving
the index as it was."""

from __future__ import annotations

import numpy as np
import pytest

import quorvel.scratch
from record_model import NumpyStandIn

from .conftest import DIM, EFC, INDEX_ARRAYS, K, M, N, check_graph, make_data, recall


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
    (lambda i, q: i.search(q, ef=64, epsilon=-0.1), ValueError, "epsilon must be a finite number"),
    (lambda i, q: i.search(q, ef=64, epsilon=float("inf")), ValueError, "epsilon must be a finite"),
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


# The two arrays of a search's result.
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

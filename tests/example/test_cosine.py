"""The example index with metric 'cos': vectors and queries scaled to unit
length, so that distances are 1 - cos, whatever their lengths."""

from __future__ import annotations

import numpy as np
import pytest

from .conftest import DIM, EFC, K, M, IndexFile, check_graph, make_data, recall


def _lengths_spread(rows, seed: int, orders: float = 30) -> np.ndarray:
    """rows as float32, each times a factor drawn from 10**-orders to
    10**orders: an index that measured lengths, or scaled in float32, would
    rank them otherwise or overflow."""
    rng = np.random.default_rng(seed)
    return (rows * 10.0 ** rng.uniform(-orders, orders, (len(rows), 1))).astype(np.float32)


def _cosines(queries, data) -> np.ndarray:
    q = np.asarray(queries, np.float64)
    d = np.asarray(data, np.float64)
    q = q / np.linalg.norm(q, axis=1, keepdims=True)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    return q @ d.T


@pytest.fixture(scope="module")
def spread(knn):
    """(index, data, queries): centred clusters at lengths that span 60
    orders of magnitude, in a cosine index."""
    data, queries = make_data("clustered")
    data, queries = _lengths_spread(data, 1), _lengths_spread(queries, 2)
    idx = knn.Index(DIM, M, EFC, "cos")
    idx.add(data, threads=3)
    return idx, data, queries


@pytest.mark.parametrize("search", [{}, {"ef": 64}, {"epsilon": 0.05}])
def test_cosine_ranks_by_angle_alone(spread, search):
    idx, data, queries = spread
    before = data.copy(), queries.copy()
    ids, dists = idx.search(queries, K, threads=2, **search)
    cos = _cosines(queries, data)
    truth = np.argsort(-cos, axis=1, kind="stable")[:, :K]
    assert recall(ids, truth) >= 0.95
    np.testing.assert_allclose(dists, 1 - np.take_along_axis(cos, ids, axis=1), atol=1e-5)
    assert (np.diff(dists, axis=1) >= 0).all()
    # The caller's arrays are read, never scaled in place.
    np.testing.assert_array_equal(data, before[0])
    np.testing.assert_array_equal(queries, before[1])
    # A query's length is not part of its answer.
    again, _ = idx.search(_lengths_spread(queries, 3, orders=4), K, threads=2, **search)
    assert (again == ids).mean() > 0.99
    assert idx.metric == "cos" and "metric='cos'" in repr(idx)
    check_graph(idx, len(data))


# A zero vector has no direction, and NaN none either: each is refused,
# naming its row, before the index changes.
@pytest.mark.parametrize("call, message", [
    (lambda i, q: i.add(np.vstack([q[:3], np.zeros((1, DIM))])),
     r"vectors hold a zero vector in row 3: metric 'cos' measures the angle between vectors"),
    (lambda i, q: i.search(np.vstack([q[:1], np.zeros((2, DIM))]), K),
     "queries hold a zero vector in row 1"),
    (lambda i, q: i.search(np.zeros(DIM, np.int32), K, ef=32), "queries hold a zero vector in row 0"),
    (lambda i, q: i.add(np.vstack([q[:2], np.full((1, DIM), np.nan)])),
     r"vectors hold NaN or infinity \(or values beyond float32\) in row 2"),
    # The C entry points hold a cosine index to unit vectors themselves.
    (lambda i, q: i._core.add(q[:3].astype(np.float32), 1),
     "vectors: row 0 is not of unit length .*: a cosine index holds vectors scaled to unit length"),
    (lambda i, q: i._core.search(q[:3].astype(np.float32) * 2, K, K, 1),
     "queries: row 0 is not of unit length"),
], ids=["add", "search", "search of one int row", "add NaN", "C add", "C search"])
def test_vectors_without_a_direction_are_refused(knn, call, message):
    data, queries = make_data("uniform", n=200, queries=20)
    idx, twin = (knn.Index(DIM, M, EFC, "cos", seed=3) for _ in range(2))
    for i in (idx, twin):
        i.add(data, threads=1)
    with pytest.raises(ValueError, match=message):
        call(idx, queries + 1)
    assert len(idx) == len(data)
    for got, want in zip(idx.search(queries, K), twin.search(queries, K)):
        np.testing.assert_array_equal(got, want)


def test_vectors_past_the_bound_of_the_other_metrics_are_taken(knn):
    """Scaled in double, a vector of any finite length other than 0 has a
    direction: the bound that keeps float32 distances finite under 'l2' and
    'ip' does not apply, and a vector of subnormal numbers, whose float32
    scale would be infinite, is taken too; each is found by its direction."""
    rng = np.random.default_rng(4)
    data = rng.standard_normal((300, DIM)).astype(np.float32)
    data[7] = 3e38
    data[8] = -1e-42
    idx = knn.Index(DIM, M, EFC, "cos")
    idx.add(data, threads=1)
    ids, dists = idx.search(np.array([[1.0] * DIM, [-1.0] * DIM], np.float32), 1)
    assert ids[:, 0].tolist() == [7, 8] and (np.abs(dists) < 1e-6).all()


def test_a_cosine_index_file_holds_unit_vectors(knn, spread, tmp_path):
    idx, _, queries = spread
    path = tmp_path / "cos.idx"
    idx.save(path)
    loaded = knn.Index.load(path)
    assert loaded.metric == "cos"
    for got, want in zip(loaded.search(queries, K), idx.search(queries, K)):
        np.testing.assert_array_equal(got, want)
    # A vector of the file off unit length would be measured as no cosine.
    f = IndexFile(path.read_bytes())
    f.vector(7)[:] *= 1.01
    path.write_bytes(f.bytes())
    with pytest.raises(ValueError, match="a vector of a cosine index is not of unit length"):
        knn.Index.load(path)

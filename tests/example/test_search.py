"""The example index: what searches find, by breadth and by bound, on any number of threads."""

from __future__ import annotations

import numpy as np
import pytest

from .conftest import DIM, EFC, K, M, N, QUERIES, check_graph, exact, make_data, recall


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


# The default call is the bounded search at default_epsilon(len(index)) in
# the pool that pool_cap gives it for that size; epsilon alone keeps the
# pool that pool_cap gives that bound; with both knobs, ef is the pool; ef
# alone names the breadth search, which answers as the C entry point's
# breadth search, the default of earlier versions, does.  0.98 measured at
# the default (the breadth search's ef 128: 0.9995).  With SIZE_BASE below
# the index's size, the same index stands for one past it: the default
# bound and every pool of the bound widen.
@pytest.mark.parametrize("size_base", [None, 150], ids=["up to the base", "a decade past it"])
@pytest.mark.parametrize("search, rule, knob", [
    ({}, "bound", None),
    ({"epsilon": 0.05}, "bound", 0.05),
    ({"ef": 64, "epsilon": 0.05}, "bound", 0.05),
    ({"ef": 128}, "breadth", 128),
])
def test_the_knob_given_chooses_the_rule(knn, index, uniform, monkeypatch, size_base, search,
                                         rule, knob):
    queries, truth = uniform[1], uniform[2]
    n = len(index)
    if size_base is not None:
        monkeypatch.setattr(knn, "SIZE_BASE", size_base)
        assert knn.default_epsilon(n) > knn.DEFAULT_EPSILON
        assert knn.pool_cap(0.05, K, n) > knn.pool_cap(0.05, K)
    got = index.search(queries, K, threads=2, **search)
    rows = queries.astype(np.float32)
    if rule == "breadth":
        want = index._core.search(rows, K, knob, 2)
    else:
        bound = knn.default_epsilon(n) if knob is None else knob
        pool = search.get("ef", knn.pool_cap(bound, K, n))
        want = index._core.search(rows, K, min(pool, n), 2, bound)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    if not search:
        assert recall(got[0], truth) >= 0.95
        # The default is not the breadth search at its default.
        assert not np.array_equal(got[0], index.search(queries, K, ef=knn.DEFAULT_EF)[0])


# The default bound and the pool as an index grows: as they were measured
# up to 100,000 vectors, wider past it (the figures the docstrings give).
@pytest.mark.parametrize("n, epsilon, k, pool, default", [
    (0, 0.13, 10, 254, 0.13),
    (100_000, 0.13, 10, 254, 0.13),
    (100_000, 0.13, 5, 254, 0.13),
    (100_000, 0.13, 20, 507, 0.13),
    (1_000_000, 0.2, 10, 608, 0.17),
    (10_000_000, 0.0, 10, 480, 0.21),
])
def test_the_bound_and_its_pool_by_index_size(knn, n, epsilon, k, pool, default):
    assert knn.pool_cap(epsilon, k, n) == pool
    assert knn.default_epsilon(n) == pytest.approx(default)
    # Growing smoothly: a little past the base is a little more.
    assert knn.pool_cap(epsilon, k, 100_001) - knn.pool_cap(epsilon, k, 100_000) <= 1


# The pool of the bounded search, as the rule says, searched here over the
# index's own lists: the greedy descent of the upper levels from the entry
# point, then on level 0 a pool in ascending (distance, id) order of at
# most `pool` entries, into which a neighbour beyond the bound is not
# taken, expanded nearest first until the nearest not yet expanded is
# beyond the bound.  A step expands the nearest slots not yet expanded
# within the bound together, as many (at most 4) as there are full level-0
# lists whose vectors 64 KB holds and whose nodes fit 512: their lists'
# nodes not seen before, in list order, are then taken into the pool one
# by one.  On integer vectors every float32 distance is exact, whatever
# the order of the kernel's sums, so the answers must be equal.
def lists_at_once(dim, M):
    return max(1, min(4, 65536 // (2 * M * dim * 4), 512 // (2 * M)))


def bounded_reference(idx, data, query, k, pool, epsilon):
    lists = [idx.neighbours(level) for level in range(idx.stats()["max_level"] + 1)]
    dist = lambda v: float(((data[v] - query) ** 2).sum())   # noqa: E731
    cur = idx.stats()["entry"]
    cur_d = dist(cur)
    for level in range(len(lists) - 1, 0, -1):
        moved = True
        while moved:
            moved = False
            for v in lists[level][cur].tolist():
                if (dist(v), v) < (cur_d, cur):
                    cur, cur_d, moved = v, dist(v), True
    widen = (1 + epsilon) ** 2 - 1
    at_once = lists_at_once(idx.dim, idx.M)
    slots = [(cur_d, cur, False)]   # (distance, id, expanded), ascending
    seen = {cur}
    rank = min(max(k, 10), pool)   # the bound ranks from the 10th found at the least

    def bound():
        if len(slots) < rank:
            return float("inf")
        kth = slots[rank - 1][0]
        return kth + widen * abs(kth)

    while True:
        step = [j for j, s in enumerate(slots) if not s[2] and s[0] <= bound()][:at_once]
        if not step:
            return [s[1] for s in slots[:k]]
        fresh = []
        for j in step:
            d, c, _ = slots[j]
            slots[j] = (d, c, True)
            for v in lists[0][c].tolist():
                if v not in seen:
                    seen.add(v)
                    fresh.append(v)
        for v in fresh:
            if dist(v) <= bound():
                slots = sorted(slots + [(dist(v), v, False)])[:pool]


# With M = 4, a step takes 4 lists on 6 dimensions, and 3, 2 and 1 on 600,
# 1,000 and 2,100; with M = 100, 2 lists of 200 fill the step's buffer.
@pytest.mark.parametrize("k, pool, epsilon, dim, M", [
    (10, 10**6, 0.0, 6, 4), (10, 10**6, 0.1, 6, 4), (1, 10**6, 0.3, 6, 4),   # a pool past every node: the pure bound
    (10, 12, 0.5, 6, 4), (5, 40, 0.1, 6, 4),                                   # pools that fill
    (10, 24, 1e6, 6, 4),                                                       # no bound: the search of breadth 24
    (10, 10**6, 0.1, 600, 4), (5, 40, 0.1, 1000, 4), (10, 24, 1e6, 2100, 4),
    (10, 24, 1e6, 6, 100), (5, 40, 0.1, 6, 100),
])
def test_the_bounded_search_keeps_its_pool(knn, k, pool, epsilon, dim, M):
    rng = np.random.default_rng(5)
    data = rng.integers(0, 4, (600, dim)).astype(np.float32)   # many equal distances
    queries = rng.integers(0, 4, (30, dim)).astype(np.float32)
    idx = knn.Index(dim, M, 16)
    idx.add(data, threads=1)
    ids = idx.search(queries, k, ef=pool, epsilon=epsilon, threads=2)[0]
    for q, row in zip(queries, ids.tolist()):
        assert row == bounded_reference(idx, data, q, k, pool, epsilon)
    if epsilon > 1e5:
        np.testing.assert_array_equal(ids, idx.search(queries, k, ef=pool, threads=2)[0])


# The bound ranks from the 10th found at the least.  From the first alone
# it hugged the nearest found so far and ended a search for k = 1 before
# the true nearest was reached: at the default, recall@1 was 0.59 on
# 100,000 uniform vectors of dimension 32 (recall@10 0.96).  Here, on
# seeds 0 to 3: recall@1 0.53-0.59 then, 0.97-0.99 now; recall@3 0.79-0.82
# then, 0.96-0.98 now.
@pytest.mark.parametrize("k", [1, 3])
def test_the_default_finds_the_nearest_few(knn, k):
    data, queries = make_data("uniform", dim=32, n=4000)
    idx = knn.Index(32, M, EFC)
    idx.add(data, threads=2)
    ids = idx.search(queries, k, threads=2)[0]
    assert recall(ids, exact(data, queries, k=k)) >= 0.93


# However narrow the bound or the pool, k results when the index holds k
# nodes or more: the bound is only set once the pool holds k.
@pytest.mark.parametrize("k, search", [
    (1, {"epsilon": 0.0}), (10, {"epsilon": 0.0}), (300, {"epsilon": 0.0}), (300, {}),
    (10, {"ef": 10, "epsilon": 0.0}), (300, {"ef": 1, "epsilon": 0.0}),
])
def test_the_bounded_search_returns_k_results(knn, k, search):
    data, queries = make_data("clustered", n=300, queries=40)
    idx = knn.Index(DIM, M, EFC)
    idx.add(data, threads=2)
    ids, dists = idx.search(queries, k, threads=2, **search)
    assert ((0 <= ids) & (ids < 300)).all() and np.isfinite(dists).all()
    assert all(len(set(row)) == k for row in ids.tolist())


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

"""The example index: the graph that adds build: every node reachable, the tree a load finds, the
selection heuristic, and exact copies."""

from __future__ import annotations

import numpy as np
import pytest

from record_model import NumpyStandIn

from .conftest import DIM, EFC, INDEX_ARRAYS, K, M, N, check_graph, make_data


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

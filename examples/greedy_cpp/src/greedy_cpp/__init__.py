"""Greedy (best-first) search over a graph, written in C++ against quorvel.scratch.

Each thread passes a record of its own: search() grows it as the graph
needs and keeps all of a search's working state in it.
"""

import numpy as np
from quorvel.scratch import _Scratch

from ._search import search_batch

__all__ = ["new_record", "search"]


def new_record() -> _Scratch:
    """A record for one thread; search() grows it to the graph's size."""
    return _Scratch(0, 0)


def search(rec, vectors, indptr, indices, queries, entry, ef, k):
    """The k nearest nodes to each query that a search of breadth ef from
    `entry` finds, nearest first: (ids int32, squared distances float64),
    each of shape (len(queries), k); -1 and inf where fewer were reached.

    The graph: node v's neighbours are indices[indptr[v]:indptr[v + 1]],
    its vector vectors[v].  The compiled search trusts its arrays, so they
    are all checked here."""
    vectors = np.ascontiguousarray(vectors, dtype=np.float64)
    queries = np.ascontiguousarray(queries, dtype=np.float64)
    indptr = np.ascontiguousarray(indptr, dtype=np.int32)
    indices = np.ascontiguousarray(indices, dtype=np.int32)
    if vectors.ndim != 2 or queries.ndim != 2 or queries.shape[1] != vectors.shape[1]:
        raise ValueError("vectors and queries must be 2-D with the same number of columns")
    n = len(vectors)
    if n >= 2**31:
        raise ValueError("at most 2**31 - 1 nodes")
    if indptr.shape != (n + 1,) or indptr[0] != 0 or indptr[-1] != len(indices):
        raise ValueError("indptr must have len(vectors) + 1 entries, from 0 to len(indices)")
    if np.any(np.diff(indptr) < 0) or np.any((indices < 0) | (indices >= n)):
        raise ValueError("indptr must not decrease and indices must be node ids")
    if not 0 <= entry < n:
        raise ValueError(f"entry must be a node id, not {entry}")
    if not 1 <= k <= ef < 2**31 - 1:
        raise ValueError(f"need 1 <= k <= ef, not k={k}, ef={ef}")
    ids = np.empty((len(queries), k), dtype=np.int32)
    dists = np.empty((len(queries), k), dtype=np.float64)
    search_batch(rec, vectors, indptr, indices, queries, int(entry), int(ef), ids, dists)
    return ids, dists

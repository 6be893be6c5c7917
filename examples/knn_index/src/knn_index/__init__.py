"""A small k-nearest-neighbour graph index searched in C++ over quorvel.scratch records.

The graph is built exactly, by brute force with NumPy; the search runs in
the extension module ``knn_index._search``, one ``_Scratch`` record per
worker thread.
"""

from __future__ import annotations

from typing import Callable

import numpy as np
from quorvel.scratch import _Scratch

from . import _search

__all__ = ["DEFAULT_DEGREE", "DEFAULT_EF", "Index", "exact_neighbours", "knn_graph"]

# Recall@10 is about 0.97 at these on 20,000 random vectors of dimension 32.
DEFAULT_DEGREE = 16
DEFAULT_EF = 128

# Rows of squared distances held at once: about 32 MB of float64 whatever
# the data set's size.
_BLOCK_ELEMENTS = 4_000_000


def exact_neighbours(
    data: np.ndarray,
    queries: np.ndarray,
    k: int,
    *,
    exclude_self: bool = False,
    progress: Callable[[int, int], None] | None = None,
) -> np.ndarray:
    """Ids of the k nearest rows of data for each query, nearest first.

    With exclude_self, queries are data itself and a row is not its own
    neighbour.  progress(done, total) is called after each block of queries.
    """
    data = np.ascontiguousarray(data, dtype=np.float64)
    queries = np.ascontiguousarray(queries, dtype=np.float64)
    norms = np.einsum("ij,ij->i", data, data)
    block = max(1, _BLOCK_ELEMENTS // len(data))
    out = np.empty((len(queries), k), dtype=np.int32)
    for start in range(0, len(queries), block):
        q = queries[start:start + block]
        # |q - x|^2 without |q|^2, which is the same for a whole row.
        d2 = q @ data.T
        d2 *= -2.0
        d2 += norms
        if exclude_self:
            rows = np.arange(len(q))
            d2[rows, start + rows] = np.inf
        near = np.argpartition(d2, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, near, axis=1), axis=1, kind="stable")
        out[start:start + len(q)] = np.take_along_axis(near, order, axis=1)
        if progress is not None:
            progress(start + len(q), len(queries))
    return out


def knn_graph(
    data: np.ndarray, degree: int, *, progress: Callable[[int, int], None] | None = None
) -> np.ndarray:
    """Adjacency (n x 2*degree, int32) of the exact degree-nearest-neighbour graph.

    Row i holds i's degree nearest neighbours, nearest first, then up to
    degree nodes that have i among their own nearest and are not already in
    the row; -1 marks an empty slot.  The reverse edges make the graph
    navigable: with forward edges only, many nodes can be reached from few
    others or from none.
    """
    n = len(data)
    forward = exact_neighbours(data, data, degree, exclude_self=True, progress=progress)
    src = np.repeat(np.arange(n, dtype=np.int32), degree)
    dst = forward.ravel()
    rank = np.tile(np.arange(degree), n)
    # Group the reverse edges by target; within a group, the sources that
    # rank the target nearest come first and are the ones kept.
    order = np.lexsort((src, rank, dst))
    src, dst = src[order], dst[order]
    slot = np.arange(len(dst)) - np.searchsorted(dst, dst)
    keep = slot < degree
    back = np.full((n, degree), -1, dtype=np.int32)
    back[dst[keep], slot[keep]] = src[keep]
    back[(back[:, :, None] == forward[:, None, :]).any(axis=2)] = -1
    return np.hstack([forward, back])


class Index:
    """Vectors, their graph and an entry point; searched with per-thread records."""

    def __init__(
        self,
        data: np.ndarray,
        degree: int = DEFAULT_DEGREE,
        *,
        cache_nodes: int = 4096,
        progress: Callable[[int, int], None] | None = None,
    ) -> None:
        self.data = np.ascontiguousarray(data, dtype=np.float64)
        if self.data.ndim != 2 or len(self.data) < 2:
            raise ValueError("data must be an n x dim array with n >= 2")
        self.degree = min(degree, len(self.data) - 1)
        self.adjacency = knn_graph(self.data, self.degree, progress=progress)
        # The node nearest the centroid: a short walk to most queries.
        centre = self.data.mean(axis=0)
        self.entry = int(np.argmin(((self.data - centre) ** 2).sum(axis=1)))
        self.cache_nodes = cache_nodes

    def __len__(self) -> int:
        return len(self.data)

    def new_record(self) -> _Scratch:
        """A record for one worker thread.

        It starts small; the first search grows its node-indexed arrays to the
        node count and its search buffers to ef, but leaves the distance cache
        at the length it is made with here (see cache_nodes).
        """
        return _Scratch(min(self.cache_nodes, len(self.data)), 16)

    def search(
        self, record: _Scratch, queries: np.ndarray, k: int = 10, ef: int = DEFAULT_EF
    ) -> tuple[np.ndarray, np.ndarray]:
        """(ids, squared distances), each len(queries) x k, nearest first.

        record must not be in use by another thread during the call.
        """
        queries = np.ascontiguousarray(queries, dtype=np.float64)
        if queries.ndim != 2:
            raise ValueError("queries must be a 2-D array")
        ids = np.empty((len(queries), k), dtype=np.int32)
        dists = np.empty((len(queries), k), dtype=np.float64)
        _search.search(record, self.data, self.adjacency, self.entry, queries, k, ef, ids, dists)
        return ids, dists

    @staticmethod
    def cache_counters(record: _Scratch) -> tuple[int, int]:
        """(hits, misses) of the record's distance cache so far."""
        return _search.cache_counters(record)

"""The loop of the mixed-load benchmark (benchmarks/ann/mixed_load.py): searches
on several threads while one thread adds, on tiny data.  Nothing is timed."""

from __future__ import annotations

import importlib.util
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from .conftest import make_data

SCRIPT = Path(__file__).resolve().parents[2] / "benchmarks" / "ann" / "mixed_load.py"


@pytest.fixture(scope="module")
def mixed_load():
    """The script as a module; the folder it puts on sys.path taken off again."""
    path = list(sys.path)
    spec = importlib.util.spec_from_file_location("mixed_load", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path[:] = path
    return module


@pytest.mark.parametrize("add_batch, search_threads", [(64, 3), (1, 2), (1000, 0)])
def test_every_add_lands_in_order_and_searches_return_ids_in_the_index(
        knn, mixed_load, add_batch, search_threads):
    data, queries = make_data("uniform", n=1200, queries=90)
    data, queries = data.astype(np.float32), queries.astype(np.float32)
    seen = []

    class Watched(mixed_load.Example):
        def search(self, rows, threads, short_ok=False):
            ids = super().search(rows, threads, short_ok)
            seen.append((ids, len(self)))
            return ids

    lib = Watched(data.shape[1], len(data))
    lib.add(data[:500], 2)
    # 700 rows in batches of 64 end with a short one; of 1, every row a call.
    out = mixed_load.run_load(lib, queries, data[500:], search_threads=search_threads,
                              search_batch=7, add_batch=add_batch)
    assert out["inserts"] == 700 and len(lib) == len(data)
    assert out["bad_ids"] == 0 and out["unanswered"] == 0
    assert out["queries"] <= sum(len(ids) for ids, _ in seen)
    for ids, length in seen:
        assert ids.shape[1] == mixed_load.K and ids.min() >= 0 and ids.max() < length
    # A search as broad as the index finds each row as its own nearest:
    # row i went in once, as id i.
    found = lib.index.search(data, 1, ef=len(data), threads=2)[0][:, 0]
    np.testing.assert_array_equal(found, np.arange(len(data)))


class Fake:
    """A library whose search answers `answer` (or raises `fails`, as does
    add); add waits until the searches have made three calls, so that the
    first two end before the adds do."""

    def __init__(self, answer="ids", fails=None):
        self.answer, self.fails, self.calls, self.n = answer, fails, 0, 10
        self.searched = threading.Event()
        self.lock = threading.Lock()

    def add(self, rows, threads):
        if self.fails == "add":
            raise ValueError("add failed")
        assert self.searched.wait(10)
        self.n += len(rows)

    def search(self, rows, threads, short_ok=False):
        with self.lock:
            self.calls += 1
            if self.calls >= 3:
                self.searched.set()
        if self.fails == "search":
            self.searched.set()
            raise ValueError("search failed")
        if self.answer is None:
            return None
        ids = np.zeros((len(rows), 10), np.int64)
        return ids + self.n if self.answer == "past the end" else ids

    def __len__(self):
        return self.n


# A call without answers does not count as queries done; one with ids past
# the index's end does, and its ids are counted as bad.
@pytest.mark.parametrize("answer, key, done", [(None, "unanswered", False),
                                               ("past the end", "bad_ids", True)])
def test_calls_without_valid_answers_are_counted_apart(mixed_load, answer, key, done):
    rows = np.zeros((20, 4), np.float32)
    out = mixed_load.run_load(Fake(answer), rows, rows, search_threads=1, search_batch=5,
                              add_batch=20)
    assert out[key] >= 2 * 5 * (10 if key == "bad_ids" else 1)
    assert (out["queries"] >= 2 * 5) if done else out["queries"] == 0
    assert out["inserts"] == 20


@pytest.mark.parametrize("fails", ["add", "search"])
def test_a_failure_on_any_thread_ends_the_load_and_is_raised(mixed_load, fails):
    rows = np.zeros((20, 4), np.float32)
    with pytest.raises(ValueError, match=f"{fails} failed"):
        mixed_load.run_load(Fake(fails=fails), rows, rows, search_threads=2, search_batch=5,
                            add_batch=5)

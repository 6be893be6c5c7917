"""The example index's records: the families they grow, the spares kept, their cache counters
and their generation counters."""

from __future__ import annotations

import threading

import numpy as np
import pytest

from record_model import NumpyStandIn

from .conftest import DIM, EFC, INT32_MAX, K, M, N, usable_cpus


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

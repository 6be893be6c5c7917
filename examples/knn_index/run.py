"""Query a k-nearest-neighbour graph index on 1, 2, 4, ... threads.

Generates random vectors, builds their exact nearest-neighbour graph, then
answers the same queries with every thread count in turn and reports recall@k
against brute force, queries per second and the distance-cache hit rate.
Each worker thread holds its own quorvel.scratch record; the search runs in
C++ with the thread detached from the interpreter, so threads run in parallel
on any build.

Install quorvel and then this example into one environment first:

    pip install --no-build-isolation ./examples/knn_index
    python examples/knn_index/run.py
"""

from __future__ import annotations

import argparse
import os
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import knn_index


def usable_cpus() -> int:
    # The CPUs this process may run on, where the version can tell.
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return count or 1


def thread_counts() -> list[int]:
    cpus = usable_cpus()
    counts = [1]
    while counts[-1] * 2 <= cpus:
        counts.append(counts[-1] * 2)
    if counts[-1] != cpus:
        counts.append(cpus)
    return counts


def interpreter() -> str:
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    if is_enabled is None:
        gil = "GIL enabled (no free-threaded build of this version)"
    else:
        built = "free-threaded build" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL build"
        gil = f"GIL {'enabled' if is_enabled() else 'disabled'} ({built})"
    return f"Python {sys.version.split()[0]}, {gil}, {usable_cpus()} CPUs"


def run_threads(index, queries, k, ef, threads):
    """(ids, dists, seconds, cache hits, cache misses) on `threads` workers."""
    bounds = np.linspace(0, len(queries), threads + 1).astype(int)
    slices = [slice(a, b) for a, b in zip(bounds[:-1], bounds[1:])]
    records = [index.new_record() for _ in range(threads)]
    # One slice and one record per task, so that no record is used by two
    # threads at once.
    def work(record, rows):
        return index.search(record, queries[rows], k, ef)

    with ThreadPoolExecutor(threads) as pool:
        # Start the threads and grow each record before the clock starts: a
        # record's first search makes it node-count and ef long.
        list(pool.map(work, records, [slice(0, 1)] * threads))
        before = [index.cache_counters(r) for r in records]
        start = time.perf_counter()
        parts = list(pool.map(work, records, slices))
        seconds = time.perf_counter() - start
    after = [index.cache_counters(r) for r in records]
    hits = sum(a[0] - b[0] for a, b in zip(after, before))
    misses = sum(a[1] - b[1] for a, b in zip(after, before))
    ids = np.concatenate([p[0] for p in parts])
    dists = np.concatenate([p[1] for p in parts])
    return ids, dists, seconds, hits, misses


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    k = truth.shape[1]
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth))
    return hits / (len(truth) * k)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20_000, help="vectors in the index (20000)")
    parser.add_argument("--dim", type=int, default=32, help="dimension (32)")
    parser.add_argument("--queries", type=int, default=2_000, help="queries (2000)")
    parser.add_argument("--k", type=int, default=10, help="neighbours per query (10)")
    parser.add_argument("--ef", type=int, default=knn_index.DEFAULT_EF,
                        help=f"search breadth ({knn_index.DEFAULT_EF})")
    parser.add_argument("--degree", type=int, default=knn_index.DEFAULT_DEGREE,
                        help=f"nearest neighbours per node ({knn_index.DEFAULT_DEGREE})")
    parser.add_argument("--threads", type=int, nargs="+", default=None,
                        help="thread counts (1 2 4 ... up to the CPU count)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (0)")
    args = parser.parse_args(argv)
    if args.n < 2 or args.dim < 1 or args.queries < 1 or not 1 <= args.k <= min(args.ef, args.n):
        parser.error("need n >= 2, dim >= 1, queries >= 1 and 1 <= k <= min(ef, n)")
    threads = args.threads or thread_counts()
    if min(threads) < 1:
        parser.error("thread counts must be at least 1")

    print(interpreter())
    print(f"data: {args.n} random vectors of dimension {args.dim} (seed {args.seed}), "
          f"{args.queries} queries, k={args.k}, ef={args.ef}, degree={args.degree}")
    rng = np.random.default_rng(args.seed)
    data = rng.standard_normal((args.n, args.dim))
    queries = rng.standard_normal((args.queries, args.dim))

    # On a terminal the progress line is rewritten after every block; in a
    # log it gets a line at every tenth of the way.
    tty = sys.stdout.isatty()
    shown = [0]

    def progress(done: int, total: int) -> None:
        if tty:
            print(f"\rbuilding graph: {done}/{total} nodes", end="", flush=True)
        elif done * 10 // total > shown[0] or done == total:
            shown[0] = done * 10 // total
            print(f"building graph: {done}/{total} nodes", flush=True)

    start = time.perf_counter()
    index = knn_index.Index(data, args.degree, progress=progress)
    print("\r\033[K" if tty else "", end="")
    print(f"graph built in {time.perf_counter() - start:.1f} s: "
          f"{index.adjacency.shape[1]} slots a node, {np.mean(index.adjacency >= 0):.0%} filled")
    start = time.perf_counter()
    truth = knn_index.exact_neighbours(data, queries, args.k)
    print(f"brute force: {time.perf_counter() - start:.1f} s")

    print()
    print(f"{'threads':>7}  {'recall@' + str(args.k):>9}  {'queries/s':>10}  {'speed-up':>8}  "
          f"{'cache hits':>10}  same as first")
    first = None
    base_qps = None
    all_same = True
    for t in threads:
        ids, dists, seconds, hits, misses = run_threads(index, queries, args.k, args.ef, t)
        qps = len(queries) / seconds
        base_qps = base_qps or qps
        if first is None:
            first = (ids, dists)
        same = np.array_equal(ids, first[0]) and np.array_equal(dists, first[1])
        all_same &= same
        rate = hits / (hits + misses) if hits + misses else 0.0
        print(f"{t:>7}  {recall(ids, truth):>9.4f}  {qps:>10.0f}  {qps / base_qps:>8.2f}  "
              f"{rate:>10.1%}  {'yes' if same else 'NO'}")
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())

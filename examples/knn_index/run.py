"""Build a graph index and query it on 1, 2, 4, ... threads.

Generates vectors (or reads them from .npy files), builds the index with a
progress bar on stderr, then answers the same queries with every thread
count and search breadth in turn, and reports recall@k against exact
search, queries per second, the distance-cache hit rate and the memory of
one thread's record.  Each worker thread holds its own quorvel.scratch
record; the C++ work runs with the thread detached from the interpreter,
so threads run in parallel on any build.

Install quorvel and then this example into one environment first:

    pip install --no-build-isolation ./examples/knn_index
    python examples/knn_index/run.py
"""

from __future__ import annotations

import argparse
import json
import math
import os
import stat
import sys
import sysconfig
import time

# NumPy and the index are imported by main() once the arguments are read,
# so that --help and argument errors need neither of them installed.
np = knn_index = None


def thread_counts() -> list[int]:
    cpus = knn_index.usable_cpus()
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
    return f"Python {sys.version.split()[0]}, {gil}, {knn_index.usable_cpus()} CPUs"


def make_data(kind: str, n: int, queries: int, dim: int, seed: int):
    """Uniform random vectors in the unit cube, or a mixture of Gaussians."""
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return (rng.random((n, dim), dtype=np.float32),
                rng.random((queries, dim), dtype=np.float32))
    centres = rng.standard_normal((max(1, n // 1000), dim)).astype(np.float32) * 3

    def draw(count):
        which = rng.integers(0, len(centres), count)
        return centres[which] + rng.standard_normal((count, dim), dtype=np.float32)

    return draw(n), draw(queries)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    """The share of the true neighbours' ids that were found."""
    k = truth.shape[1]
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth))
    return hits / (len(truth) * k)


def distances(data: np.ndarray, queries: np.ndarray, ids: np.ndarray, metric: str) -> np.ndarray:
    """Each query's distance (float64) to the rows ids, inf where an id is -1."""
    out = np.empty(ids.shape)
    for at in range(0, len(queries), 256):
        q = queries[at:at + 256].astype(np.float64)
        part = ids[at:at + 256]
        rows = data[np.maximum(part, 0)].astype(np.float64)
        if metric == "l2":
            d = ((rows - q[:, None, :]) ** 2).sum(axis=2)
        else:
            d = 1 - np.einsum("qd,qkd->qk", q, rows)
        out[at:at + 256] = np.where(part >= 0, d, np.inf)
    return out


def recall_by_distance(found_d: np.ndarray, truth_d: np.ndarray) -> float:
    """The share of results no farther than the k-th true neighbour, within
    a millionth of its distance for rounding: copies of a vector tie, and
    any of them is as near as the one exact search happened to name."""
    kth = truth_d.max(axis=1, keepdims=True)
    return float(np.mean(found_d <= kth + 1e-6 * np.abs(kth)))


class Progress:
    """A bar on stderr, rewritten in place on a terminal, every tenth otherwise."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.tty = sys.stderr.isatty()
        self.shown = -1
        self.start = time.perf_counter()

    def update(self, done: int) -> None:
        width = 30
        filled = width * done // self.total
        line = (f"building: [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} "
                f"{time.perf_counter() - self.start:.1f} s")
        if self.tty:
            print("\r" + line, end="" if done < self.total else "\n", file=sys.stderr, flush=True)
        elif done * 10 // self.total > self.shown:
            self.shown = done * 10 // self.total
            print(line, file=sys.stderr, flush=True)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=20_000, help="vectors in the index (20000)")
    p.add_argument("--dim", type=int, default=32, help="dimension (32)")
    p.add_argument("--queries", type=int, default=2_000, help="queries (2000)")
    p.add_argument("--k", type=int, default=10, help="neighbours per query (10)")
    p.add_argument("--ef", type=int, nargs="+", default=None,
                   help="search breadths, one or several (the index's default)")
    p.add_argument("--M", type=int, default=None,
                   help="neighbours per node and level, 2 M on level 0 (the index's default)")
    p.add_argument("--ef-construction", type=int, default=None,
                   help="search breadth of an insert (the index's default)")
    p.add_argument("--metric", choices=["l2", "ip", "cos"], default="l2",
                   help="distance (l2); cos scales every vector and query to unit length")
    p.add_argument("--threads", type=int, nargs="+", default=None,
                   help="query thread counts (1 2 4 ... up to the CPU count)")
    p.add_argument("--build-threads", type=int, default=None,
                   help="threads of the build (the largest query thread count)")
    p.add_argument("--kind", choices=["uniform", "clustered"], default="uniform",
                   help="generated data: uniform in the unit cube, or a Gaussian mixture")
    p.add_argument("--data", metavar="FILE.npy", help="index these vectors instead")
    p.add_argument("--queries-file", metavar="FILE.npy",
                   help="queries (default: generated like the data, or rows of --data)")
    p.add_argument("--seed", type=int, default=0, help="random seed (0)")
    p.add_argument("--json", action="store_true", help="print one JSON result, nothing else")
    return p


def option_fault(args) -> str | None:
    """What is wrong with the numbers given as options, or None: the checks
    that need neither NumPy nor the index."""
    most = 2**31 - 1   # what the index takes as a C int
    rules = [
        ((args.threads and min(args.threads) < 1) or (args.ef and min(args.ef) < 1),
         "thread counts and ef must be at least 1"),
        (args.ef and max(args.ef) > most, f"ef must be at most {most}"),
        (args.build_threads is not None and args.build_threads < 1,
         "--build-threads must be at least 1"),
        (not args.data and (args.n < 1 or args.dim < 1 or args.queries < 1),
         "need n >= 1, dim >= 1 and queries >= 1"),
        (not args.queries_file and args.queries < 1, "need queries >= 1"),
    ]
    return next((message for wrong, message in rules if wrong), None)


def open_vectors(path: str, what: str, fail) -> np.ndarray:
    """The array of a .npy file of shape (n, dim), mapped, not read: the file
    is checked against its own header (a regular file, one array of numbers,
    as long as the header says) before any of its contents are read."""
    try:
        info = os.stat(path)
    except OSError as e:
        fail(f"cannot read {what} {path}: {e.strerror}")
    if not stat.S_ISREG(info.st_mode):
        fail(f"cannot read {what} {path}: not a regular file")
    try:
        with open(path, "rb") as f:
            if f.read(4) == b"PK\x03\x04":
                fail(f"{path} is an .npz archive, not one .npy array")
            f.seek(0)
            version = np.lib.format.read_magic(f)
            # Versions 2 and 3 differ only in the encoding of the header's
            # text, which for arrays of numbers is ASCII.
            read = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                    else np.lib.format.read_array_header_2_0)
            shape, _, dtype = read(f)
            offset = f.tell()
    except (OSError, ValueError, EOFError) as e:
        fail(f"cannot read {what} {path}: {e}")
    if len(shape) != 2 or 0 in shape:
        fail(f"{path} holds an array of shape {shape}, not (n, dim) with n, dim >= 1")
    if dtype.kind not in "fiu":
        fail(f"{path} holds {dtype} elements, not numbers")
    size = math.prod(shape) * dtype.itemsize
    if info.st_size - offset < size:
        fail(f"{path} is shorter than its header says: {shape[0]:,} rows of {shape[1]:,} {dtype} "
             f"take {size:,} bytes, the file holds {info.st_size - offset:,}")
    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError) as e:
        fail(f"cannot read {what} {path}: {e}")


def as_rows(array: np.ndarray, where: str, fail, unit: bool = False) -> np.ndarray:
    """array as C-contiguous float32 rows that the index takes, or fail()
    naming the first row it refuses, as the file counts it.  Checked after
    the conversion: finite in the file's type need not be finite as float32
    (1e39), and finite need not be measurable (int64 near 2**62).  With
    unit (metric cos), the rows are scaled to unit length, as the index
    scales them, so that exact search measures what the index does; a
    zero row, which has no direction, is refused."""
    try:
        with np.errstate(over="ignore"):
            rows = np.ascontiguousarray(array, dtype=np.float32)
    except MemoryError:
        fail(f"{where}: not enough memory for {array.shape[0]:,} rows of {array.shape[1]:,} float32")
    norms = knn_index.squared_norms(rows)
    if unit:
        bad = np.flatnonzero(~((norms > 0) & np.isfinite(norms)))
        if len(bad):
            why = "holds NaN or infinity" if not np.isfinite(norms[bad[0]]) else \
                "is a zero vector, which metric cos cannot measure (it has no direction)"
            fail(f"{where}: row {bad[0]} {why} ({len(bad)} such rows)")
        rows = rows / np.sqrt(norms)[:, None]
        return np.ascontiguousarray(rows, dtype=np.float32)
    bad = np.flatnonzero(~(norms <= knn_index.MAX_SQUARED_NORM))
    if len(bad):
        row = bad[0]
        why = ("holds NaN or infinity" if not np.isfinite(norms[row]) else
               f"is too large to measure: its squared norm, {norms[row]:.3g}, is past "
               f"{knn_index.MAX_SQUARED_NORM:.3g}, beyond which float32 distances could overflow")
        fail(f"{where}: row {row} {why} ({len(bad)} such rows)")
    return rows


def queries_from(data: np.ndarray, count: int, seed: int) -> np.ndarray:
    """Rows of the data, moved a little so that none is found exactly; a row
    so large that the move would take it past what the index measures stays
    where it is."""
    rng = np.random.default_rng(seed)
    pick = rng.choice(len(data), min(count, len(data)), replace=False)
    rows = data[pick]
    # In double: the squares of rows near the bound overflow float32.
    step = np.float32(1e-3 * rows.std(dtype=np.float64))
    queries = rows + step * rng.standard_normal(rows.shape, dtype=np.float32)
    moved_out = ~(knn_index.squared_norms(queries) <= knn_index.MAX_SQUARED_NORM)
    queries[moved_out] = rows[moved_out]
    return queries


def read_inputs(args, fail):
    """(data, queries, source, index): everything the run works on, read and
    checked here, before any work starts or anything is printed.  A bad
    input ends the run through fail(), with a bad row named as the file
    counts it, not as a chunk of the build would."""
    data = open_vectors(args.data, "the data", fail) if args.data else None
    queries = open_vectors(args.queries_file, "the queries", fail) if args.queries_file else None
    dim = data.shape[1] if data is not None else args.dim
    if queries is not None and queries.shape[1] != dim:
        fail(f"the queries have dimension {queries.shape[1]}, the data {dim}")
    try:
        index = knn_index.Index(dim, args.M, args.ef_construction, args.metric, seed=args.seed)
    except (ValueError, OverflowError) as e:
        fail(f"no index of dimension {dim} with M {args.M} and ef_construction "
             f"{args.ef_construction}: {e}")
    unit = args.metric == "cos"
    if data is not None:
        data = as_rows(data, args.data, fail, unit)
        source = f"{args.data}: {data.shape[0]} vectors of dimension {data.shape[1]}"
    else:
        try:
            data, made = make_data(args.kind, args.n, args.queries, args.dim, args.seed)
        except (MemoryError, ValueError) as e:
            fail(f"cannot make {args.n:,} vectors of dimension {args.dim:,}: {e}")
        if unit:
            data = as_rows(data, "the generated data", fail, unit)
            made = as_rows(made, "the generated queries", fail, unit)
        queries = made if queries is None else queries
        source = f"{args.n} {args.kind} vectors of dimension {args.dim} (seed {args.seed})"
    if args.queries_file:
        queries = as_rows(queries, args.queries_file, fail, unit)
    elif args.data:
        queries = queries_from(data, args.queries, args.seed)
        if unit:
            queries = as_rows(queries, "the queries drawn from the data", fail, unit)
    if not 1 <= args.k <= len(data):
        fail(f"need 1 <= k <= {len(data)}")
    return (np.ascontiguousarray(data, dtype=np.float32),
            np.ascontiguousarray(queries, dtype=np.float32), source, index)


def main(argv: list[str] | None = None) -> int:
    global np, knn_index
    p = parser()
    args = p.parse_args(argv)

    def fail(message: str):
        # One line, as argparse ends its own errors, without the usage.
        p.exit(2, f"{p.prog}: error: {message}\n")

    if (fault := option_fault(args)) is not None:
        fail(fault)
    import numpy as np
    import knn_index
    threads = args.threads or thread_counts()
    if args.ef is None:
        args.ef = [knn_index.DEFAULT_EF]
    if args.M is None:
        args.M = knn_index.DEFAULT_M
    if args.ef_construction is None:
        args.ef_construction = knn_index.DEFAULT_EF_CONSTRUCTION
    data, queries, source, index = read_inputs(args, fail)

    say = (lambda *a, **k: None) if args.json else print
    say(interpreter())
    say(f"data: {source}, {len(queries)} queries, k={args.k}, M={args.M}, "
        f"ef_construction={args.ef_construction}, metric={args.metric}")

    build_threads = args.build_threads or max(threads)
    progress = Progress(len(data))
    step = max(1000, len(data) // 50)
    start = time.perf_counter()
    for at in range(0, len(data), step):
        index.add(data[at:at + step], threads=build_threads)
        progress.update(min(len(data), at + step))
    build_seconds = time.perf_counter() - start
    stats = index.stats()
    say(f"index built in {build_seconds:.2f} s on {build_threads} threads "
        f"({len(data) / build_seconds:,.0f} vectors/s), {stats['index_bytes'] / len(data):.0f} "
        f"bytes per vector, top level {stats['max_level']}, distance kernel {stats['kernel']}")

    start = time.perf_counter()
    if args.metric == "l2":
        truth = knn_index.exact_neighbours(data, queries, args.k)
    else:
        scores = queries.astype(np.float64) @ data.astype(np.float64).T
        truth = np.argsort(-scores, axis=1, kind="stable")[:, :args.k]
    truth_d = distances(data, queries, truth, args.metric)
    say(f"exact search: {time.perf_counter() - start:.1f} s")

    say()
    say(f"{'ef':>5}  {'threads':>7}  {'recall@' + str(args.k):>9}  {'queries/s':>10}  "
        f"{'speed-up':>8}  {'cache hits':>10}  same as first")
    rows = []
    all_same = True
    for ef in args.ef:
        first = None
        base_qps = None
        for t in threads:
            # Warm: each thread's record is grown to the node count and ef
            # by its first search, which is not timed.
            index.search(queries[:min(len(queries), 16 * t)], args.k, ef, threads=t)
            before = index.stats()
            start = time.perf_counter()
            ids, dists = index.search(queries, args.k, ef, threads=t)
            seconds = time.perf_counter() - start
            after = index.stats()
            hits = after["search_cache_hits"] - before["search_cache_hits"]
            misses = after["search_cache_misses"] - before["search_cache_misses"]
            rate = hits / (hits + misses) if hits + misses else 0.0
            qps = len(queries) / seconds
            base_qps = base_qps or qps
            if first is None:
                first = (ids, dists)
            same = np.array_equal(ids, first[0]) and np.array_equal(dists, first[1])
            all_same &= same
            r = recall_by_distance(distances(data, queries, ids, args.metric), truth_d)
            by_id = recall(ids, truth)
            rows.append({"ef": ef, "threads": t, "recall": r, "recall_by_id": by_id, "qps": qps,
                         "cache_hit_rate": rate, "same_as_first": bool(same)})
            say(f"{ef:>5}  {t:>7}  {r:>9.4f}  {qps:>10.0f}  {qps / base_qps:>8.2f}  "
                f"{rate:>10.1%}  {'yes' if same else 'NO'}")
    if any(row["recall_by_id"] != row["recall"] for row in rows):
        # Results that tie with the k-th true neighbour (copies of a vector
        # do) count by distance but may not be the ids exact search named.
        by_ef = {}
        for row in rows:
            by_ef.setdefault(row["ef"], set()).add(f"{row['recall_by_id']:.4f}")
        say(f"recall@{args.k} counted by id instead: " + ", ".join(
            f"ef {ef} {'-'.join(sorted(v))}" for ef, v in by_ef.items()))
    stats = index.stats()
    insert_rate = stats["insert_cache_hits"] / max(1, stats["insert_cache_hits"] + stats["insert_cache_misses"])
    say()
    say(f"one thread's record: {stats['search_record_bytes'] / 2**20:.2f} MiB searching, "
        f"{stats['insert_record_bytes'] / 2**20:.2f} MiB inserting; "
        f"index {stats['index_bytes'] / 2**20:.1f} MiB; insert cache hits {insert_rate:.1%}")
    if args.json:
        print(json.dumps({
            "python": interpreter(), "data": source, "n": len(data), "dim": data.shape[1],
            "queries": len(queries), "k": args.k, "M": args.M,
            "ef_construction": args.ef_construction, "metric": args.metric,
            "build_seconds": build_seconds, "build_threads": build_threads,
            "index_bytes": stats["index_bytes"], "search_record_bytes": stats["search_record_bytes"],
            "insert_record_bytes": stats["insert_record_bytes"], "insert_cache_hit_rate": insert_rate,
            "kernel": stats["kernel"], "results": rows}))
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())

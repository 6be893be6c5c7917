"""Searches while one thread adds: the example index and hnswlib under a mixed load.

For each data set, each library (in a process of its own, on its leg as in
compare.py: the example on cp314t with the GIL off, hnswlib on cp314 with
the GIL on):

- a static index of every vector (built on every CPU): its recall@10 at
  the search setting of the run (the example: its default search; hnswlib:
  the smallest ef of a sweep whose recall reaches the example's, or --ef,
  and in a run of its own the smallest that reaches each --also-recall);
- an index of the first half of the vectors (built on every CPU), searched
  alone by SEARCH_THREADS threads for --alone-seconds; then the same
  threads search it while one more thread adds the other half, until the
  adds are done (the mixed load); then the full index searched alone, and
  its recall@10 against the exact neighbours of the whole set;
- a second index of the first half, to which one thread adds the other
  half with no searches beside it.

Every call is one thread's (threads=1 / num_threads=1): each search thread
loops over the held-out queries in batches of --search-batch from its own
starting place, the add thread over the second half in batches of
--add-batch.  Reported: queries/s and inserts/s over each window.

    python benchmarks/ann/mixed_load.py --data text patches
    python benchmarks/ann/mixed_load.py --report     # the table from saved results
"""

from __future__ import annotations

import argparse
import json
import platform
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from compare import (EF_CONSTRUCTION, K, LEG_COMMANDS, M, RESULTS, TOP, cpus,  # noqa: E402
                     gil_enabled, recall)

SEARCH_THREADS = 7
LIBRARIES = {"knn_index": "cp314t", "hnswlib": "cp314"}
# hnswlib's breadths tried on the static index, in steps of about a sixth.
HNSWLIB_EFS = [10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224,
               256, 320, 384, 448, 512, 640, 768, 1024, 1536, 2048]


# ---- the libraries, as the load drives them ------------------------------------------

class Example:
    """The example index, searched by its default rule."""

    def __init__(self, dim: int, capacity: int):
        import knn_index
        self.index = knn_index.Index(dim, M, EF_CONSTRUCTION)
        self.setting = f"default (epsilon {knn_index.DEFAULT_EPSILON})"

    def add(self, rows, threads):
        self.index.add(rows, threads=threads)

    def search(self, queries, threads, short_ok=False):
        return self.index.search(queries, K, threads=threads)[0]

    def __len__(self):
        return len(self.index)


class Hnswlib:
    """hnswlib, at one ef set before any search (set_ef is not safe beside one)."""

    def __init__(self, dim: int, capacity: int):
        import hnswlib
        self.index = hnswlib.Index("l2", dim)
        # Its capacity is fixed when it is made, so it is made for the whole set.
        self.index.init_index(capacity, M=M, ef_construction=EF_CONSTRUCTION)
        self.next = 0
        self.setting = None

    def set_ef(self, ef: int):
        self.index.set_ef(ef)
        self.setting = f"ef {ef}"

    def add(self, rows, threads):
        # One add thread at a time, so the labels follow the rows' order.
        labels = np.arange(self.next, self.next + len(rows))
        self.next += len(rows)
        self.index.add_items(rows, labels, num_threads=threads)

    def search(self, queries, threads, short_ok=False):
        try:
            return self.index.knn_query(queries, K, num_threads=threads)[0]
        except RuntimeError as e:
            # Beside its adds, a search of hnswlib now and then finds fewer
            # than K (its binding then refuses the whole batch).
            if short_ok and "contiguous 2D array" in str(e):
                return None
            raise

    def __len__(self):
        return self.index.get_current_count()


CLASSES = {"knn_index": Example, "hnswlib": Hnswlib}


# ---- the load ------------------------------------------------------------------

def run_load(lib, queries, adds=None, *, search_threads=SEARCH_THREADS, search_batch=50,
             add_batch=100, seconds=None) -> dict:
    """search_threads threads search `queries` in batches (each thread its
    own loop, from its own place) while one thread adds `adds` in batches;
    the window ends when the adds are done, or after `seconds` when there
    are none.  A search call still running at the end is not counted.
    Every id a search returns must be below the index's length read after
    it returns; those that are not are counted as bad_ids.  A call that
    could not give K answers to each query (None) counts its queries as
    unanswered, not done."""
    if adds is None and seconds is None:
        raise ValueError("a load without adds needs seconds")
    threads = []
    stop = threading.Event()
    ready = threading.Barrier(search_threads + (adds is not None) + 1)
    done = [0] * search_threads
    bad = [0] * search_threads
    unanswered = [0] * search_threads
    errors = []
    window = {}

    def searcher(t):
        try:
            at = t * len(queries) // max(search_threads, 1) // search_batch * search_batch
            ready.wait()
            while True:
                batch = queries[at:at + search_batch]
                ids = lib.search(batch, 1, short_ok=True)
                length = len(lib)
                if stop.is_set():
                    break
                if ids is None:
                    unanswered[t] += len(batch)
                else:
                    bad[t] += int(np.count_nonzero((ids < 0) | (ids >= length)))
                    done[t] += len(ids)
                at += search_batch
                if at >= len(queries):
                    at = 0
        except BaseException as e:   # noqa: BLE001 - raised again by the caller's thread
            errors.append(e)
            stop.set()

    def adder():
        try:
            ready.wait()
            for s in range(0, len(adds), add_batch):
                if stop.is_set():
                    break
                lib.add(adds[s:s + add_batch], 1)
                window["added"] = s + len(adds[s:s + add_batch])
        except BaseException as e:   # noqa: BLE001
            errors.append(e)
        finally:
            window["end"] = time.perf_counter()
            stop.set()

    for t in range(search_threads):
        threads.append(threading.Thread(target=searcher, args=(t,)))
    if adds is not None:
        threads.append(threading.Thread(target=adder))
    for th in threads:
        th.start()
    ready.wait()
    start = time.perf_counter()
    if adds is None:
        stop.wait(seconds)
        window["end"] = time.perf_counter()
        stop.set()
    for th in threads:
        th.join()
    if errors:
        raise errors[0]
    seconds = window["end"] - start
    inserts = window.get("added", 0)
    return {"seconds": seconds, "queries": sum(done), "inserts": inserts,
            "queries_per_s": sum(done) / seconds, "inserts_per_s": inserts / seconds,
            "bad_ids": sum(bad), "unanswered": sum(unanswered)}


# ---- one library, in a process of its own --------------------------------------------

def choose_ef(lib, queries, truth, target: float, threads: int) -> tuple[int, list[dict]]:
    """The smallest ef of HNSWLIB_EFS whose recall reaches target, and the sweep."""
    sweep = []
    for ef in HNSWLIB_EFS:
        lib.set_ef(ef)
        r = recall(lib.search(queries, threads), truth)
        sweep.append({"ef": ef, "recall": r})
        if r >= target:
            return ef, sweep
    return HNSWLIB_EFS[-1], sweep


def version(name: str) -> str:
    if name == "knn_index":
        return "example"
    from importlib.metadata import version
    return version(name)


def worker(name: str, folder: Path, args) -> dict:
    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    half = len(data) // 2
    everyone = cpus()
    make = lambda: CLASSES[name](data.shape[1], len(data))  # noqa: E731
    load = dict(search_batch=args.search_batch, add_batch=args.add_batch)

    # The static index of every vector, for the search setting and its recall.
    lib = make()
    gil_after_import = gil_enabled()
    start = time.perf_counter()
    lib.add(data, everyone)
    out = {"library": name, "leg": LIBRARIES[name], "version": version(name),
           "python": sys.version.split()[0],
           "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
           "static_build_seconds": time.perf_counter() - start, "build_threads": everyone}
    if name == "hnswlib":
        if args.ef:
            ef, out["ef_sweep"] = args.ef, []
        else:
            ef, out["ef_sweep"] = choose_ef(lib, queries, truth, args.target, everyone)
        lib.set_ef(ef)
        out["ef"], out["target_recall"] = ef, args.target
    out["setting"] = lib.setting
    out["static_recall"] = recall(lib.search(queries, everyone), truth)
    del lib

    def fresh_half():
        lib = make()
        if name == "hnswlib":
            lib.set_ef(out["ef"])
        lib.add(data[:half], everyone)
        return lib

    # Searches alone on the half, then beside the adds, then alone on the
    # whole that the adds made.
    lib = fresh_half()
    lib.search(queries[:200], 1)   # warm caches and the search records
    out["searches_alone_half"] = run_load(lib, queries, seconds=args.alone_seconds, **load)
    out["mixed"] = run_load(lib, queries, data[half:], **load)
    if len(lib) != len(data) or out["mixed"]["inserts"] != len(data) - half:
        sys.exit(f"{name}: {len(lib)} vectors after the mixed load, not {len(data)}")
    out["searches_alone_full"] = run_load(lib, queries, seconds=args.alone_seconds, **load)
    out["mixed_final_recall"] = recall(lib.search(queries, everyone), truth)
    del lib

    # The adds alone, on a fresh half.
    lib = fresh_half()
    out["adds_alone"] = run_load(lib, queries, data[half:], search_threads=0, **load)
    out["adds_alone_final_recall"] = recall(lib.search(queries, everyone), truth)
    out["gil_enabled"] = gil_after_import or gil_enabled()
    if name == "knn_index" and out["gil_enabled"]:
        sys.exit("the GIL was enabled in the example's process on cp314t: its figures "
                 "would not be those of the free-threaded build")
    return out


# ---- the driver ------------------------------------------------------------------

def run_one(name: str, folder: Path, args, target: float | None) -> dict:
    command = [*LEG_COMMANDS[LIBRARIES[name]], str(Path(__file__).resolve()), "--worker", name,
               "--folder", str(folder), "--search-batch", str(args.search_batch),
               "--add-batch", str(args.add_batch), "--alone-seconds", str(args.alone_seconds)]
    if target is not None:
        command += ["--target", str(target)]
    if args.ef:
        command += ["--ef", str(args.ef)]
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, cwd=TOP)
    if done.returncode != 0:
        sys.exit(f"{name} failed:\n{done.stderr[-3000:]}")
    r = json.loads(done.stdout.strip().splitlines()[-1])
    m, s, a = r["mixed"], r["searches_alone_half"], r["adds_alone"]
    print(f"  {name:10} {r['leg']} GIL {'on' if r['gil_enabled'] else 'off'}  {r['setting']}: "
          f"static recall {r['static_recall']:.4f}; mixed {m['queries_per_s']:,.0f} q/s "
          f"{m['inserts_per_s']:,.0f} ins/s over {m['seconds']:.1f} s; alone "
          f"{s['queries_per_s']:,.0f} / {r['searches_alone_full']['queries_per_s']:,.0f} q/s "
          f"(half / full), {a['inserts_per_s']:,.0f} ins/s; final recall "
          f"{r['mixed_final_recall']:.4f}   ({time.perf_counter() - started:.0f} s)", flush=True)
    return r


def run_set(kind: str, args) -> None:
    import data_sets
    folder, about = data_sets.prepare(kind, args.n, args.queries, 32, 0)
    print(f"{about['label']}: {about['queries']} queries, M={M}, ef_construction={EF_CONSTRUCTION}, "
          f"{SEARCH_THREADS} search threads + 1 add thread", flush=True)
    results = {"dataset": about["label"], "n": about["n"], "dim": about["dim"],
               "queries": about["queries"], "first_half": about["n"] // 2, "M": M,
               "ef_construction": EF_CONSTRUCTION, "search_threads": SEARCH_THREADS,
               "add_threads": 1, "search_batch": args.search_batch, "add_batch": args.add_batch,
               "alone_seconds": args.alone_seconds,
               "machine": f"{platform.processor() or platform.machine()}, {cpus()} CPUs",
               "libraries": []}
    # hnswlib at the example's recall (or at --ef), and at each --also-recall:
    # a cheaper setting for it, to show how much of the gap that closes.
    matched = []
    for name in [n for n in LIBRARIES if n in args.libraries]:
        if name == "knn_index":
            r = run_one(name, folder, args, None)
            matched = [r["static_recall"]]
            results["libraries"].append(r)
            continue
        for target in [None] if args.ef else [*matched, *args.also_recall]:
            results["libraries"].append(run_one(name, folder, args, target))
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"mixed-{about['label']}.json").write_text(json.dumps(results, indent=1))


def report() -> None:
    sets = [json.loads(p.read_text()) for p in sorted(RESULTS.glob("mixed-*.json"))]
    if not sets:
        sys.exit("no mixed-load results yet")
    lines = ["| set | library, leg, GIL | search setting | recall, static | queries/s: mixed "
             "| alone, half / full index | inserts/s: mixed | alone | recall after the mixed adds "
             "| queries refused while mixed |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for s in sets:
        for r in s["libraries"]:
            m, a = r["mixed"], r["adds_alone"]
            lines.append(
                f"| {s['dataset']} | {r['library']}, {r['leg']}, GIL "
                f"{'on' if r['gil_enabled'] else 'off'} | {r['setting']} | {r['static_recall']:.4f} "
                f"| {m['queries_per_s']:,.0f} | {r['searches_alone_half']['queries_per_s']:,.0f} / "
                f"{r['searches_alone_full']['queries_per_s']:,.0f} | {m['inserts_per_s']:,.0f} | "
                f"{a['inserts_per_s']:,.0f} | {r['mixed_final_recall']:.4f} | "
                f"{m['unanswered']:,} of {m['unanswered'] + m['queries']:,} |")
    text = "\n".join(lines)
    (RESULTS / "mixed.md").write_text(text + "\n")
    print(text)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", nargs="+", default=["text", "patches"], choices=["text", "patches"])
    p.add_argument("--n", type=int, default=100_000, help="vectors (at most)")
    p.add_argument("--queries", type=int, default=2_000)
    p.add_argument("--libraries", nargs="+", default=list(LIBRARIES), choices=list(LIBRARIES))
    p.add_argument("--search-batch", type=int, default=50, help="queries per search call")
    p.add_argument("--add-batch", type=int, default=100, help="vectors per add call")
    p.add_argument("--alone-seconds", type=float, default=10.0,
                   help="how long the searches alone run")
    p.add_argument("--ef", type=int, help="hnswlib's ef, in place of matching it to the example's "
                   "recall")
    p.add_argument("--also-recall", type=float, nargs="*", default=[0.99],
                   help="hnswlib also at the smallest ef that reaches each of these recalls")
    p.add_argument("--target", type=float, default=None, help=argparse.SUPPRESS)
    p.add_argument("--report", action="store_true", help="the table from saved results")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--folder", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        if args.worker == "hnswlib" and args.target is None and not args.ef:
            sys.exit("hnswlib needs the example's recall (run knn_index first) or --ef")
        print(json.dumps(worker(args.worker, Path(args.folder), args)))
    elif args.report:
        report()
    else:
        for kind in args.data:
            run_set(kind, args)


if __name__ == "__main__":
    main()

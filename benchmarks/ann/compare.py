"""The example index beside the ANN libraries users pick, on the same data.

For each data set (synthetic, real vectors shipped inside wheels, or
sentence embeddings of CPython's documentation: see data_sets.py): every
library builds its index with all cores, then answers the held-out queries
over a sweep of its search breadth on 1 and on 8 threads.  Reported: build
time, recall@10 against exact search and queries/s per point, queries/s at
recall 0.90, 0.95 and 0.99 (interpolated between the two sweep points
around it), distances computed per query at those recalls where the
library lets them be counted, and memory per vector: the growth of the
resident set over the build (every record the build made included), its
peak, and the index's own bytes.

Each library runs in a process of its own on the same .npy files, on the
interpreter it is measured on: the example on free-threaded CPython 3.14
(the cp314t leg, checked to run with the GIL off), the peers on CPython
3.14 with the GIL (the cp314 leg, a Debian root), where they all publish
wheels.  A peer can be moved with NAME@LEG.

    python benchmarks/ann/compare.py --data uniform patches --dim 32
    python benchmarks/ann/compare.py --report    # tables and plot from saved results
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
RESULTS = HERE / "results"
M, EF_CONSTRUCTION, K = 16, 200, 10
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024]
# A sweep stops at recall 0.999, or once one pass over the queries takes longer.
PASS_SECONDS = 4.0
LIBRARIES = ["knn_index", "knn_index_eps", "knn_index_default", "hnswlib", "faiss", "usearch", "voyager", "pynndescent"]
OURS = ("knn_index", "knn_index_eps", "knn_index_default")
TARGETS = (0.90, 0.95, 0.99)
COUNTED_QUERIES = 400   # how many queries a count one at a time takes
LABELS = {"knn_index": "knn_index (ef)", "knn_index_eps": "knn_index (epsilon)",
          "knn_index_default": "knn_index (default)",
          "pynndescent": "pynndescent (epsilon)"}
# Where each library is measured unless NAME@LEG says otherwise: the
# example on its target, the peers where all of them have wheels.
HOME_LEG = {"knn_index": "cp314t", "knn_index_eps": "cp314t", "knn_index_default": "cp314t"}
DEFAULT_LEG = "cp314"
# The python of each leg's venv, as `run` makes them.  The cp314 one lives
# in the leg's Debian root and is entered through tools/leg.
LEG_COMMANDS = {
    "cp314t": [str(HERE / ".venv-cp314t" / "bin" / "python")],
    "cp314": ["bash", str(TOP / "tools" / "leg"), "cp314", "run", str(HERE / ".venv" / "bin" / "python")],
}


def cpus() -> int:
    return getattr(os, "process_cpu_count", os.cpu_count)() or 1


def split_spec(spec: str) -> tuple[str, str]:
    """'usearch@cp314t' -> ('usearch', 'cp314t'); a bare name -> its home leg."""
    name, _, leg = spec.partition("@")
    return name, leg or HOME_LEG.get(name, DEFAULT_LEG)


def library_spec(text: str) -> str:
    name, leg = split_spec(text)
    if name not in LIBRARIES or leg not in LEG_COMMANDS:
        raise argparse.ArgumentTypeError(
            f"{text!r}: a library is NAME or NAME@LEG, NAME one of {', '.join(LIBRARIES)}, "
            f"LEG one of {', '.join(LEG_COMMANDS)}")
    return text


def is_ours(spec: str) -> bool:
    return split_spec(spec)[0] in OURS


# ---- memory of this process ------------------------------------------------------

def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def reset_peak() -> bool:
    """Starts the kernel's count of the peak resident set afresh (so that the
    data's loading does not stand as the build's peak)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def gil_enabled() -> bool:
    return sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True


# ---- one library, in a process of its own ------------------------------------

class Library:
    """build(data, threads) and search(queries, knob, threads) -> ids;
    count(queries, knob, threads) -> (ids, distances computed) where the
    library counts them; own_bytes() where it tells its size."""

    sweeps = EFS
    counted_by = None   # how the distances are counted, None: they cannot be

    def version(self) -> str:
        from importlib.metadata import version
        return version(self.package)

    def count(self, queries, knob, threads):
        return None

    def own_bytes(self) -> int | None:
        return None


class KnnIndex(Library):
    counted_by = ("distance-cache misses of a second build whose search records "
                  "cache every node (search_cache = n)")

    def __init__(self):
        import knn_index
        self.mod = knn_index

    def version(self):
        return "example"

    def build(self, data, threads):
        self.data, self.threads = data, threads
        self.index = self.mod.Index(data.shape[1], M, EF_CONSTRUCTION)
        self.index.add(data, threads=threads)

    def search(self, queries, ef, threads):
        return self.index.search(queries, K, ef=ef, threads=threads)[0]

    def count(self, queries, knob, threads):
        # A search record counts the distances it takes only for nodes
        # inside its cache (4096 long by default); a twin built with a cache
        # as long as the index counts every one: each node's distance is
        # taken once per query (a miss), a repeat is a hit.
        if not hasattr(self, "twin"):
            self.twin = self.mod.Index(self.data.shape[1], M, EF_CONSTRUCTION,
                                       search_cache=len(self.data))
            self.twin.add(self.data, threads=self.threads)
            self.timed, self.index = self.index, self.twin
        before = self.twin.stats()["search_cache_misses"]
        ids = self.search(queries, knob, threads)
        return ids, self.twin.stats()["search_cache_misses"] - before

    def own_bytes(self):
        return self.index.stats()["index_bytes"]

    def extra(self):
        s = (getattr(self, "timed", None) or self.index).stats()
        return {k: s[k] for k in ("index_bytes", "allocated_bytes", "search_record_bytes",
                                  "insert_record_bytes", "insert_records", "search_records",
                                  "kernel")}


class KnnIndexEps(KnnIndex):
    # The same index searched with the pure epsilon bound instead of a
    # breadth: a pool as long as the index never lets a node fall off.
    sweeps = [0.0, 0.02, 0.04, 0.06, 0.08, 0.1, 0.11, 0.12, 0.13, 0.14, 0.15, 0.16, 0.18, 0.2,
              0.25, 0.3, 0.4, 0.5, 0.6]

    def search(self, queries, ef, threads):
        return self.index.search(queries, K, ef=len(self.index), threads=threads, epsilon=ef)[0]


class KnnIndexDefault(KnnIndexEps):
    # The call a user makes: epsilon alone, the pool as the index sizes it;
    # and, beside the sweep, the call with no knob at all.
    def search(self, queries, ef, threads):
        return self.index.search(queries, K, threads=threads, epsilon=ef)[0]

    def default_search(self, queries, threads):
        return self.index.search(queries, K, threads=threads)[0]


class Hnswlib(Library):
    package = "hnswlib"
    # Its C++ index keeps metric_distance_computations, but the Python
    # binding does not expose it.

    def __init__(self):
        import hnswlib
        self.mod = hnswlib

    def build(self, data, threads):
        self.index = self.mod.Index("l2", data.shape[1])
        self.index.init_index(len(data), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.add_items(data, num_threads=threads)

    def search(self, queries, ef, threads):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, K, num_threads=threads)[0]

    def own_bytes(self):
        return self.index.index_file_size()


class Faiss(Library):
    counted_by = "faiss.cvar.hnsw_stats.ndis"

    def __init__(self):
        import faiss
        self.mod = faiss

    def version(self):
        return self.mod.__version__

    def build(self, data, threads):
        self.mod.omp_set_num_threads(threads)
        self.index = self.mod.IndexHNSWFlat(data.shape[1], M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(data)

    def search(self, queries, ef, threads):
        self.mod.omp_set_num_threads(threads)
        self.index.hnsw.efSearch = ef
        return self.index.search(queries, K)[1]

    def count(self, queries, ef, threads):
        stats = self.mod.cvar.hnsw_stats
        stats.reset()
        ids = self.search(queries, ef, threads)
        return ids, stats.ndis

    def own_bytes(self):
        return int(self.mod.serialize_index(self.index).size)


class Usearch(Library):
    package = "usearch"
    counted_by = "the computed_distances of its matches"

    def __init__(self):
        from usearch.index import Index
        self.cls = Index

    def build(self, data, threads):
        self.index = self.cls(ndim=data.shape[1], metric="l2sq", dtype="f32",
                              connectivity=M, expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(data)), data, threads=threads)

    def search(self, queries, ef, threads):
        return self.count(queries, ef, threads)[0]

    def count(self, queries, ef, threads):
        self.index.expansion_search = ef
        found = self.index.search(queries, K, threads=threads)
        return found.keys, found.computed_distances

    def own_bytes(self):
        return self.index.serialized_length


class Voyager(Library):
    package = "voyager"

    def __init__(self):
        import voyager
        self.mod = voyager

    def build(self, data, threads):
        self.index = self.mod.Index(self.mod.Space.Euclidean, num_dimensions=data.shape[1], M=M,
                                    ef_construction=EF_CONSTRUCTION)
        self.index.add_items(data, num_threads=threads)

    def search(self, queries, ef, threads):
        return self.index.query(queries, k=K, num_threads=threads, query_ef=ef)[0]

    def own_bytes(self):
        return len(self.index.as_bytes())


class Pynndescent(Library):
    package = "pynndescent"
    # No breadth parameter: the search is swept over epsilon instead.
    sweeps = [0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6, 0.8]
    counted_by = (f"the nodes marked in its visited bitset (each is measured once), "
                  f"over the first {COUNTED_QUERIES} queries searched one at a time")

    def __init__(self):
        import pynndescent
        self.mod = pynndescent

    def build(self, data, threads):
        self.index = self.mod.NNDescent(data, n_neighbors=2 * M, n_jobs=threads, random_state=0)
        self.index.prepare()
        self.batch = None

    def searcher(self, threads):
        # One thread: the index as built, whose serial search is compiled
        # for its metric.  More: the documented parallel_batch_queries,
        # over the same arrays (a state copy holds references, not copies;
        # only the search function is compiled anew), on `threads` of
        # numba's pool.
        if threads == 1:
            return self.index
        if self.batch is None:
            state = self.index.__getstate__()
            state["parallel_batch_queries"] = True
            self.batch = self.mod.NNDescent.__new__(self.mod.NNDescent)
            self.batch.__setstate__(state)
        import numba
        numba.set_num_threads(threads)
        return self.batch

    def search(self, queries, ef, threads):
        return self.searcher(threads).query(queries, k=K, epsilon=ef)[0]

    def count(self, queries, ef, threads):
        # A query marks every node it measures in the index's visited
        # bitset (tree leaves and random starts included), which it clears
        # first; after a batch of one, the marks are that query's count.
        # One at a time is slow, so a sample of the queries is counted.
        visited = self.index._visited
        total = 0
        sample = queries[:COUNTED_QUERIES]
        for row in range(len(sample)):
            self.index.query(sample[row:row + 1], k=K, epsilon=ef)
            total += int(np.unpackbits(visited).sum())
        return self.search(queries, ef, threads), total * len(queries) / len(sample)


CLASSES = {"knn_index": KnnIndex, "knn_index_eps": KnnIndexEps, "knn_index_default": KnnIndexDefault,
           "hnswlib": Hnswlib, "faiss": Faiss,
           "usearch": Usearch, "voyager": Voyager, "pynndescent": Pynndescent}


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    found = np.asarray(found).astype(np.int64)
    hits = (found[:, :, None] == truth[:, None, :]).any(axis=2).sum()
    return float(hits) / truth.size


def timed(search, queries) -> tuple[np.ndarray, float]:
    """The ids of search(queries) and its best time of up to five passes
    (fewer when a pass is slow): other work on the machine only ever slows
    a pass down."""
    best, spent = None, 0.0
    for _ in range(5):
        start = time.perf_counter()
        ids = search(queries)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
        spent += seconds
        if spent > 1.5:
            break
    return ids, best


def sweep(lib, queries, truth, threads) -> list[dict]:
    """Recall and queries/s of each point of the library's sweep on `threads`."""
    points = []
    lib.search(queries[:200], lib.sweeps[0], threads)   # warm caches, pools and JIT
    for knob in lib.sweeps:
        ids, best = timed(lambda q: lib.search(q, knob, threads), queries)
        r = recall(ids, truth)
        points.append({"threads": threads, "ef": knob, "recall": r, "qps": len(queries) / best})
        if r > 0.999 or best > PASS_SECONDS:
            break
    return points


def worker(spec: str, folder: Path, search_threads: list[int], build_threads: int,
           count: bool = True) -> dict:
    name, leg = split_spec(spec)
    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    lib = CLASSES[name]()
    gil_after_import = gil_enabled()
    before = rss()
    peak_counted = reset_peak()
    start = time.perf_counter()
    lib.build(data, build_threads)
    build = time.perf_counter() - start
    per_vector = lambda b: b / len(data) if b is not None else None  # noqa: E731
    out = {"library": spec, "name": name, "leg": leg, "version": lib.version(),
           "python": sys.version.split()[0],
           "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
           "build_seconds": build, "build_threads": build_threads,
           "rss_bytes_per_vector": per_vector(rss() - before),
           "peak_bytes_per_vector": per_vector(peak_rss() - before if peak_counted else None),
           "points": []}
    for threads in search_threads:
        out["points"] += sweep(lib, queries, truth, threads)
    if hasattr(lib, "default_search"):
        out["default_points"] = []
        for threads in search_threads:
            ids, best = timed(lambda q: lib.default_search(q, threads), queries)
            out["default_points"].append({"threads": threads, "recall": recall(ids, truth),
                                          "qps": len(queries) / best})
    out["searched_bytes_per_vector"] = per_vector(rss() - before)
    out["own_bytes_per_vector"] = per_vector(lib.own_bytes())
    # Distances per query at each knob of the one-thread sweep, counted in
    # passes of their own after the timed ones (on all search threads: a
    # count does not depend on them).
    out["counted_by"] = lib.counted_by
    out["counted"] = []
    if lib.counted_by and count:
        for p in out["points"]:
            if p["threads"] == out["points"][0]["threads"]:
                ids, total = lib.count(queries, p["ef"], max(search_threads))
                out["counted"].append({"ef": p["ef"], "recall": recall(ids, truth),
                                       "distances": total / len(queries)})
    out["gil_enabled"] = gil_after_import or gil_enabled()
    if hasattr(lib, "extra"):
        out.update(lib.extra())
    if name in OURS and leg == "cp314t" and out["gil_enabled"]:
        sys.exit("the GIL was enabled in the example's process on cp314t: its figures "
                 "would not be those of the free-threaded build")
    return out


# ---- the driver ------------------------------------------------------------------

def at_recall(points: list[dict], target: float, key: str, best=max) -> float | None:
    """points[key] at `target` recall, interpolated (log scale) between the
    sweep points around it; else the best value of a point above it; None if
    the sweep never reaches it."""
    pts = sorted(points, key=lambda p: p["recall"])
    for lo, hi in zip(pts, pts[1:]):
        if lo["recall"] <= target <= hi["recall"] and hi["recall"] > lo["recall"]:
            t = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
            return float(np.exp(np.log(lo[key]) + t * (np.log(hi[key]) - np.log(lo[key]))))
    above = [p[key] for p in pts if p["recall"] >= target]
    return best(above) if above else None


def summarise(r: dict, threads: list[int]) -> None:
    """Queries/s and distances per query at each target recall, into r."""
    for t in threads:
        pts = [p for p in r["points"] if p["threads"] == t]
        r[f"qps@{t}"] = {str(x): at_recall(pts, x, "qps") for x in TARGETS} if pts else None
    r["distances@"] = ({str(x): at_recall(r["counted"], x, "distances", min) for x in TARGETS}
                       if r["counted"] else None)


def figures(values) -> str:
    return " / ".join(f"{v:,.0f}" if v else "-" for v in values) or "-"


def run_one(spec: str, folder: Path, args) -> dict | None:
    name, leg = split_spec(spec)
    build_threads = args.build_threads or cpus()
    if name == "pynndescent":
        build_threads = min(build_threads, 8)
    start = time.perf_counter()
    done = subprocess.run(
        [*LEG_COMMANDS[leg], str(Path(__file__).resolve()), "--worker", spec, "--folder", str(folder),
         "--threads", *map(str, args.threads), "--build-threads", str(build_threads),
         *(["--no-count"] if args.no_count else [])],
        capture_output=True, text=True, cwd=TOP)
    if done.returncode != 0:
        print(f"  {spec}: failed\n{done.stderr[-2000:]}", flush=True)
        return None
    r = json.loads(done.stdout.strip().splitlines()[-1])
    summarise(r, args.threads)
    gil = "GIL on" if r["gil_enabled"] else "GIL off"
    print(f"  {spec:20} {leg} {gil:7} build {r['build_seconds']:6.2f} s  "
          f"{r['rss_bytes_per_vector']:5.0f} B/vector (own {r['own_bytes_per_vector'] or 0:4.0f})  " +
          "  ".join(f"{t}T: " + figures((r[f'qps@{t}'] or {}).values()) for t in args.threads) +
          "  distances: " + figures((r["distances@"] or {}).values()) +
          f"   ({time.perf_counter() - start:.0f} s)", flush=True)
    return r


def score(r: dict) -> float:
    one = r.get("qps@1") or {}
    return one.get("0.95") or one.get("0.99") or 0.0


def run_set(kind: str, args) -> dict:
    import data_sets
    folder, about = data_sets.prepare(kind, args.n, args.queries, args.dim, args.seed)
    label = about["label"]
    print(f"{label}: {about['queries']} queries, M={M}, ef_construction={EF_CONSTRUCTION}; "
          f"{about['what']} ({about['origin']})\n  "
          f"{data_sets.describe(about['hardness'], about['dim'])}", flush=True)
    path = args.results / f"{label}.json"
    kept = []
    if sorted(args.libraries) != sorted(LIBRARIES) and path.exists():
        # A rerun of some libraries keeps the others' saved results.
        kept = [l for l in json.loads(path.read_text())["libraries"]
                if l["library"] not in args.libraries]
    results = {"dataset": label, "kind": kind, "n": about["n"], "dim": about["dim"],
               "queries": about["queries"], "M": M, "ef_construction": EF_CONSTRUCTION,
               "what": about["what"], "origin": about["origin"], "hardness": about["hardness"],
               "machine": f"{platform.processor() or platform.machine()}, {cpus()} CPUs",
               "libraries": []}
    best: dict[str, dict] = {}
    # In rounds, the libraries one after the other each time; a library
    # keeps its best round (by queries/s at recall 0.95 on one thread,
    # else at 0.99), so all meet the machine's other work alike.
    for _ in range(args.rounds):
        for spec in args.libraries:
            r = run_one(spec, folder, args)
            if r is not None and (spec not in best or score(r) > score(best[spec])):
                best[spec] = r
    order = {name: k for k, name in enumerate(LIBRARIES)}
    results["libraries"] = sorted(kept + list(best.values()),
                                  key=lambda l: (order[split_spec(l["library"])[0]], l["library"]))
    args.results.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(results, indent=1))
    return results


# ---- the report --------------------------------------------------------------------

def label_of(l: dict) -> str:
    name, leg = split_spec(l["library"])
    return f"{LABELS.get(name, name)}, {leg}"


def fmt(v, digits=0) -> str:
    return f"{v:,.{digits}f}" if v is not None else "-"


def qps_of(t, x):
    return lambda l: (l.get(f"qps@{t}") or {}).get(str(x))


def distances_of(x):
    return lambda l: (l.get("distances@") or {}).get(str(x))


def memory_of(key):
    return lambda l: l.get(key)


# Rows of a data set's table and of the targets: (figure, value of a
# library, whether more is better, digits).
def rows(threads: list[int]) -> list[tuple]:
    out = [(f"queries/s at recall {x:.2f}, {t} thread{'s' * (t > 1)}", qps_of(t, x), True, 0)
           for t in threads for x in TARGETS]
    out += [(f"distances per query at recall {x:.2f}", distances_of(x), False, 0) for x in TARGETS]
    out += [("build, all cores (s)", lambda l: l["build_seconds"], False, 2),
            ("resident growth over the build, per vector (B)", memory_of("rss_bytes_per_vector"),
             False, 0),
            ("peak resident growth over the build, per vector (B)",
             memory_of("peak_bytes_per_vector"), False, 0),
            ("resident growth after the searches, per vector (B)",
             memory_of("searched_bytes_per_vector"), False, 0),
            ("the index's own bytes per vector", memory_of("own_bytes_per_vector"), False, 0)]
    return out


def set_table(s: dict) -> list[str]:
    libs = s["libraries"]
    h = s["hardness"]
    r = h["ratio_10_1"]
    lines = [f"**{s['dataset']}**: {s['what']} ({s['origin']}). {s['queries']} queries, "
             f"M={s['M']}, ef_construction={s['ef_construction']}, {s['machine']}. "
             f"10th/1st neighbour distance {r['p50']:.2f} (10%-90%: {r['p10']:.2f}-{r['p90']:.2f}), "
             f"intrinsic dimension (MLE) {h['intrinsic_dimension_mle']:.1f}, 90% of the variance in "
             f"{h['pca_dims_90']} of {s['dim']} principal axes (99% in {h['pca_dims_99']}).\n",
             "| | " + " | ".join(label_of(l) for l in libs) + " |",
             "|---" * (len(libs) + 1) + "|",
             "| GIL | " + " | ".join("on" if l["gil_enabled"] else "off" for l in libs) + " |"]
    for figure, value, _, digits in rows(threads_of(s)):
        lines.append(f"| {figure} | " + " | ".join(fmt(value(l), digits) for l in libs) + " |")
    ours = next((l for l in libs if is_ours(l["library"])), None)
    if ours:
        lines += ["", f"knn_index: the index's arrays take {ours['index_bytes'] / s['n']:.0f} B per "
                      f"vector ({ours['allocated_bytes'] / s['n']:.0f} allocated); one thread's record "
                      f"{ours['search_record_bytes'] / 2**20:.2f} MiB searching, "
                      f"{ours['insert_record_bytes'] / 2**20:.2f} MiB inserting, "
                      f"{ours['insert_records']} insert record{'' if ours['insert_records'] == 1 else 's'} kept after the build; "
                      f"kernel {ours['kernel']}."]
    uncounted = [label_of(l) for l in libs if not l.get("counted_by")]
    if uncounted:
        lines.append(f"Distances not counted (the library exposes no counter): {'; '.join(uncounted)}.")
    return lines + [""]


def threads_of(s: dict) -> list[int]:
    return sorted({p["threads"] for l in s["libraries"] for p in l["points"]})


def ratio(ours, peer, more_is_better) -> str:
    if ours is None:
        return "-"
    if peer is None:
        return "no peer"
    return f"{ours / peer:.2f}" if more_is_better else f"{peer / ours:.2f}"


def targets(sets: list[dict]) -> list[str]:
    """Each figure of the example (its ef search, its pure epsilon search,
    its default call swept over its one knob) against the best peer, the
    ratio > 1 where the example is ahead; and the default call against the
    better of the two rules it chooses between."""
    out = ["**The example against the best peer** (ratio > 1: the example ahead; "
           "\"ef\": its ef search alone, \"best\": the better of its ef and epsilon searches, "
           "\"default / rules\": the default call against that better one, "
           "\"default / peer\": the default call against the best peer)\n",
           "| data set | figure | ours, ef | ours, epsilon | ours, default | best peer | ratio, ef | "
           "ratio, best | default / rules | default / peer |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for s in sets:
        libs = s["libraries"]
        peers = [l for l in libs if not is_ours(l["library"])]
        ef, eps, default = (next((l for l in libs if split_spec(l["library"])[0] == name), None)
                            for name in OURS)
        for figure, value, more, digits in rows(threads_of(s)):
            if figure.startswith("build"):
                # Against the fastest peer that reaches recall 0.95 at all.
                peers_here = [l for l in peers if qps_of(1, 0.95)(l)] or peers
            else:
                peers_here = peers
            scored = [(value(l), label_of(l)) for l in peers_here if value(l) is not None]
            pick = max if more else min
            best = pick(scored) if scored else (None, "-")
            of = {"ef": ef, "eps": eps, "default": default}
            v = {key: value(l) if l else None for key, l in of.items()}
            rules = [x for x in (v["ef"], v["eps"]) if x]
            ours_best = pick(rules) if rules else None
            out.append(f"| {s['dataset']} | {figure} | {fmt(v['ef'], digits)} | "
                       f"{fmt(v['eps'], digits)} | {fmt(v['default'], digits)} | "
                       f"{fmt(best[0], digits)} ({best[1]}) | {ratio(v['ef'], best[0], more)} | "
                       f"{ratio(ours_best, best[0], more)} | {ratio(v['default'], ours_best, more)} | "
                       f"{ratio(v['default'], best[0], more)} |")
        for p in (default or {}).get("default_points", []):
            t = p["threads"]
            out.append(f"| {s['dataset']} | the default call, {t} thread{'s' * (t > 1)}: recall "
                       f"{p['recall']:.4f}, queries/s | | | {fmt(p['qps'])} | | | | | |")
        h = next((l for l in peers if split_spec(l["library"])[0] == "hnswlib"), None)
        if ef and h:
            out.append(f"| {s['dataset']} | resident growth over the build against hnswlib's (B) | "
                       f"{ef['rss_bytes_per_vector']:.0f} | | | {h['rss_bytes_per_vector']:.0f} "
                       f"({label_of(h)}) | "
                       f"{ratio(ef['rss_bytes_per_vector'], h['rss_bytes_per_vector'], False)} | | | |")
    return out + [""]


def report() -> None:
    """Markdown tables and the plot from every saved result."""
    sets = [json.loads(p.read_text()) for p in sorted(RESULTS.glob("*.json"))]
    sets = [s for s in sets if "hardness" in s]
    if not sets:
        sys.exit("no results yet: run a data set first")
    lines = []
    for s in sets:
        lines += set_table(s)
    lines += targets(sets)
    text = "\n".join(lines)
    (RESULTS / "tables.md").write_text(text)
    print(text)
    plot(sets)


def plot(sets: list[dict]) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no matplotlib: no plot")
        return
    fig, axes = plt.subplots(len(sets), 2, figsize=(11, 3.6 * len(sets)), squeeze=False)
    for row, s in zip(axes, sets):
        for ax, t in zip(row, (1, 8)):
            curves = [(l, [p for p in l["points"] if p["threads"] == t]) for l in s["libraries"]]
            curves = [(l, pts) for l, pts in curves if pts]
            if not curves:   # a set measured on the other thread count only
                ax.set_axis_off()
                continue
            for l, pts in curves:
                ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "o-", ms=3,
                        label=label_of(l), lw=2.5 if is_ours(l["library"]) else 1.2)
            ax.set(yscale="log", xlim=(0.8, 1.0), xlabel="recall@10", ylabel="queries/s")
            ax.set_title(f"{s['dataset']}, {t} thread{'s' if t > 1 else ''}", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(RESULTS / "recall-qps.png", dpi=90)
    print(f"plot: {RESULTS / 'recall-qps.png'}")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    from data_sets import SOURCES
    p.add_argument("--data", nargs="+", default=["uniform"], choices=list(SOURCES))
    p.add_argument("--n", type=int, default=100_000, help="vectors (a real set: at most)")
    p.add_argument("--dim", type=int, default=32, help="dimension of the synthetic sets")
    p.add_argument("--queries", type=int, default=2_000)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--build-threads", type=int, default=None, help="default: every CPU")
    p.add_argument("--libraries", nargs="+", default=LIBRARIES, type=library_spec,
                   help="NAME or NAME@LEG (cp314t or cp314)")
    p.add_argument("--rounds", type=int, default=1, help="runs of every library; each keeps its best")
    p.add_argument("--no-count", action="store_true",
                   help="skip the distance counts (for the example a second build, with a "
                        "node-long cache: twice the build time at a million vectors)")
    p.add_argument("--results", type=Path, default=RESULTS,
                   help="folder of the results JSON (default: results/; --report reads results/)")
    p.add_argument("--report", action="store_true", help="tables and plot from saved results")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--folder", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, Path(args.folder), args.threads, args.build_threads,
                                not args.no_count)))
    elif args.report:
        report()
    else:
        for kind in args.data:
            run_set(kind, args)


if __name__ == "__main__":
    main()

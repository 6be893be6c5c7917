"""The example index beside the ANN libraries users pick, on the same data.

For each data set (uniform random or a Gaussian mixture, n vectors of one
dimension, held-out queries): every library builds its index with all
cores, then answers the queries over a sweep of its search breadth on 1 and
on 8 threads.  Reported: build time, recall@10 against exact search and
queries/s per point, queries/s at recall 0.95 and 0.99 (interpolated
between the two sweep points around it), and index memory per vector.

Each library runs in a process of its own (the data comes from .npy files
written once), so thread pools and allocations of one never touch another;
memory is the growth of the process's resident set over the build.

    python benchmarks/ann/compare.py --data uniform --dim 32
    python benchmarks/ann/compare.py --report    # table and plot from saved results
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
M, EF_CONSTRUCTION, K = 16, 200, 10
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024]
# A sweep stops at recall 0.999, or once one pass over the queries takes longer.
PASS_SECONDS = 4.0
LIBRARIES = ["knn_index", "knn_index_eps", "hnswlib", "faiss", "usearch", "voyager", "pynndescent"]
TARGETS = (0.95, 0.99)
LABELS = {"knn_index": "knn_index (ef)", "knn_index_eps": "knn_index (epsilon)",
          "pynndescent": "pynndescent (epsilon)"}


def cpus() -> int:
    return getattr(os, "process_cpu_count", os.cpu_count)() or 1


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_data(kind: str, n: int, queries: int, dim: int, seed: int):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return (rng.random((n, dim), dtype=np.float32),
                rng.random((queries, dim), dtype=np.float32))
    # 100 clusters, centres spread wider than the clusters.
    centres = rng.standard_normal((100, dim)).astype(np.float32) * 3

    def draw(count):
        which = rng.integers(0, len(centres), count)
        return centres[which] + rng.standard_normal((count, dim), dtype=np.float32)

    return draw(n), draw(queries)


def exact(data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    data64 = data.astype(np.float64)
    norms = np.einsum("ij,ij->i", data64, data64)
    out = np.empty((len(queries), k), dtype=np.int64)
    for s in range(0, len(queries), 256):
        q = queries[s:s + 256].astype(np.float64)
        d2 = norms - 2 * (q @ data64.T)
        near = np.argpartition(d2, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, near, axis=1), axis=1)
        out[s:s + 256] = np.take_along_axis(near, order, axis=1)
    return out


# ---- one library, in a process of its own ------------------------------------

class Library:
    """build(data, threads) and search(queries, ef, threads) -> ids."""

    sweeps = EFS

    def version(self) -> str:
        return ""


class KnnIndex(Library):
    def __init__(self):
        import knn_index
        self.mod = knn_index

    def version(self):
        return "example"

    def build(self, data, threads):
        self.index = self.mod.Index(data.shape[1], M, EF_CONSTRUCTION)
        self.index.add(data, threads=threads)

    def search(self, queries, ef, threads):
        return self.index.search(queries, K, ef=ef, threads=threads)[0]

    def extra(self):
        s = self.index.stats()
        return {"index_bytes": s["index_bytes"], "search_record_bytes": s["search_record_bytes"],
                "insert_record_bytes": s["insert_record_bytes"], "kernel": s["kernel"]}


class KnnIndexEps(KnnIndex):
    # The same index searched with the epsilon bound instead of a breadth.
    sweeps = [0.0, 0.02, 0.04, 0.06, 0.08, 0.1, 0.11, 0.12, 0.13, 0.14, 0.15, 0.16, 0.18, 0.2,
              0.25, 0.3, 0.4, 0.5, 0.6]

    def search(self, queries, ef, threads):
        return self.index.search(queries, K, threads=threads, epsilon=ef)[0]


class Hnswlib(Library):
    def __init__(self):
        import hnswlib
        self.mod = hnswlib

    def version(self):
        from importlib.metadata import version
        return version("hnswlib")

    def build(self, data, threads):
        self.index = self.mod.Index("l2", data.shape[1])
        self.index.init_index(len(data), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.add_items(data, num_threads=threads)

    def search(self, queries, ef, threads):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, K, num_threads=threads)[0]


class Faiss(Library):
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


class Usearch(Library):
    def __init__(self):
        from usearch.index import Index
        self.cls = Index

    def version(self):
        from importlib.metadata import version
        return version("usearch")

    def build(self, data, threads):
        self.index = self.cls(ndim=data.shape[1], metric="l2sq", dtype="f32",
                              connectivity=M, expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(data)), data, threads=threads)

    def search(self, queries, ef, threads):
        self.index.expansion_search = ef
        return self.index.search(queries, K, threads=threads).keys


class Voyager(Library):
    def __init__(self):
        import voyager
        self.mod = voyager

    def version(self):
        from importlib.metadata import version
        return version("voyager")

    def build(self, data, threads):
        self.index = self.mod.Index(self.mod.Space.Euclidean, num_dimensions=data.shape[1], M=M,
                                    ef_construction=EF_CONSTRUCTION)
        self.index.add_items(data, num_threads=threads)

    def search(self, queries, ef, threads):
        return self.index.query(queries, k=K, num_threads=threads, query_ef=ef)[0]


class Pynndescent(Library):
    # No breadth parameter: the search is swept over epsilon instead.
    sweeps = [0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6, 0.8]

    def __init__(self):
        import pynndescent
        self.mod = pynndescent

    def version(self):
        from importlib.metadata import version
        return version("pynndescent")

    def build(self, data, threads):
        self.index = self.mod.NNDescent(data, n_neighbors=2 * M, n_jobs=threads, random_state=0)
        self.index.prepare()

    def search(self, queries, ef, threads):
        return self.index.query(queries, k=K, epsilon=ef)[0]


CLASSES = {"knn_index": KnnIndex, "knn_index_eps": KnnIndexEps, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch,
           "voyager": Voyager, "pynndescent": Pynndescent}


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    found = np.asarray(found).astype(np.int64)
    hits = (found[:, :, None] == truth[:, None, :]).any(axis=2).sum()
    return float(hits) / truth.size


def worker(name: str, folder: Path, search_threads: list[int], build_threads: int) -> dict:
    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    lib = CLASSES[name]()
    before = rss()
    start = time.perf_counter()
    lib.build(data, build_threads)
    build = time.perf_counter() - start
    grown = rss() - before
    out = {"library": name, "version": lib.version(), "build_seconds": build,
           "build_threads": build_threads, "rss_bytes_per_vector": grown / len(data), "points": []}
    threads_of = search_threads if name != "pynndescent" else [1]
    for threads in threads_of:
        lib.search(queries[:200], lib.sweeps[0], threads)   # warm caches, pools and JIT
        for ef in lib.sweeps:
            # Best of up to five passes (fewer when a pass is slow): other
            # work on the machine only ever slows a pass down.
            best, spent = None, 0.0
            for _ in range(5):
                start = time.perf_counter()
                ids = lib.search(queries, ef, threads)
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
                spent += seconds
                if spent > 1.5:
                    break
            r = recall(ids, truth)
            out["points"].append({"threads": threads, "ef": ef, "recall": r,
                                  "qps": len(queries) / best})
            if r > 0.999 or best > PASS_SECONDS:
                break
    if hasattr(lib, "extra"):
        out.update(lib.extra())
    return out


# ---- the driver ------------------------------------------------------------------

def qps_at(points: list[dict], target: float) -> float | None:
    """Queries/s at `target` recall, interpolated (log qps) between the sweep
    points around it; None if the sweep never reaches it."""
    pts = sorted(points, key=lambda p: p["recall"])
    for lo, hi in zip(pts, pts[1:]):
        if lo["recall"] <= target <= hi["recall"] and hi["recall"] > lo["recall"]:
            t = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
            return float(np.exp(np.log(lo["qps"]) + t * (np.log(hi["qps"]) - np.log(lo["qps"]))))
    best = [p["qps"] for p in pts if p["recall"] >= target]
    return max(best) if best else None


def run_one(name: str, folder: Path, args) -> dict | None:
    build_threads = args.build_threads or cpus()
    if name == "pynndescent":
        build_threads = min(build_threads, 8)
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, __file__, "--worker", name, "--folder", str(folder),
         "--threads", *map(str, args.threads), "--build-threads", str(build_threads)],
        capture_output=True, text=True)
    if done.returncode != 0:
        print(f"  {name}: failed\n{done.stderr[-2000:]}", flush=True)
        return None
    r = json.loads(done.stdout.strip().splitlines()[-1])
    for t in args.threads:
        pts = [p for p in r["points"] if p["threads"] == t]
        r[f"qps@{t}"] = {str(x): qps_at(pts, x) for x in TARGETS} if pts else None
    print(f"  {name:13} build {r['build_seconds']:6.2f} s  "
          f"{r['rss_bytes_per_vector']:6.0f} B/vector  " +
          "  ".join(f"{t}T: " + " / ".join(
              f"{v:,.0f}" if v else "-" for v in (r[f'qps@{t}'] or {}).values())
              for t in args.threads) +
          f"   ({time.perf_counter() - start:.0f} s)", flush=True)
    return r


def score(r: dict) -> float:
    one = r.get("qps@1") or {}
    return one.get("0.95") or one.get("0.99") or 0.0


def run(args) -> dict:
    data, queries = make_data(args.data, args.n, args.queries, args.dim, args.seed)
    truth = exact(data, queries, K)
    label = f"{args.data}-{args.n}x{args.dim}"
    print(f"{label}: {args.queries} queries, M={M}, ef_construction={EF_CONSTRUCTION}", flush=True)
    path = RESULTS / f"{label}.json"
    kept = []
    if args.libraries != LIBRARIES and path.exists():
        # A rerun of some libraries keeps the others' saved results.
        kept = [l for l in json.loads(path.read_text())["libraries"]
                if l["library"] not in args.libraries]
    results = {"dataset": label, "kind": args.data, "n": args.n, "dim": args.dim,
               "queries": args.queries, "M": M, "ef_construction": EF_CONSTRUCTION,
               "machine": f"{platform.processor() or platform.machine()}, {cpus()} CPUs",
               "python": sys.version.split()[0], "libraries": []}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        np.save(folder / "data.npy", data)
        np.save(folder / "queries.npy", queries)
        np.save(folder / "truth.npy", truth)
        best: dict[str, dict] = {}
        # In rounds, the libraries one after the other each time; a library
        # keeps its best round (by queries/s at recall 0.95 on one thread,
        # else at 0.99), so all meet the machine's other work alike.
        for _ in range(args.rounds):
            for name in args.libraries:
                r = run_one(name, folder, args)
                if r is None:
                    continue
                if name not in best or score(r) > score(best[name]):
                    best[name] = r
        for name in args.libraries:
            if name in best:
                results["libraries"].append(best[name])
    RESULTS.mkdir(exist_ok=True)
    order = {name: k for k, name in enumerate(LIBRARIES)}
    results["libraries"] = sorted(kept + results["libraries"], key=lambda l: order[l["library"]])
    path.write_text(json.dumps(results, indent=1))
    return results


def targets(sets: list[dict]) -> list[str]:
    """Each target's measured ratio: ours (the better of its two searches,
    each shown) against the best peer."""
    out = ["**Targets** (ratio > 1: ours ahead; ef / epsilon: the two searches of the example)\n",
           "| data set | figure | ours, ef | ours, epsilon | best peer | ratio |",
           "|---|---|---|---|---|---|"]
    fmt = lambda v: f"{v:,.0f}" if v else "-"  # noqa: E731
    for s in sets:
        libs = {l["library"]: l for l in s["libraries"]}
        peers = [l for n, l in libs.items() if not n.startswith("knn_index")]
        ef, eps = libs.get("knn_index"), libs.get("knn_index_eps")
        for t in (1, 8):
            for x in TARGETS:
                get = lambda l: (l.get(f"qps@{t}") or {}).get(str(x)) if l else None  # noqa: E731
                scored = [(get(l), l["library"]) for l in peers if get(l)]
                best = max(scored) if scored else (None, "-")
                ours = max([v for v in (get(ef), get(eps)) if v] or [0]) or None
                ratio = f"{ours / best[0]:.2f}" if ours and best[0] else ("-" if not ours else "no peer")
                out.append(f"| {s['dataset']} | queries/s at {x}, {t} thread{'s' * (t > 1)} | "
                           f"{fmt(get(ef))} | {fmt(get(eps))} | {fmt(best[0])} ({best[1]}) | {ratio} |")
        fastest = min(peers, key=lambda l: l["build_seconds"])
        if ef:
            out.append(f"| {s['dataset']} | build seconds, all cores | {ef['build_seconds']:.2f} | | "
                       f"{fastest['build_seconds']:.2f} ({fastest['library']}) | "
                       f"{fastest['build_seconds'] / ef['build_seconds']:.2f} |")
            upto = [p for p in ef["points"] if p["threads"] == 1 and p["ef"] <= 128]
            if upto:
                last = max(upto, key=lambda p: p["ef"])
                at = f"{last['recall']:.4f}" if last["ef"] == 128 else \
                    f">= {last['recall']:.4f} (sweep ended at ef {last['ef']})"
                out.append(f"| {s['dataset']} | recall@10 at the default ef 128 | {at} | | | |")
            top = lambda l: max((p for p in l["points"] if p["threads"] == 1),  # noqa: E731
                                key=lambda p: p["recall"])
            best_peer = max(peers, key=lambda l: top(l)["recall"])
            mine = [top(l) for l in (ef, eps) if l]
            out.append(f"| {s['dataset']} | highest recall reached, 1 thread (queries/s) | " +
                       " | ".join(f"{m['recall']:.4f} ({m['qps']:,.0f})" for m in mine) +
                       (" | " if len(mine) == 1 else "") +
                       f" | {top(best_peer)['recall']:.4f} ({top(best_peer)['qps']:,.0f}, "
                       f"{best_peer['library']}) | |")
            h = libs.get("hnswlib")
            if h:
                mine = ef["index_bytes"] / s["n"]
                out.append(f"| {s['dataset']} | index bytes per vector | {mine:.0f} | | "
                           f"{h['rss_bytes_per_vector']:.0f} (hnswlib, resident) | "
                           f"{h['rss_bytes_per_vector'] / mine:.2f} |")
    return out + [""]


def report() -> None:
    """Markdown tables and the plot from every saved result."""
    sets = [json.loads(p.read_text()) for p in sorted(RESULTS.glob("*.json"))]
    if not sets:
        sys.exit("no results yet: run a data set first")
    lines = []
    for s in sets:
        libs = s["libraries"]
        lines.append(f"**{s['dataset']}** ({s['queries']} queries, M={s['M']}, "
                     f"ef_construction={s['ef_construction']}, {s['machine']})\n")
        lines.append("| | " + " | ".join(LABELS.get(l["library"], l["library"]) for l in libs) + " |")
        lines.append("|---" * (len(libs) + 1) + "|")
        lines.append("| build, all cores (s) | " +
                     " | ".join(f"{l['build_seconds']:.2f}" for l in libs) + " |")
        for t in (1, 8):
            for x in TARGETS:
                cells = []
                for l in libs:
                    v = (l.get(f"qps@{t}") or {}).get(str(x))
                    cells.append(f"{v:,.0f}" if v else "-")
                lines.append(f"| queries/s at recall {x}, {t} thread{'s' if t > 1 else ''} | " +
                             " | ".join(cells) + " |")
        lines.append("| resident growth over the build, per vector (B) | " +
                     " | ".join(f"{l['rss_bytes_per_vector']:.0f}" for l in libs) + " |")
        ours = next((l for l in libs if l["library"].startswith("knn_index")), None)
        if ours:
            lines.append("")
            lines.append(f"knn_index: the index's arrays take {ours['index_bytes'] / s['n']:.0f} B "
                         f"per vector; one thread's record {ours['search_record_bytes'] / 2**20:.2f} MiB "
                         f"searching, {ours['insert_record_bytes'] / 2**20:.2f} MiB inserting "
                         f"(the resident growth includes one insert record per build thread); "
                         f"kernel {ours['kernel']}.")
        lines.append("")
    lines += targets(sets)
    text = "\n".join(lines)
    (RESULTS / "tables.md").write_text(text)
    print(text)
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
            for l in s["libraries"]:
                pts = [p for p in l["points"] if p["threads"] == t]
                if pts:
                    ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts], "o-",
                            ms=3, label=LABELS.get(l["library"], l["library"]),
                            lw=2.5 if l["library"].startswith("knn_index") else 1.2)
            ax.set_yscale("log")
            ax.set_xlim(0.8, 1.0)
            ax.set_title(f"{s['dataset']}, {t} thread{'s' if t > 1 else ''}", fontsize=10)
            ax.set_xlabel("recall@10")
            ax.set_ylabel("queries/s")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(RESULTS / "recall-qps.png", dpi=90)
    print(f"plot: {RESULTS / 'recall-qps.png'}")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", choices=["uniform", "clustered"], default="uniform")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=32)
    p.add_argument("--queries", type=int, default=2_000)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--build-threads", type=int, default=None, help="default: every CPU")
    p.add_argument("--libraries", nargs="+", default=LIBRARIES, choices=LIBRARIES)
    p.add_argument("--rounds", type=int, default=1, help="runs of every library; each keeps its best")
    p.add_argument("--report", action="store_true", help="tables and plot from saved results")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--folder", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, Path(args.folder), args.threads, args.build_threads)))
    elif args.report:
        report()
    else:
        run(args)


if __name__ == "__main__":
    main()

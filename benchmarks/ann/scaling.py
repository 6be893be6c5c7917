"""How cost grows with the number of vectors: the example, hnswlib and faiss
at several sizes of one set, from compare.py's results of each size.

Each size is one compare.py run of the four columns, its results kept in
results/scaling/ (apart from results/*.json, so that the main tables keep
their own runs):

    python benchmarks/ann/scaling.py --prepare    # the sets and their exact neighbours
    python benchmarks/ann/compare.py --data clustered --n 1000000 --no-count \\
        --libraries knn_index knn_index_eps hnswlib faiss --results benchmarks/ann/results/scaling
    python benchmarks/ann/scaling.py              # results/scaling.md and results/scaling.png

The figures: build time on every CPU, queries/s at recall 0.95 on 1 and on
8 threads, and the growth of the resident set over the build per vector.
The example's two searches are two columns (knn_index: ef, knn_index_eps:
epsilon); each queries/s cell takes the better of them and names it.  Its
build and memory are the ef column's (the other column is another build of
the same index by the same code).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
FOLDER = RESULTS / "scaling"
# (set, vectors): a real set indexes at most what its pool holds, so the
# text set's last size is the whole corpus (66,215 once the queries are out).
SIZES = [("clustered", 10_000), ("clustered", 100_000), ("clustered", 1_000_000),
         ("clustered", 10_000_000), ("text", 10_000), ("text", 30_000), ("text", 66_215)]
DIM, QUERIES, SEED = 32, 2_000, 0
TARGET = "0.95"
PEERS = ("hnswlib", "faiss")
SEARCHES = {"knn_index": "ef", "knn_index_eps": "epsilon"}


def prepare(largest: int) -> None:
    """Makes every set up to `largest` vectors (vectors, queries, exact
    neighbours), so that a measured run only loads them."""
    import time
    import data_sets
    for kind, n in SIZES:
        if n <= largest:
            start = time.perf_counter()
            folder, _ = data_sets.prepare(kind, n, QUERIES, DIM, SEED)
            print(f"{folder.name}: {time.perf_counter() - start:.0f} s", flush=True)


def load() -> dict[tuple[str, int], dict]:
    runs = {}
    for path in sorted(FOLDER.glob("*.json")):
        s = json.loads(path.read_text())
        runs[(s["kind"], s["n"])] = {l["name"]: l for l in s["libraries"]} | {"": s}
    return runs


def qps(l: dict | None, threads: int) -> float | None:
    return ((l or {}).get(f"qps@{threads}") or {}).get(TARGET) if l else None


def floor_reached(l: dict, threads: int) -> bool:
    """Whether the sweep's cheapest point already lies above the target: the
    figure is then that point's queries/s, not one at the target."""
    recalls = [p["recall"] for p in l["points"] if p["threads"] == threads]
    return bool(recalls) and min(recalls) > float(TARGET)


def ours_qps(libs: dict, threads: int) -> tuple[float | None, str, bool]:
    """The better of the example's two searches: (queries/s, which, floor)."""
    scored = [(qps(libs.get(name), threads), name) for name in SEARCHES if libs.get(name)]
    scored = [(v, name) for v, name in scored if v is not None]
    if not scored:
        return None, "", False
    v, name = max(scored)
    return v, SEARCHES[name], floor_reached(libs[name], threads)


def cell(v: float | None, digits: int = 0, note: str = "", floor: bool = False) -> str:
    if v is None:
        return "-"
    text = f"{v:,.{digits}f}" + ("*" if floor else "")
    return f"{text} ({note})" if note else text


def figures(libs: dict) -> dict[str, list]:
    """Per library (the example first): build s, queries/s on 1 and 8
    threads (with the example's search and the floor mark), bytes per vector."""
    out = {}
    ef = libs.get("knn_index")
    row = [ef["build_seconds"] if ef else None]
    for t in (1, 8):
        row.append(ours_qps(libs, t))
    row.append(ef["rss_bytes_per_vector"] if ef else None)
    out["knn_index"] = row
    for name in PEERS:
        l = libs.get(name)
        out[name] = ([l["build_seconds"], (qps(l, 1), "", floor_reached(l, 1)),
                      (qps(l, 8), "", floor_reached(l, 8)), l["rss_bytes_per_vector"]]
                     if l else [None, (None, "", False), (None, "", False), None])
    return out


def growth(runs: dict, kind: str, small: int, large: int) -> dict[str, float]:
    """Build time at `large` over build time at `small`, per library."""
    a, b = runs.get((kind, small)), runs.get((kind, large))
    if not a or not b:
        return {}
    return {name: b[name]["build_seconds"] / a[name]["build_seconds"]
            for name in ("knn_index", *PEERS) if name in a and name in b}


def table(runs: dict) -> list[str]:
    """One row per size and library, the libraries of a size (one run) together."""
    short = {"knn_index": "example", "hnswlib": "hnswlib", "faiss": "faiss"}
    head = ["set", "vectors", "library", "build, 8 threads (s)", "queries/s at 0.95, 1 thread",
            "queries/s at 0.95, 8 threads", "resident B per vector"]
    lines = ["| " + " | ".join(head) + " |", "|---" * len(head) + "|"]
    for kind, n in SIZES:
        libs = runs.get((kind, n))
        where = f"{kind}, {DIM if kind == 'clustered' else 384}-d"
        if libs is None:
            lines.append(f"| {where} | {n:,} | not measured" + " |" * (len(head) - 2))
            continue
        for name, (build, one, eight, memory) in figures(libs).items():
            row = [where, f"{libs['']['n']:,}", short[name], cell(build, 2),
                   cell(one[0], 0, one[1], one[2]), cell(eight[0], 0, eight[1], eight[2]),
                   cell(memory)]
            lines.append("| " + " | ".join(row) + " |")
    return lines


def legs(runs: dict) -> str:
    seen = {}
    for libs in runs.values():
        for name, l in libs.items():
            if name:
                seen.setdefault((l["library"], l["leg"], "on" if l["gil_enabled"] else "off"), None)
    return "; ".join(f"{lib} on {leg} (GIL {gil})" for lib, leg, gil in seen)


def budget(runs: dict) -> list[str]:
    """The next size of clustered, extrapolated from the last tenfold step."""
    g = growth(runs, "clustered", 100_000, 1_000_000)
    big = runs.get(("clustered", 1_000_000))
    if not g or not big or ("clustered", 10_000_000) in runs:
        return []
    parts = [f"{name} {big[name]['build_seconds']:.0f} s x {g[name]:.1f} = "
             f"{big[name]['build_seconds'] * g[name] / 60:.0f} min" for name in g]
    return [f"Build time from 100,000 to 1,000,000 clustered vectors grew {', '.join(f'{g[k]:.1f}x ({k})' for k in g)}; "
            f"at that rate a 10,000,000 build takes: {'; '.join(parts)}."]


def plot(runs: dict) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    panels = [("build, 8 threads (s)", 0), ("queries/s at recall 0.95, 1 thread", 1),
              ("queries/s at recall 0.95, 8 threads", 2), ("resident bytes per vector", 3)]
    fig, axes = plt.subplots(2, 2, figsize=(11, 8))
    colours = {"knn_index": "C0", "hnswlib": "C1", "faiss": "C2"}
    styles = {"clustered": ("-", "o"), "text": ("--", "s")}
    for ax, (title, k) in zip(axes.flat, panels):
        for kind in styles:
            sizes = sorted(n for (s, n) in runs if s == kind)
            for name in colours:
                xs, ys, floors = [], [], []
                for n in sizes:
                    v = figures(runs[(kind, n)])[name][k]
                    v, floor = (v[0], v[2]) if isinstance(v, tuple) else (v, False)
                    if v is not None:
                        xs.append(n)
                        ys.append(v)
                        floors.append(floor)
                if xs:
                    line, marker = styles[kind]
                    ax.plot(xs, ys, line, marker=marker, ms=4, color=colours[name],
                            label=f"{'example' if name == 'knn_index' else name}, {kind}")
                    # A ring: the sweep's cheapest point already above 0.95.
                    ax.scatter([x for x, f in zip(xs, floors) if f],
                               [y for y, f in zip(ys, floors) if f], s=90,
                               facecolors="none", edgecolors=colours[name])
        if k in (1, 2):
            title += "\n(ring: the cheapest point already above it)"
        ax.set(xscale="log", yscale="log", xlabel="vectors", title=title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(RESULTS / "scaling.png", dpi=90)
    print(f"plot: {RESULTS / 'scaling.png'}")


def report() -> None:
    runs = load()
    if not runs:
        sys.exit(f"no results in {FOLDER}: run compare.py with --results there first")
    lines = table(runs)
    lines += ["", f"Legs: {legs(runs)}. The example's queries/s: the better of its two "
                  "searches (ef or epsilon, named); its build and memory: the ef column's. "
                  "*: the sweep's cheapest point already lies above recall 0.95, so the "
                  "figure is that point's queries/s."]
    lines += budget(runs)
    text = "\n".join(lines) + "\n"
    (RESULTS / "scaling.md").write_text(text)
    print(text)
    plot(runs)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--prepare", type=int, nargs="?", const=1_000_000, metavar="LARGEST",
                   help="make the sets of at most LARGEST vectors (default 1,000,000)")
    args = p.parse_args()
    if args.prepare:
        prepare(args.prepare)
    else:
        report()


if __name__ == "__main__":
    main()

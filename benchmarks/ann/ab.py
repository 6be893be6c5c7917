"""Two builds of the example index against each other, in one process.

Single figures of this machine move by 10-40% from one run to the next,
more than most changes to a search are worth. Here both builds run in one
process, in pairs of passes taken one right after the other (in turn A
first, then B first), so that the drift falls on both sides of each pair;
what is printed is the median and the quartiles of the pairs' ratios.

  - searches: both builds search one graph (built once by A, saved and
    loaded by each), on --search-threads threads (one by default), at each
    --ef, at each --epsilon (the bound alone, in the pool each build gives
    it) and, with --default, by the call with no knob;
  - builds (--builds N): N pairs of builds on --build-threads threads.

Each build is an install folder of the example, e.g. from two checkouts:
  benchmarks/ann/.venv-cp314t/bin/python -m pip install --no-build-isolation \\
      --no-deps --target /some/folder/A examples/knn_index
and the data is a folder that benchmarks/ann/run left in benchmarks/ann/.data:
  taskset -c 6 benchmarks/ann/.venv-cp314t/bin/python benchmarks/ann/ab.py \\
      A B --data glove-100000x50-q2000-s0 --ef 32 128
B/A above 1: B is faster.
"""

import argparse
import importlib
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from compare import EF_CONSTRUCTION, K, M, recall
from data_sets import CACHE


def load_build(folder: Path):
    """The example's package from folder, under its own name in sys.modules
    only while it loads: each extension module keeps its own copy."""
    for name in [n for n in sys.modules if n == "knn_index" or n.startswith("knn_index.")]:
        del sys.modules[name]
    sys.path.insert(0, str(folder))
    try:
        module = importlib.import_module("knn_index")
    finally:
        sys.path.pop(0)
    if not Path(module.__file__).resolve().is_relative_to(folder.resolve()):
        raise SystemExit(f"{folder}: knn_index came from {module.__file__} instead")
    return module


def paired(runs: int, step) -> tuple[list[float], dict]:
    """runs pairs of step("A") and step("B"), alternating which goes first;
    the ratios time(A) / time(B) and every time taken."""
    ratios, times = [], {"A": [], "B": []}
    for r in range(runs):
        taken = {}
        for side in ("A", "B") if r % 2 == 0 else ("B", "A"):
            start = time.perf_counter()
            step(side)
            taken[side] = time.perf_counter() - start
            times[side].append(taken[side])
        ratios.append(taken["A"] / taken["B"])
    return ratios, times


def summary(ratios: list[float]) -> str:
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return f"B/A median {statistics.median(ratios):.3f} (quartiles {q[0]:.3f}-{q[2]:.3f})"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("a", type=Path, help="install folder of build A")
    p.add_argument("b", type=Path, help="install folder of build B")
    p.add_argument("--data", required=True, help="a folder of benchmarks/ann/.data")
    p.add_argument("--ef", type=int, nargs="*", default=[32, 128])
    p.add_argument("--epsilon", type=float, nargs="*", default=[])
    p.add_argument("--default", action="store_true", help="the call with no knob too")
    p.add_argument("--queries", type=int, default=400, help="queries of one pass")
    p.add_argument("--pairs", type=int, default=25, help="pairs of passes per ef")
    p.add_argument("--search-threads", type=int, default=1,
                   help="threads of each search pass (on 8 threads, passes of 2,000 queries "
                        "move by about 7%%: give 100 pairs or more)")
    p.add_argument("--build-threads", type=int, default=8)
    p.add_argument("--builds", type=int, default=0, help="pairs of builds (0: none)")
    args = p.parse_args()

    folder = CACHE / args.data
    if not (folder / "data.npy").exists():
        raise SystemExit(f"{folder}: no data.npy; benchmarks/ann/run --data ... makes it")
    data = np.load(folder / "data.npy")
    queries = np.load(folder / "queries.npy")
    truth = np.load(folder / "truth.npy")
    builds = {"A": load_build(args.a), "B": load_build(args.b)}

    def new_index(side):
        return builds[side].Index(data.shape[1], M, EF_CONSTRUCTION)

    with tempfile.TemporaryDirectory() as tmp:
        print(f"{args.data}: building the graph both searches use ({len(data):,} vectors, "
              f"{args.build_threads} threads)", flush=True)
        index = new_index("A")
        index.add(data, threads=args.build_threads)
        index.save(Path(tmp) / "graph.idx")
        indexes = {side: builds[side].Index.load(Path(tmp) / "graph.idx") for side in builds}
    part = queries[:args.queries]
    searches = ([(f"ef {ef:4d}", {"ef": ef}) for ef in args.ef] +
                [(f"epsilon {e:.3f}", {"epsilon": e}) for e in args.epsilon] +
                [("default", {})] * args.default)
    threads = args.search_threads
    for label, knob in searches:
        ratios, times = paired(args.pairs, lambda side: indexes[side].search(part, K, threads=threads, **knob))
        found = {side: indexes[side].search(queries, K, threads=threads, **knob)[0] for side in builds}
        same = "same answers" if np.array_equal(found["A"], found["B"]) else "answers differ"
        print(f"  {label}: recall A {recall(found['A'], truth):.4f} B {recall(found['B'], truth):.4f}, "
              f"queries/s A {len(part) / min(times['A']):,.0f} B {len(part) / min(times['B']):,.0f}; "
              f"{summary(ratios)}; {same}", flush=True)
    if args.builds:
        def build(side):
            new_index(side).add(data, threads=args.build_threads)
        ratios, times = paired(args.builds, build)
        print(f"  build on {args.build_threads} threads: A {min(times['A']):.2f} s, B {min(times['B']):.2f} s"
              f" (best of {args.builds}); {summary(ratios)}", flush=True)


if __name__ == "__main__":
    main()

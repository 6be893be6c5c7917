"""Benchmarks of quorvel.scratch against their floors.

    python benchmarks/run.py [--quick] [--out DIR] [--only NAME ...]

Builds a compiled consumer against the installed quorvel package and the
Cython record (the peer: what a user would write instead; left out where
Cython is missing), runs the six benchmarks in this process, prints a table,
and writes results.json and results.png (the plot needs matplotlib) to DIR
(default: benchmarks/results).
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

try:
    import quorvel.scratch  # noqa: F401  (the installed package is what is measured)
except ImportError as exc:
    raise SystemExit(f"quorvel.scratch is not importable ({exc}): install the package first "
                     "(pip install .) and run this script from any directory") from None

import benches  # noqa: E402
import build  # noqa: E402

BENCHMARKS = ["hot_path", "construction", "growth", "grown", "threads", "memory"]


def verdict(ok: bool | None) -> str:
    return "n/a" if ok is None else ("ok" if ok else "MISSED")


def fmt(x: float, digits: int = 2) -> str:
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    if abs(x) >= 1e5:
        return f"{x:,.0f}"
    return f"{x:.{digits}f}"


def table(headers: list, rows: list) -> str:
    cells = [[str(h) for h in headers]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = []
    for k, row in enumerate(cells):
        lines.append("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(row, widths))))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


# ---- reporting ---------------------------------------------------------------

def report(results: dict) -> tuple[str, list]:
    """The printed tables, and the summary rows (name, figure, target, ok)."""
    out, summary = [], []
    m = results["machine"]
    out.append(f"machine: {m['cpu']}, {m['cores']} cores ({m['usable_cores']} usable); {m['platform']}")
    out.append(f"python {m['python']} ({'free-threaded build' if m['free_threaded_build'] else 'GIL build'}, "
               f"GIL {'enabled' if m['gil_enabled'] else 'disabled'}); numpy {m['numpy']}; {m['compiler']}")
    out.append(f"mode: {'quick' if results['quick'] else 'full'}; peer: {results.get('peer', '-')}")
    r = results["benchmarks"]

    if "hot_path" in r:
        h = r["hot_path"]
        out.append(f"\n1. Non-growing call through the method table "
                   f"({h['calls_per_loop']:.0e} calls per loop, ns per call)")
        rows = []
        for name, v in h["methods"].items():
            ok = v["ratio"] <= h["target"]
            rows.append([name, fmt(v["ns"]), fmt(v["baseline_ns"]), fmt(v["ratio"]),
                         " ".join(fmt(x) for x in v["ratio_by_placement"]), f"<= {h['target']}",
                         verdict(ok)])
        out.append(table(["method", "ns/call", "empty call", "ratio", "by placement", "target", ""],
                         rows))
        out.append(f"best of {h['runs']} runs at each of {h['placements']} placements of the loop code; "
                   "ratio against the empty call at the same placement, median over placements")
        for name, v in h["methods"].items():
            summary.append((f"hot path, {name} / empty call", v["ratio"], f"<= {h['target']}",
                            v["ratio"] <= h["target"]))

    if "construction" in r:
        c = r["construction"]
        tc, tcy = c["target"], c["target_vs_cython"]
        out.append("\n2. Construction (ns per record)")
        out.append(f"2a. From C, {c['records_per_batch']} records per batch, each dropped at once")
        rows = []
        for shape, v in c["shapes"].items():
            ns = v["ns"]
            ok = v["ratio_vs_floor"] <= tc
            rows.append([f"_Scratch({shape.replace(',', ', ')})", fmt(ns["ours"], 0), fmt(ns["floor"], 0),
                         fmt(v["ratio_vs_floor"]), f"<= {tc}", verdict(ok)])
            summary.append((f"construction _Scratch({shape.replace(',', ', ')}) / C floor",
                            v["ratio_vs_floor"], f"<= {tc}", ok))
        out.append(table(["record", "ours (C)", "floor (C)", "ratio", "target", ""], rows))
        out.append("floor: the same 21 np.empty / np.zeros calls made from C, each buffer acquired "
                   "once and released")
        held = c["held_records"]
        out.append(f"\n2b. From a Python loop: each record dropped at once ({c['records_per_batch']} a "
                   f"batch); {held} records held in a list made beforehand, then dropped; {held} "
                   f"appended to a new list, then the list dropped (best of {c['held_dropped_runs']})")
        regime_labels = {"dropped": ("dropped", "each dropped"),
                         "held": (f"{held} held", f"{held} held"),
                         "held_then_dropped": (f"{held} held+drop", f"{held} held then dropped")}
        rows = []
        for shape, v in c["shapes"].items():
            label = f"_Scratch({shape.replace(',', ', ')})"
            for regime, fig in v["regimes"].items():
                ns = fig["ns"]
                ok_bare = fig["ours_vs_bare"] <= tc
                vs_cy = fig["ours_vs_cython"]
                ok_cy = None if vs_cy is None else vs_cy <= tcy
                rows.append([label, regime_labels[regime][0],
                             fmt(ns["ours_from_python"], 0), fmt(ns["bare_python"], 0),
                             fmt(fig["ours_vs_bare"]), f"<= {tc}", verdict(ok_bare),
                             fmt(ns.get("cython"), 0), fmt(vs_cy), f"<= {tcy}", verdict(ok_cy),
                             fmt(ns["python_class"], 0), fmt(fig["python_class_vs_ours"])])
                if shape == "512,64":
                    what = regime_labels[regime][1]
                    summary.append((f"construction {label}, {what} / 21 allocations from Python",
                                    fig["ours_vs_bare"], f"<= {tc}", ok_bare))
                    summary.append((f"construction {label}, {what} / Cython record", vs_cy,
                                    f"<= {tcy}", ok_cy))
        out.append(table(["record", "regime", "ours", "21 allocs", "ratio", "target", "",
                          "Cython rec", "ours/Cy", "target", "", "Python class", "class/ours"], rows))
        out.append("21 allocs: the same np.empty / np.zeros calls from Python, no view held; Cython rec: "
                   "a cdef class of 21 typed memoryviews (what a user would write); Python class: the "
                   "arrays as attributes of a plain class")

    if "growth" in r:
        g = r["growth"]
        out.append("\n3. ensure_n doubling a fresh record (ns per element of the new length)")
        rows = [[f"{v['from']:>9,} -> {v['to']:,}", v["repetitions"], fmt(v["ours_ns"] / 1e3, 1),
                 fmt(v["ours_ns_per_element"], 3), fmt(v["floor_ns_per_element"], 3), fmt(v["ratio"]),
                 f"<= {g['target']}", verdict(v["ratio"] <= g["target"]),
                 fmt(v.get("cython_ns_per_element"), 3), fmt(v.get("ours_vs_cython"))]
                for v in g["sizes"]]
        out.append(table(["elements", "reps", "ours us", "ours ns/el", "floor ns/el", "ratio",
                          "target", "", "Cython ns/el", "ours/Cy"], rows))
        out.append("floor: the same eight allocations from C, six prefixes copied with memcpy; Cython: "
                   "the Cython record's own doubling, prefixes carried with slice copies")
        if "ours_exponent" in g:
            out.append(f"time ~ size^{g['ours_exponent']:.2f} (floor: size^{g['floor_exponent']:.2f}) "
                       "over the upper half of the sizes")
        if g["skipped"]:
            out.append(f"skipped for lack of memory: {', '.join(f'{s:,}' for s in g['skipped'])}")
        if g["sizes"]:
            worst = max(g["sizes"], key=lambda v: v["ratio"])
            largest = g["sizes"][-1]
            within = sum(v["ratio"] <= g["target"] for v in g["sizes"])
            summary.append((f"growth, worst size ({worst['from']:,} -> {worst['to']:,}); "
                            f"{within} of {len(g['sizes'])} sizes within", worst["ratio"],
                            f"<= {g['target']}", worst["ratio"] <= g["target"]))
            summary.append((f"growth, largest size ({largest['from']:,} -> {largest['to']:,})",
                            largest["ratio"], f"<= {g['target']}", largest["ratio"] <= g["target"]))

    if "grown" in r:
        out.append("\n4. grown through its capsule vs the same in Python (ns per call; keep = half)")
        rows = [[f"{v['size']:,}", "zeros" if v["zero"] else "empty", fmt(v["ours_ns"], 0),
                 fmt(v["python_ns"], 0), fmt(v["python_vs_ours"])] for v in r["grown"]["cases"]]
        out.append(table(["new length", "alloc", "grown (C)", "Python", "Python/grown"], rows))

    if "threads" in r:
        t = r["threads"]
        note = "" if t["meaningful"] else "  [GIL enabled: threads run one at a time; not meaningful]"
        out.append(f"\n5. Thread scaling, each thread its own records (throughput relative to T=1){note}")
        rows = [[v["T"], fmt(v["ours_per_s"], 0), fmt(v["floor_per_s"], 0), fmt(v.get("cython_per_s"), 0),
                 fmt(v["ours_scaling"]), fmt(v["floor_scaling"]), fmt(v.get("cython_scaling")),
                 fmt(v["ratio"]), f">= {t['target']}",
                 verdict(v["ratio"] >= t["target"] if t["meaningful"] else None)] for v in t["threads"]]
        out.append(table(["T", "ours rec/s", "floor rec/s", "Cython rec/s", "ours x", "floor x",
                          "Cython x", "ratio", "target", ""], rows))
        out.append("ours: _Scratch(512, 64) and one growth of every family; floor: the 21 direct "
                   "allocations of construction; Cython: the Cython record and the same growths; "
                   "best of the runs; ratio = ours x / floor x")
        worst = min((v for v in t["threads"] if v["T"] > 1), key=lambda v: v["ratio"],
                    default=t["threads"][0])
        summary.append((f"thread scaling, worst T ({worst['T']})", worst["ratio"], f">= {t['target']}",
                        worst["ratio"] >= t["target"] if t["meaningful"] else None))

    if "memory" in r:
        mm = r["memory"]
        out.append(f"\n6. Memory per record, bytes traced beyond NumPy's data ({mm['records']} records)")
        out.append(f"record {mm['record_basicsize']} B (_Scratch.__basicsize__); owner {mm['owner_type']} "
                   f"{mm['owner_basicsize']} B each; NumPy buffers need a release: "
                   f"{mm['numpy_releases_buffers']}")
        fl = mm["floor_arrays"]
        rows = [["21 arrays alone (floor)", fmt(fl["other"], 0), fmt(fl["data"], 0), fmt(fl["blocks"], 1),
                 "", "", "", ""]]
        for key, label in (("fresh", "_Scratch(512, 64)"), ("after_growth", "after one growth each")):
            v = mm[key]
            ok = v["per_view_beyond_record"] <= mm["target_bytes_per_view"]
            rows.append([label, fmt(v["other"], 0), fmt(v["data"], 0), fmt(v["blocks"], 1),
                         fmt(v["beyond_arrays"], 0), fmt(v["per_view_beyond_record"], 1),
                         f"<= {mm['target_bytes_per_view']}", verdict(ok)])
            summary.append((f"memory per view beyond the record, {label}", v["per_view_beyond_record"],
                            f"<= {mm['target_bytes_per_view']} B", ok))
        peer = mm.get("cython")
        if peer is not None:
            rows.append([f"Cython record ({peer['record_basicsize']} B)", fmt(peer["other"], 0),
                         fmt(peer["data"], 0), fmt(peer["blocks"], 1), fmt(peer["beyond_arrays"], 0),
                         fmt(peer["per_view_beyond_record"], 1), "", ""])
        out.append(table(["", "non-data B", "data B", "blocks", "beyond arrays", "per view - record",
                          "target", ""], rows))

    out.append("\nTargets")
    out.append(table(["figure", "value", "target", ""],
                     [[name, fmt(val), tgt, verdict(ok)] for name, val, tgt, ok in summary]))
    return "\n".join(out), summary


# ---- plot ----------------------------------------------------------------------

def plot(results: dict, path: Path) -> str:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no plot written (pip install matplotlib)"
    r = results["benchmarks"]
    fig, axes = plt.subplots(2, 3, figsize=(16, 9))
    m = results["machine"]
    fig.suptitle(f"quorvel.scratch vs its floor -- {m['cpu']}, {m['cores']} cores, Python {m['python']} "
                 f"({'GIL' if m['gil_enabled'] else 'free-threaded'}), numpy {m['numpy']}")
    ax = axes[0][0]
    if "hot_path" in r:
        h = r["hot_path"]
        names = ["empty call"] + list(h["methods"])
        values = [h["baseline_ns"]] + [v["ns"] for v in h["methods"].values()]
        ax.barh(names, values, color=["grey"] + ["C0"] * len(h["methods"]))
        ax.axvline(h["baseline_ns"] * h["target"], color="red", ls="--", label="target")
        ax.set(xlabel="ns per call", title="1. non-growing call")
        ax.legend()
    ax = axes[0][1]
    if "construction" in r:
        c = r["construction"]
        labels = list(c["shapes"])
        names = {"ours": "ours (C)", "floor": "floor (C)", "ours_from_python": "ours (Python loop)",
                 "bare_python": "21 allocations (Python)", "cython": "Cython record",
                 "python_class": "Python class"}
        kinds = [k for k in names if k in c["shapes"][labels[0]]["ns"]]
        width = 0.8 / len(kinds)
        for k, kind in enumerate(kinds):
            ax.bar([i + width * (k - (len(kinds) - 1) / 2) for i in range(len(labels))],
                   [c["shapes"][s]["ns"][kind] / 1e3 for s in labels], width=width, label=names[kind])
        ax.set_xticks(range(len(labels)), [f"_Scratch({s})" for s in labels])
        ax.set(ylabel="us per record", title="2. construction, each record dropped at once")
        ax.margins(y=0.45)   # room above the bars for the legend
        ax.legend(fontsize="small", ncols=2, loc="upper center")
    ax = axes[0][2]
    if "growth" in r and r["growth"]["sizes"]:
        g = r["growth"]["sizes"]
        ax.loglog([v["to"] for v in g], [v["ours_ns_per_element"] for v in g], "o-", label="ensure_n")
        ax.loglog([v["to"] for v in g], [v["floor_ns_per_element"] for v in g], "s--", label="floor")
        if "cython_ns_per_element" in g[0]:
            ax.loglog([v["to"] for v in g], [v["cython_ns_per_element"] for v in g], "^:",
                      label="Cython record")
        ax.set(xlabel="new length (elements)", ylabel="ns per element", title="3. ensure_n doubling")
        ax.legend()
    ax = axes[1][0]
    if "grown" in r:
        for zero in (False, True):
            cs = [v for v in r["grown"]["cases"] if v["zero"] == zero]
            tag = "zeros" if zero else "empty"
            ax.loglog([v["size"] for v in cs], [v["ours_ns"] for v in cs], "o-", label=f"grown ({tag})")
            ax.loglog([v["size"] for v in cs], [v["python_ns"] for v in cs], "s--", label=f"Python ({tag})")
        ax.set(xlabel="new length (elements)", ylabel="ns per call", title="4. grown vs Python")
        ax.legend()
    ax = axes[1][1]
    if "threads" in r:
        t = r["threads"]["threads"]
        ax.plot([v["T"] for v in t], [v["ours_scaling"] for v in t], "o-", label="ours")
        ax.plot([v["T"] for v in t], [v["floor_scaling"] for v in t], "s--", label="NumPy floor")
        if "cython_scaling" in t[0]:
            ax.plot([v["T"] for v in t], [v["cython_scaling"] for v in t], "^:", label="Cython record")
        title = "5. thread scaling"
        if not r["threads"]["meaningful"]:
            title += " (GIL: not meaningful)"
        ax.set(xlabel="threads", ylabel="throughput / throughput at T=1", title=title)
        ax.legend()
    ax = axes[1][2]
    if "memory" in r:
        mm = r["memory"]
        labels = ["floor arrays", "fresh", "after growth"]
        values = [mm["floor_arrays"]["other"], mm["fresh"]["other"], mm["after_growth"]["other"]]
        if mm.get("cython") is not None:
            labels.append("Cython record")
            values.append(mm["cython"]["other"])
        ax.bar(labels, values, color=["grey", "C0", "C1", "C2"][:len(labels)])
        ax.axhline(mm["floor_arrays"]["other"] + mm["record_basicsize"] + 21 * mm["target_bytes_per_view"],
                   color="red", ls="--", label="target")
        ax.set(ylabel="bytes per record beyond array data", title="6. memory")
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return f"plot: {path}"


# ---- main ------------------------------------------------------------------------

def check_peer(c, cy) -> None:
    """The Cython record must hold what _Scratch holds: every array of the
    same length and element size, fresh and after one growth of every
    family, or its figures compare different work."""
    from quorvel.scratch import _Scratch

    ours, peer = _Scratch(512, 64), cy.CyRecord(512, 64)
    for when in ("fresh", "after one growth of every family"):
        if c.lengths(ours) != peer.lengths():
            raise SystemExit(f"the Cython record differs from _Scratch(512, 64) {when}:\n"
                             f"  ours: {c.lengths(ours)}\n  peer: {peer.lengths()}")
        c.grow_every(ours)
        peer.grow_every()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller counts (about a minute)")
    parser.add_argument("--out", type=Path, default=HERE / "results",
                        help="directory for results.json and results.png")
    parser.add_argument("--only", nargs="+", choices=BENCHMARKS, help="run only these benchmarks")
    args = parser.parse_args(argv)
    settings = benches.Settings.make(args.quick)
    selected = args.only or BENCHMARKS
    machine = build.machine_info()
    results = {"machine": machine, "quick": args.quick, "settings": vars(settings),
               "benchmarks": {}}
    print(f"machine: {machine['cpu']}, {machine['cores']} cores; python {machine['python']}, "
          f"GIL {'enabled' if machine['gil_enabled'] else 'disabled'}; numpy {machine['numpy']}",
          flush=True)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="qv-bench-") as tmp:
        c = build.build_consumer(Path(tmp))
        cy, results["peer"] = build.build_cython_record(Path(tmp))
        if cy is None:
            print(results["peer"], flush=True)
        else:
            check_peer(c, cy)
        runners = {
            "hot_path": lambda: benches.hot_path(c, settings),
            "construction": lambda: benches.construction(c, cy, settings),
            "growth": lambda: benches.growth(c, cy, settings),
            "grown": lambda: benches.grown_bench(c, settings),
            "threads": lambda: benches.thread_scaling(c, cy, settings, machine["gil_enabled"]),
            "memory": lambda: benches.memory(c, cy, settings),
        }
        for name in BENCHMARKS:
            if name not in selected:
                continue
            t0 = time.perf_counter()
            print(f"running {name} ...", end=" ", flush=True)
            results["benchmarks"][name] = runners[name]()
            print(f"{time.perf_counter() - t0:.1f} s", flush=True)
    results["seconds"] = time.perf_counter() - started
    text, summary = report(results)
    results["summary"] = [{"figure": n, "value": v, "target": t, "met": ok} for n, v, t, ok in summary]
    print()
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    json_path = args.out / "results.json"
    json_path.write_text(json.dumps(results, indent=1, default=str) + "\n")
    print(f"\nresults: {json_path}")
    print(plot(results, args.out / "results.png"))
    print(f"total {results['seconds']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The six benchmarks.  Each takes the compiled consumer, the Cython record
(None where Cython is missing) and the settings and returns a dict of
figures; run.py prints, saves and plots them.

Timing rules throughout: ours and its floor run in the same process,
alternating, over several runs, the order of the contestants rotated from
run to run so that neither always goes first.  Times are the median of the
runs and ratios the median of the runs' own ratios, except where a figure
can only be lowered by the rest of the machine's work (a loop that only
calls, the throughput of threads): there the best run counts.
"""

from __future__ import annotations

import gc
import math
import os
import statistics
import sys
import threading
import time
import tracemalloc
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from quorvel.scratch import _Scratch

TARGETS = {
    "hot_path": 1.2,         # non-growing call / empty call through a pointer
    "construction": 1.15,    # _Scratch(...) / the same NumPy work from C, and
                             # / the same 21 allocations from Python
    "vs_cython": 0.6,        # _Scratch(...) / the Cython record, from Python
    "growth": 1.15,          # ensure_n doubling / the same work from C
    "thread_scaling": 0.9,   # our scaling / NumPy's scaling, at every T
    "view_bytes": 64,        # bytes per typed view beyond the record
}

HOT_METHODS = [
    "ensure_harvest", "ensure_n", "ensure_n(with_cache=False)",
    "ensure_dominated", "ensure_ef", "ensure_lvl",
]


@dataclass(frozen=True)
class Settings:
    quick: bool
    hot_calls: int             # per loop; at least 10^8
    hot_runs: int
    construct_count: int       # records per timed batch, each dropped at once
    held_records: int          # records per timed batch, all held until its end
    construct_runs: int
    held_dropped_runs: int     # runs of the held-then-dropped regime; the best counts
    growth_sizes: list         # start lengths; each is doubled once
    growth_budget: int         # elements grown per size, over all repetitions
    grown_sizes: list          # new lengths
    thread_seconds: float      # single-thread duration of one worker's work
    thread_runs: int
    memory_records: int

    @classmethod
    def make(cls, quick: bool) -> "Settings":
        if quick:
            return cls(quick, 10**8, 2, 400, 2000, 5, 7, [2**k for k in range(10, 21, 2)], 2**22,
                       [2**10, 2**14, 2**18], 0.05, 3, 200)
        return cls(quick, 10**8, 5, 2000, 2000, 9, 7, [2**k for k in range(10, 24)], 2**25,
                   [2**10, 2**14, 2**18, 2**22], 0.25, 5, 1000)


def median(values) -> float:
    return statistics.median(values)


def interleaved(runs: int, contestants: dict) -> dict:
    """Each contestant (a callable returning one measurement) once per run,
    the order rotated each run; returns every measurement by name."""
    names = list(contestants)
    samples = {name: [] for name in names}
    for run in range(runs):
        k = run % len(names)
        for name in names[k:] + names[:k]:
            samples[name].append(contestants[name]())
    return samples


def ratio(a: float, b: float) -> float:
    return a / b if b else math.inf


def paired_ratio(ours: list, floor: list) -> float:
    """The median of the runs' own ratios: the two figures of one run were
    taken moments apart, under the same load from the rest of the machine."""
    return median([ratio(a, b) for a, b in zip(ours, floor)])


# ---- 1. the path that does not grow ------------------------------------------

def hot_path(c, s: Settings) -> dict:
    """Every method's loop and the empty baseline's at each placement of the
    loop code, the order rotated from run to run.  A loop that only calls
    has no variance of its own: what the machine's other work adds is noise,
    so the best run of a loop at a placement is its cost there.  A method's
    ratio is taken placement by placement, against the baseline at the same
    placement; the figure is the median over the placements."""
    calls = s.hot_calls
    placements = range(c.placements())
    c.hot_loop("baseline", calls // 10)   # warm up caches and branch predictors
    names = ["baseline"] + HOT_METHODS
    best = {(name, p): math.inf for name in names for p in placements}
    for run in range(s.hot_runs):
        k = run % len(names)
        for p in placements:
            for name in names[k:] + names[:k]:
                best[name, p] = min(best[name, p], c.hot_loop(name, calls, p) / calls)
    methods = {}
    for name in HOT_METHODS:
        ratios = [best[name, p] / best["baseline", p] for p in placements]
        methods[name] = {
            "ns": median([best[name, p] for p in placements]),
            "baseline_ns": median([best["baseline", p] for p in placements]),
            "ratio": median(ratios),
            "ratio_by_placement": ratios,
        }
    return {
        "calls_per_loop": calls,
        "runs": s.hot_runs,
        "placements": len(placements),
        "baseline_ns": median([best["baseline", p] for p in placements]),
        "methods": methods,
        "extra": [HOT_METHODS[2]],   # not one of the five defaults
        "best_ns": {f"{name}@{p}": v for (name, p), v in best.items()},
        "target": TARGETS["hot_path"],
    }


# ---- 2. construction ----------------------------------------------------------

class PyScratch:
    """What a user would write instead of _Scratch: the same 21 arrays, in the
    same order, with the same routines, as attributes of a plain class."""

    def __init__(self, node_cap, ef_cap):
        self.cache_dist = np.empty(node_cap, dtype=np.float64)
        self.cache_gen = np.zeros(node_cap, dtype=np.int32)
        self.visit_gen = np.zeros(node_cap, dtype=np.int32)
        self.mark_gen = np.zeros(node_cap, dtype=np.int32)
        self.mark_slot = np.zeros(node_cap, dtype=np.int32)
        self.dominated = np.zeros(0, dtype=np.uint8)
        self.best_in = np.zeros(node_cap, dtype=np.float64)
        self.disc_i = np.empty(ef_cap, dtype=np.int32)
        self.disc_d = np.empty(ef_cap, dtype=np.float64)
        self.cand_d = np.empty(node_cap, dtype=np.float64)
        self.cand_i = np.empty(node_cap, dtype=np.int32)
        self.pool_d = np.empty(ef_cap, dtype=np.float64)
        self.pool_i = np.empty(ef_cap, dtype=np.int32)
        self.sel_d = np.empty(ef_cap, dtype=np.float64)
        self.sel_i = np.empty(ef_cap, dtype=np.int32)
        self.lvl_cnt = np.empty(0, dtype=np.int32)
        self.lvl_i = np.empty(0, dtype=np.int32)
        self.lvl_d = np.empty(0, dtype=np.float64)
        self.harvest_i = np.empty(0, dtype=np.int32)
        self.harvest_j = np.empty(0, dtype=np.int32)
        self.harvest_d = np.empty(0, dtype=np.float64)


def bare_allocations(node_cap, ef_cap):
    """The 21 allocations of _Scratch(node_cap, ef_cap) from Python and
    nothing else: the same routines, lengths and element types in the same
    order, the arrays handed back in a tuple, no view of any of them held."""
    return (
        np.empty(node_cap, dtype=np.float64), np.zeros(node_cap, dtype=np.int32),
        np.zeros(node_cap, dtype=np.int32), np.zeros(node_cap, dtype=np.int32),
        np.zeros(node_cap, dtype=np.int32), np.zeros(0, dtype=np.uint8),
        np.zeros(node_cap, dtype=np.float64), np.empty(ef_cap, dtype=np.int32),
        np.empty(ef_cap, dtype=np.float64), np.empty(node_cap, dtype=np.float64),
        np.empty(node_cap, dtype=np.int32), np.empty(ef_cap, dtype=np.float64),
        np.empty(ef_cap, dtype=np.int32), np.empty(ef_cap, dtype=np.float64),
        np.empty(ef_cap, dtype=np.int32), np.empty(0, dtype=np.int32),
        np.empty(0, dtype=np.int32), np.empty(0, dtype=np.float64),
        np.empty(0, dtype=np.int32), np.empty(0, dtype=np.int32),
        np.empty(0, dtype=np.float64),
    )


def per_call_python(factory, args, count: int) -> float:
    """ns per record, each record dropped as soon as it is made."""
    t0 = time.perf_counter_ns()
    for _ in range(count):
        factory(*args)
    return (time.perf_counter_ns() - t0) / count


def per_call_held(factory, args, count: int) -> float:
    """ns per record, all `count` records held until the end of the batch
    and then dropped, the drop timed too."""
    holder = [None] * count
    t0 = time.perf_counter_ns()
    for i in range(count):
        holder[i] = factory(*args)
    holder.clear()
    return (time.perf_counter_ns() - t0) / count


def per_call_held_then_dropped(factory, args, count: int) -> float:
    """ns per record: `count` records appended to a new list, then the list
    dropped, both phases timed together.  The list grows as it fills, as a
    caller's own list would."""
    t0 = time.perf_counter_ns()
    records = []
    for _ in range(count):
        records.append(factory(*args))
    del records
    return (time.perf_counter_ns() - t0) / count


def regime_figures(got: dict, names, central, compare) -> dict:
    """One regime's figures from its samples by contestant: the `central`
    time of each of `names` (the Python-side contestants), and ours against
    the others by `compare`."""
    return {
        "ns": {name: central(got[name]) for name in names},
        "ours_vs_bare": compare(got["ours_from_python"], got["bare_python"]),
        "python_class_vs_ours": compare(got["python_class"], got["ours_from_python"]),
        "ours_vs_cython": (compare(got["ours_from_python"], got["cython"])
                           if "cython" in names else None),
    }


def construction(c, cy, s: Settings) -> dict:
    """Two tables.  From C: _Scratch called through its type and the floor,
    the same NumPy calls made from C with every buffer acquired once.  From
    a Python loop, in three regimes (each record dropped at once; a batch of
    records held in a list made beforehand, then dropped; a batch appended
    to a new list, then the list dropped, the best of its runs counting):
    _Scratch, the same 21 allocations from Python, the Cython record and
    the plain Python class."""
    n, held = s.construct_count, s.held_records
    out = {"records_per_batch": n, "held_records": held, "held_dropped_runs": s.held_dropped_runs,
           "target": TARGETS["construction"],
           "target_vs_cython": TARGETS["vs_cython"], "cython": cy is not None, "shapes": {}}
    for shape in [(512, 64), (0, 0)]:
        python_side = {
            "ours_from_python": _Scratch,
            "bare_python": bare_allocations,
            "python_class": PyScratch,
        }
        if cy is not None:
            python_side["cython"] = cy.CyRecord
        contestants = {
            "ours": lambda: c.construct_loop(*shape, n) / n,
            "floor": lambda: c.floor_loop(*shape, n) / n,
            **{name: (lambda f: lambda: per_call_python(f, shape, n))(f)
               for name, f in python_side.items()},
        }
        holding = {name: (lambda f: lambda: per_call_held(f, shape, held))(f)
                   for name, f in python_side.items()}
        interleaved(1, contestants)   # warm-up: allocator pools, caches
        samples = interleaved(s.construct_runs, contestants)
        interleaved(1, holding)
        held_samples = interleaved(s.construct_runs, holding)
        # Every record of a batch is released at its end, in one go: what a
        # run can only lose to the rest of the machine is time, so its best
        # run is the cost, as in the harness this regime reproduces.
        appending = {name: (lambda f: lambda: per_call_held_then_dropped(f, shape, held))(f)
                     for name, f in python_side.items()}
        interleaved(1, appending)
        appended_samples = interleaved(s.held_dropped_runs, appending)
        entry = {
            "ns": {name: median(v) for name, v in samples.items()},
            "ratio_vs_floor": paired_ratio(samples["ours"], samples["floor"]),
            "python_class_vs_ours": paired_ratio(samples["python_class"], samples["ours_from_python"]),
            "samples": samples,
            "regimes": {},
        }
        for regime, got in (("dropped", samples), ("held", held_samples)):
            entry["regimes"][regime] = regime_figures(got, python_side, median, paired_ratio)
        entry["regimes"]["held_then_dropped"] = regime_figures(
            appended_samples, python_side, min, lambda a, b: ratio(min(a), min(b)))
        entry["held_samples"] = held_samples
        entry["held_then_dropped_samples"] = appended_samples
        out["shapes"][f"{shape[0]},{shape[1]}"] = entry
    return out


# ---- 3. growth -----------------------------------------------------------------

def available_memory() -> int | None:
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


# Bytes per element over the node-indexed family: cache_dist, cand_d and
# best_in are float64, the other five int32.
NODE_FAMILY_BYTES = 3 * 8 + 5 * 4


def growth(c, cy, s: Settings) -> dict:
    free = available_memory()
    out = {"target": TARGETS["growth"], "cython": cy is not None, "sizes": [], "skipped": []}
    for size in s.growth_sizes:
        # Old arrays, new ones and the floor's pair alive at once at worst.
        peak = 3 * size * NODE_FAMILY_BYTES
        if free is not None and peak > free // 2:
            out["skipped"].append(size)
            continue
        reps = max(3, min(301, s.growth_budget // (2 * size)))

        def ours():
            rec = _Scratch(size, 0)
            c.touch(rec)
            ns = c.grow_once(rec, 2 * size)
            del rec
            return ns

        def cython():
            rec = cy.CyRecord(size, 0)
            rec.touch()
            ns = rec.grow_once(2 * size)
            del rec
            return ns

        contestants = {"ours": ours, "floor": lambda: c.floor_grow(size)}
        if cy is not None:
            contestants["cython"] = cython
        interleaved(1, contestants)
        samples = interleaved(reps, contestants)
        new_len = 2 * size
        ours_ns, floor_ns = median(samples["ours"]), median(samples["floor"])
        row = {
            "from": size, "to": new_len, "repetitions": reps,
            "ours_ns": ours_ns, "floor_ns": floor_ns,
            "ours_ns_per_element": ours_ns / new_len,
            "floor_ns_per_element": floor_ns / new_len,
            "ratio": paired_ratio(samples["ours"], samples["floor"]),
        }
        if cy is not None:
            row["cython_ns"] = median(samples["cython"])
            row["cython_ns_per_element"] = row["cython_ns"] / new_len
            row["ours_vs_cython"] = paired_ratio(samples["ours"], samples["cython"])
        out["sizes"].append(row)
        gc.collect()
    rows = out["sizes"]
    if len(rows) >= 2:
        # Slope of log(time) against log(size) over the upper half of the
        # range: 1 means time proportional to size.
        upper = rows[len(rows) // 2:]
        xs = [math.log(r["to"]) for r in upper]
        for who in ("ours", "floor"):
            ys = [math.log(r[f"{who}_ns"]) for r in upper]
            out[f"{who}_exponent"] = _slope(xs, ys)
    return out


def _slope(xs, ys) -> float:
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else math.nan


# ---- 4. grown through its capsule ---------------------------------------------

def grown_in_python(old, keep, shape, dtype, zero=False):
    """grown written in Python, as a user would."""
    new = np.zeros(shape, dtype=dtype) if zero else np.empty(shape, dtype=dtype)
    new[:keep] = old[:keep]
    return new


def grown_bench(c, s: Settings) -> dict:
    out = {"cases": []}
    for size in s.grown_sizes:
        keep = size // 2
        old = np.arange(keep, dtype=np.float64)
        count = max(5, min(20000, 2**25 // size) // (4 if s.quick else 1))
        for zero in (False, True):
            def python():
                t0 = time.perf_counter_ns()
                for _ in range(count):
                    grown_in_python(old, keep, size, np.float64, zero)
                return (time.perf_counter_ns() - t0) / count

            contestants = {
                "ours": lambda: c.grown_loop(old, keep, size, np.float64, zero, count) / count,
                "python": python,
            }
            interleaved(1, contestants)
            samples = interleaved(5 if s.quick else 7, contestants)
            ours_ns, py_ns = median(samples["ours"]), median(samples["python"])
            out["cases"].append({
                "size": size, "keep": keep, "zero": zero, "calls": count,
                "ours_ns": ours_ns, "python_ns": py_ns,
                "python_vs_ours": paired_ratio(samples["python"], samples["ours"]),
            })
    return out


# ---- 5. thread scaling ---------------------------------------------------------

def usable_cores() -> int:
    """The cores this process may run on (fewer than os.cpu_count() under
    an affinity mask)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_counts() -> list:
    cores = usable_cores()
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    counts.append(cores)
    return counts


def run_threads(work, threads: int, count: int) -> float:
    """Wall seconds for `threads` threads each calling work(count), from a
    common start."""
    start = threading.Barrier(threads + 1)
    errors = []

    def worker():
        start.wait()
        try:
            work(count)
        except BaseException as exc:   # reported by the main thread
            errors.append(exc)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    wall = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return wall


def thread_scaling(c, cy, s: Settings, gil_enabled: bool) -> dict:
    # Size one worker's share so that it runs about thread_seconds alone.
    work = {"ours": c.work_ours, "floor": c.work_floor}
    if cy is not None:
        work["cython"] = cy.work
    # With the GIL the threads take turns, so T of them take T times as
    # long; the figures say nothing about scaling there, so keep it short.
    seconds = s.thread_seconds / 5 if gil_enabled else s.thread_seconds
    runs = min(2, s.thread_runs) if gil_enabled else s.thread_runs
    counts = {}
    for name, fn in work.items():
        per = fn(50) / 50 / 1e9
        counts[name] = max(20, int(seconds / per))
    out = {"target": TARGETS["thread_scaling"], "gil_enabled": gil_enabled, "cython": cy is not None,
           "meaningful": not gil_enabled, "work_per_thread": counts, "threads": []}
    base = {}
    for threads in thread_counts():
        contestants = {name: (lambda f, n: lambda: threads * n / run_threads(f, threads, n))(
            fn, counts[name]) for name, fn in work.items()}
        samples = interleaved(runs, contestants)
        # The best run: other work on the machine only ever takes throughput
        # away, and the ratios below divide by the T=1 figure.
        thr = {name: max(v) for name, v in samples.items()}
        if threads == 1:
            base = dict(thr)
        rel = {name: thr[name] / base[name] for name in thr}
        row = {
            "T": threads, "samples": samples,
            "ours_per_s": thr["ours"], "floor_per_s": thr["floor"],
            "ours_scaling": rel["ours"], "floor_scaling": rel["floor"],
            "ratio": ratio(rel["ours"], rel["floor"]),
        }
        if cy is not None:
            row["cython_per_s"] = thr["cython"]
            row["cython_scaling"] = rel["cython"]
        out["threads"].append(row)
    return out


# ---- 6. memory -------------------------------------------------------------------

def _traced_by_domain(snapshot) -> tuple[int, int]:
    """(NumPy's data bytes, everything else) in a snapshot."""
    data_domain = np.lib.tracemalloc_domain
    data = sum(t.size for t in snapshot.traces if t.domain == data_domain)
    total = sum(t.size for t in snapshot.traces)
    return data, total - data


def _measure(fill, count: int, slots_per_item: int) -> dict:
    """Traced bytes per item that fill(holder) leaves behind, split into
    NumPy's data and the rest; the holder is allocated beforehand."""
    holder = [None] * (count * slots_per_item)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        fill(holder)
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    d0, o0 = _traced_by_domain(before)
    d1, o1 = _traced_by_domain(after)
    del holder, before, after
    # The allocator's own count, in a second pass without tracing (whose
    # snapshots would be counted too).
    holder = [None] * (count * slots_per_item)
    gc.collect()
    blocks0 = sys.getallocatedblocks()
    fill(holder)
    blocks1 = sys.getallocatedblocks()
    del holder
    gc.collect()
    return {"data": (d1 - d0) / count, "other": (o1 - o0) / count,
            "blocks": (blocks1 - blocks0) / count}


def memory(c, cy, s: Settings) -> dict:
    n = s.memory_records
    owner = c.owner_type(_Scratch(1, 1))

    def ours(holder, grow=False):
        for i in range(n):
            rec = _Scratch(512, 64)
            if grow:
                c.grow_every(rec)
            holder[i] = rec

    def floor(holder):
        for i in range(n):
            holder[21 * i:21 * i + 21] = c.floor_arrays(512, 64)

    fresh = _measure(ours, n, 1)
    grown = _measure(lambda h: ours(h, grow=True), n, 1)
    arrays = _measure(floor, n, 21)
    record = _Scratch.__basicsize__
    peer = None
    if cy is not None:
        def cython(holder):
            for i in range(n):
                holder[i] = cy.CyRecord(512, 64)

        peer = _measure(cython, n, 1)
        peer["record_basicsize"] = cy.CyRecord.__basicsize__
        peer["beyond_arrays"] = peer["other"] - arrays["other"]
        peer["per_view_beyond_record"] = (peer["beyond_arrays"] - peer["record_basicsize"]) / 21
    out = {
        "records": n,
        "record_basicsize": record,
        "owner_type": f"{owner.__module__}.{owner.__qualname__}",
        "owner_basicsize": owner.__basicsize__,
        "numpy_releases_buffers": c.exporter_releases(np.empty(1)),
        "fresh": fresh, "after_growth": grown, "floor_arrays": arrays, "cython": peer,
        "target_bytes_per_view": TARGETS["view_bytes"],
    }
    for key in ("fresh", "after_growth"):
        extra = out[key]["other"] - arrays["other"]
        out[key]["beyond_arrays"] = extra
        out[key]["per_view_beyond_record"] = (extra - record) / 21
    return out

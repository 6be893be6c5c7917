"""Instructions per operation, counted by valgrind's callgrind: figures the
rest of the machine's work cannot move, for comparing two builds of the
module side by side.  With --misses, cachegrind's simulated first-level
data cache and last-level cache misses per operation beside them.

    python benchmarks/instructions.py                 # every case
    python benchmarks/instructions.py construct grow_1024
    python benchmarks/instructions.py --misses construct_held_py allocs_held_py

Each case runs once under callgrind, which counts only inside the call that
is repeated (the consumer's loop, or one growth); the count divided by the
repetitions is the figure.  A loop in Python has no such call: it runs
twice, and the difference of the two whole runs is the figure.  The first
repetition pays first-use costs, so compare figures of the same case and
the same repetitions only.  Needs valgrind on PATH and the package
installed (or on PYTHONPATH); the benchmark consumer is compiled once,
outside valgrind.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

NODE, EF = 512, 64
HELD = 2000        # records of one batch in the held cases
GROW_SIZES = [2**10, 2**12, 2**14]


def cases():
    """name -> (repetitions, the function whose instructions are counted,
    what one repetition is)"""
    out = {
        "construct": (2000, "*construct_loop*", "_Scratch(512, 64) from C, then dropped"),
        "construct_floor": (2000, "*floor_loop*",
                            "the floor: the 21 allocations from C, buffers acquired, dropped"),
        "construct_empty": (2000, "*construct_loop*", "_Scratch(0, 0) from C, then dropped"),
        # Python loops have no function of their own to count in: these are
        # whole runs, at twice the repetitions less once.
        "construct_py": (2000, None, "_Scratch(512, 64) from a Python loop, dropped at once"),
        "allocs_py": (2000, None, "the same 21 allocations written in Python, dropped at once"),
        "construct_held_py": (2000, None, "_Scratch(512, 64) appended to a list of 2,000, "
                              "then the list dropped"),
        "allocs_held_py": (2000, None, "the 21 allocations in Python, their tuples appended to a "
                           "list of 2,000, then the list dropped"),
        "ensure_n_met": (10**6, "*placed_loop*",
                         "ensure_n(n) through the table, n the current length: no growth"),
    }
    for s in GROW_SIZES:
        out[f"grow_{s}"] = (100, "*grow_once*",
                            f"ensure_n({2 * s}) on a written _Scratch({s}, 0)")
    return out


def python_record():
    """The 21 allocations of construction, in its order, written in Python."""
    import numpy as np

    f64, i32, u8 = np.float64, np.int32, np.uint8
    empty, zeros = np.empty, np.zeros

    def make(n, e):
        return (empty(n, dtype=f64), zeros(n, dtype=i32), zeros(n, dtype=i32),
                zeros(n, dtype=i32), zeros(n, dtype=i32), zeros(0, dtype=u8),
                zeros(n, dtype=f64), empty(e, dtype=i32), empty(e, dtype=f64),
                empty(n, dtype=f64), empty(n, dtype=i32), empty(e, dtype=f64),
                empty(e, dtype=i32), empty(e, dtype=f64), empty(e, dtype=i32),
                empty(0, dtype=i32), empty(0, dtype=i32), empty(0, dtype=f64),
                empty(0, dtype=i32), empty(0, dtype=i32), empty(0, dtype=f64))
    return make


def child(case: str, count: int, consumer_dir: str) -> None:
    sys.path.insert(0, str(HERE))
    import importlib.util
    import sysconfig

    import build

    from quorvel.scratch import _Scratch

    target = Path(consumer_dir) / (build.MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    spec = importlib.util.spec_from_file_location(build.MODULE_NAME, target)
    c = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(c)
    c.prepare()
    if case == "construct_py":
        for _ in range(count):
            _Scratch(NODE, EF)
    elif case == "allocs_py":
        make = python_record()
        for _ in range(count):
            make(NODE, EF)
    elif case in ("construct_held_py", "allocs_held_py"):
        make = _Scratch if case == "construct_held_py" else python_record()
        for _ in range(count // HELD):
            held = []
            for _ in range(HELD):
                held.append(make(NODE, EF))
            del held
    elif case == "construct":
        c.construct_loop(NODE, EF, count)
    elif case == "construct_empty":
        c.construct_loop(0, 0, count)
    elif case == "construct_floor":
        c.floor_loop(NODE, EF, count)
    elif case == "ensure_n_met":
        c.hot_loop("ensure_n", count)
    elif case.startswith("grow_"):
        size = int(case.rsplit("_", 1)[1])
        for _ in range(count):
            rec = _Scratch(size, 0)
            c.touch(rec)
            c.grow_once(rec, 2 * size)
            del rec
    else:
        raise SystemExit(f"unknown case {case}")


def run_child(case: str, count: int, consumer_dir: str, tool: list) -> str:
    """valgrind's report of one child run under `tool`."""
    cmd = ["valgrind", *tool, sys.executable, __file__, "--child", case, str(count), consumer_dir]
    # One BLAS thread: a second one would only spin beside the counted code.
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1",
               OPENBLAS_NUM_THREADS="1")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"{case}: valgrind failed\n{done.stderr[-3000:]}")
    return done.stderr


def count_instructions(case: str, count: int, function: str | None, consumer_dir: str) -> int:
    """Instructions executed inside `function` (and what it calls), or in
    the whole run when `function` is None."""
    toggle = [f"--toggle-collect={function}"] if function else []
    report = run_child(case, count, consumer_dir,
                       ["--tool=callgrind", "--callgrind-out-file=/dev/null", *toggle])
    m = re.search(r"Collected\s*:\s*([\d,]+)", report)
    if m is None:
        raise SystemExit(f"{case}: no count in valgrind's report\n{report[-3000:]}")
    return int(m.group(1).replace(",", ""))


MISS_COUNTS = {"D1 misses": r"D1\s+misses:\s*([\d,]+)", "LL misses": r"LLd\s+misses:\s*([\d,]+)"}


def count_misses(case: str, count: int, consumer_dir: str) -> dict:
    """Simulated data-cache misses of a whole run (cachegrind models the
    first level and the last level of this machine's caches)."""
    report = run_child(case, count, consumer_dir,
                       ["--tool=cachegrind", "--cache-sim=yes", "--cachegrind-out-file=/dev/null"])
    out = {}
    for name, pattern in MISS_COUNTS.items():
        m = re.search(pattern, report)
        if m is None:
            raise SystemExit(f"{case}: no {name} in valgrind's report\n{report[-3000:]}")
        out[name] = int(m.group(1).replace(",", ""))
    return out


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("cases", nargs="*", help="cases to count (default: all)")
    parser.add_argument("--misses", action="store_true",
                        help="also simulated data-cache misses (cases of a whole run only)")
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]), args.child[2])
        return
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not on PATH")
    sys.path.insert(0, str(HERE))
    import build

    known = cases()
    selected = args.cases or list(known)
    for name in selected:
        if name not in known:
            raise SystemExit(f"unknown case {name}; known: {', '.join(known)}")
    with tempfile.TemporaryDirectory(prefix="qv-instr-") as tmp:
        build.build_consumer(Path(tmp))
        misses = [f"{name:>10}" for name in MISS_COUNTS] if args.misses else []
        print(f"{'case':<20} {'instructions':>14}  {'  '.join(misses)}{'  ' if misses else ''}"
              "what one repetition is")
        for name in selected:
            count, function, what = known[name]
            if function is None:
                per = (count_instructions(name, 2 * count, None, tmp)
                       - count_instructions(name, count, None, tmp)) / count
            else:
                per = count_instructions(name, count, function, tmp) / count
            shown = ""
            if args.misses and function is None:
                twice, once = count_misses(name, 2 * count, tmp), count_misses(name, count, tmp)
                shown = "  ".join(f"{(twice[k] - once[k]) / count:>10,.0f}" for k in MISS_COUNTS) + "  "
            elif args.misses:
                shown = "  ".join(f"{'-':>10}" for _ in MISS_COUNTS) + "  "
            print(f"{name:<20} {per:>14,.0f}  {shown}{what}", flush=True)


if __name__ == "__main__":
    main()

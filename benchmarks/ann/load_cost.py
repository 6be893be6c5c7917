"""What loading a saved index costs: the example index's load of a 100,000 x
32 index (M 16), from the bytes in memory (the checksum and the checks of the
structure) and through Index.load from the file.

    python benchmarks/ann/load_cost.py [--file PATH] [--repeat N]

It measures the knn_index that imports, so two builds compare by running it
under each (PYTHONPATH pointing at one).  The file is made on first use, by
the build that runs then; the format is the same across builds.  Prints the
best and the median of the repeats.
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import knn_index


def timed(call, repeat: int) -> list[float]:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--file", type=Path,
                        default=Path(tempfile.gettempdir()) / "knn_index-100000x32.idx")
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    if not args.file.exists():
        index = knn_index.Index(32, 16, 200)
        index.add(np.random.default_rng(0).random((100_000, 32), dtype=np.float32))
        index.save(args.file)
    data = args.file.read_bytes()
    print(f"{knn_index.__file__}\n{args.file}: {len(data) / 1e6:.1f} MB")
    for what, call in [("load(bytes)", lambda: knn_index._index.load(data)),
                       ("Index.load(path)", lambda: knn_index.Index.load(args.file))]:
        times = timed(call, args.repeat)
        print(f"{what:>18}: best {min(times) * 1e3:7.1f} ms, "
              f"median {statistics.median(times) * 1e3:7.1f} ms")


if __name__ == "__main__":
    main()

"""The example index under examples/knn_index: what its tests share.

The example is built here with meson against the installed quorvel headers
(the same meson.build that pip uses) into a temporary directory, once a
session, so the tests check the current sources without touching the
environment.  Beside the fixtures: the data the tests search, the exact
answers, the check of a graph as adds build it, and a saved file read as
its header and arrays.
"""

from __future__ import annotations

import importlib
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
from collections import deque
from pathlib import Path

import numpy as np
import pytest


EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "knn_index"
INT32_MAX = 2**31 - 1
N, DIM, QUERIES, K = 1500, 16, 200, 10
M, EFC = 8, 64


def tool_env() -> dict:
    """The environment with this interpreter's scripts (ninja) on PATH."""
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    return env


@pytest.fixture(scope="session")
def example_path(tmp_path_factory) -> Path:
    """A directory from which the freshly built knn_index package imports."""
    root = tmp_path_factory.mktemp("knn_index")
    native = root / "native.ini"
    # The interpreter running the tests is the one whose quorvel the build
    # must see, and the one that will load the result.
    native.write_text(f"[binaries]\npython = {str(sys.executable)!r}\n")
    meson = [sys.executable, "-m", "mesonbuild.mesonmain"]
    build = root / "build"
    for step in (["setup", str(build), str(EXAMPLE), f"--native-file={native}"],
                 ["compile", "-C", str(build)]):
        done = subprocess.run(meson + step, capture_output=True, text=True, env=tool_env())
        if done.returncode != 0:
            raise RuntimeError(f"meson {step[0]} failed:\n{done.stdout}\n{done.stderr}")
    package = root / "site" / "knn_index"
    package.mkdir(parents=True)
    shutil.copy(EXAMPLE / "src" / "knn_index" / "__init__.py", package)
    shutil.copy(build / ("_index" + sysconfig.get_config_var("EXT_SUFFIX")), package)
    return root / "site"


@pytest.fixture(scope="module")
def knn(example_path):
    sys.path.insert(0, str(example_path))
    for name in [m for m in sys.modules if m == "knn_index" or m.startswith("knn_index.")]:
        del sys.modules[name]
    try:
        module = importlib.import_module("knn_index")
        assert Path(module.__file__).is_relative_to(example_path)
        yield module
    finally:
        sys.path.remove(str(example_path))


def make_data(kind: str, n: int = N, queries: int = QUERIES, dim: int = DIM, seed: int = 0):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, dim)), rng.random((queries, dim))
    if kind == "duplicates":   # each of n // 10 points about ten times over
        points = rng.random((max(1, n // 10), dim))
        return points[rng.integers(0, len(points), n)], rng.random((queries, dim))
    centres = rng.standard_normal((12, dim)) * 4
    return (centres[rng.integers(0, 12, n)] + rng.standard_normal((n, dim)),
            centres[rng.integers(0, 12, queries)] + rng.standard_normal((queries, dim)))


def exact(data, queries, k=K, metric="l2"):
    """The k nearest rows by explicit differences, independent of the example's own."""
    data, queries = np.asarray(data, np.float64), np.asarray(queries, np.float64)
    if metric == "ip":
        return np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :k]
    d2 = ((queries[:, None, :] - data[None, :, :]) ** 2).sum(axis=2)
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def recall(found, truth) -> float:
    return np.mean([len(np.intersect1d(f, t)) for f, t in zip(found, truth)]) / truth.shape[1]


@pytest.fixture(scope="module")
def uniform():
    data, queries = make_data("uniform")
    return data, queries, exact(data, queries)


@pytest.fixture(scope="module")
def index(knn, uniform):
    """One index over the uniform data, built on 4 threads; tests must leave it as it is."""
    idx = knn.Index(DIM, M, EFC)
    idx.add(uniform[0], threads=4)
    return idx


def check_graph(idx, n):
    """Degrees within bounds, no duplicate or self edges, ids of nodes of the
    level, and every node reachable on level 0 from the entry point."""
    levels = idx.levels()
    assert len(levels) == n and levels.min() >= 0
    stats = idx.stats()
    assert levels[stats["entry"]] == stats["max_level"] == levels.max()
    for level in range(levels.max() + 1):
        bound = 2 * idx.M if level == 0 else idx.M
        for v, row in enumerate(idx.neighbours(level)):
            if levels[v] < level:
                assert len(row) == 0
                continue
            assert len(row) <= bound and len(set(row.tolist())) == len(row)
            assert v not in row and (levels[row] >= level).all()
            assert level > 0 or n <= 1 or len(row) > 0
    adjacency = idx.neighbours(0)
    seen = np.zeros(n, bool)
    seen[stats["entry"]] = True
    todo = deque([stats["entry"]])
    while todo:
        for w in adjacency[todo.popleft()]:
            if not seen[w]:
                seen[w] = True
                todo.append(w)
    assert seen.all(), f"{np.count_nonzero(~seen)} nodes unreachable"


def usable_cpus() -> int:
    return getattr(os, "process_cpu_count", os.cpu_count)() or 1


# The arrays an add that grows the index makes, in the order it makes them
# (before any record's).
INDEX_ARRAYS = ("blocks", "levels", "upper_off", "locks", "parent", "upper")


# ---- files ---------------------------------------------------------------------

def fnv1a(data: bytes) -> int:
    h = 1469598103934665603
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & (2**64 - 1)
    return h


def _with_checksum(body: bytes) -> bytes:
    return body + struct.pack("<Q", fnv1a(body))


HEADER = struct.Struct("<8sII10q")
HEADER_FIELDS = ("dim", "M", "ef_construction", "metric", "seed", "count", "entry",
                 "upper_words", "block_words", "search_cache")


class IndexFile:
    """A saved index taken apart: its header fields, and writable views of
    its arrays (blocks, levels, upper_off, upper) into one copy of its bytes,
    which bytes() puts back together with a checksum that matches."""

    def __init__(self, data: bytes):
        magic, version, size, *values = HEADER.unpack_from(data)
        self.head = dict(zip(HEADER_FIELDS, values))
        self.body = bytearray(data[:-8])
        n, h = self.head["count"], self.head
        at = HEADER.size

        def view(dtype, count):
            nonlocal at
            out = np.frombuffer(self.body, dtype, count, at)
            at += out.nbytes
            return out

        self.blocks = view(np.int32, n * h["block_words"]).reshape(n, h["block_words"])
        self.levels = view(np.int8, n)
        self.upper_off = view(np.int32, n)
        self.upper = view(np.int32, h["upper_words"])

    def vector(self, v: int) -> np.ndarray:
        return self.blocks[v, :self.head["dim"]].view(np.float32)

    def links(self, v: int, level: int) -> np.ndarray:
        """Node v's list on level: ids + 1, then 0s."""
        M, start = self.head["M"], (self.head["dim"] + 3) // 4 * 4
        if level == 0:
            return self.blocks[v, start:start + 2 * M]
        off = self.upper_off[v] + (level - 1) * M
        return self.upper[off:off + M]

    def nodes(self, level: int) -> np.ndarray:
        """The nodes whose top level is `level`, apart from the entry point."""
        found = np.flatnonzero(self.levels == level)
        return found[found != self.head["entry"] & 0xFFFFFFFF]

    def set_head(self, **fields) -> None:
        """Header fields rewritten; the views keep the layout of the saved file."""
        magic, version, size, *values = HEADER.unpack_from(self.body)
        values = {**dict(zip(HEADER_FIELDS, values)), **fields}
        HEADER.pack_into(self.body, 0, magic, version, size, *(values[f] for f in HEADER_FIELDS))

    def bytes(self) -> bytes:
        return _with_checksum(bytes(self.body))

"""The example index's files: the files a load refuses, and every file a save writes loading
again."""

from __future__ import annotations

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import soak

from .conftest import (
    DIM, EFC, HEADER_FIELDS, IndexFile, M, N, _with_checksum, check_graph, make_data,
)


def forged(edit):
    """A spoiler that edits a saved index's arrays and recomputes its checksum."""
    def spoil(data: bytes) -> bytes:
        f = IndexFile(data)
        edit(f)
        return f.bytes()
    spoil.__name__ = edit.__name__
    return spoil


def _level_1_link_to_a_level_0_node(f):
    v, u = f.nodes(1)[0], f.nodes(0)[0]
    f.links(v, 1)[0] = u + 1


def _upper_offset_at_the_end(f):
    f.upper_off[f.nodes(1)[0]] = f.head["upper_words"]


def _upper_row_one_word_past_the_end(f):
    f.upper_off[f.nodes(1)[0]] = f.head["upper_words"] - f.head["M"] + 1


def _upper_rows_overlap(f):
    a, b = f.nodes(1)[:2]
    f.upper_off[b] = f.upper_off[a]


def _lowest_upper_rows_overlap(f):
    """The second row of the upper lists, by offset, starts inside the first."""
    nodes = np.flatnonzero(f.levels > 0)
    first, second = nodes[np.argsort(f.upper_off[nodes], kind="stable")[:2]]
    f.upper_off[second] = f.upper_off[first] + 1


def _upper_row_owned_by_no_node(f):
    f.levels[f.nodes(1)[0]] = 0


def _level_out_of_range(f):
    f.levels[5] = 64


def _negative_link(f):
    f.links(5, 0)[0] = -7


def _link_after_the_end(f):
    """A live id behind the 0 that ends a list, which an add would append over."""
    v = next(v for v in range(len(f.levels)) if f.links(v, 0)[-2] == 0)
    f.links(v, 0)[-1] = v + 2


def _link_twice(f):
    row = f.links(5, 0)
    row[1] = row[0]


def _link_to_itself(f):
    f.links(5, 0)[0] = 5 + 1


def _nan_vector(f):
    f.vector(7)[3] = np.nan


def _infinite_vector(f):
    f.vector(7)[0] = -np.inf


def _entry_below_the_top(f):
    f.set_head(entry=int(f.nodes(0)[0]))


def _search_cache_too_long(f):
    f.set_head(search_cache=2**20 + 1)


def _forged_link(data: bytes, n: int, dim: int) -> bytes:
    """A neighbour id out of range (lists hold ids + 1), with a checksum that matches."""
    header = 8 + 4 + 4 + 10 * 8
    first_link = header + 4 * ((dim + 3) // 4 * 4)   # node 0's first neighbour
    out = bytearray(data[:-8])
    out[first_link:first_link + 4] = struct.pack("<i", n + 1)
    return _with_checksum(bytes(out))


def _version(data: bytes) -> bytes:
    out = bytearray(data)
    out[8:12] = struct.pack("<I", 99)
    return bytes(out)


def _flip(data: bytes) -> bytes:
    out = bytearray(data)
    out[len(out) // 2] ^= 0x40
    return bytes(out)


@pytest.mark.parametrize("spoil, message", [
    (lambda d: d[: len(d) // 2], "truncated"),
    (lambda d: d[:50], "truncated header"),
    (lambda d: d + b"\0", "longer than its header says"),
    (_flip, "checksum mismatch"),
    (_version, "format version 99"),
    (lambda d: b"PK\x03\x04" + d[4:], "signature"),
    (lambda d: b"", "signature"),
    (lambda d: _forged_link(d, N, DIM), "neighbour id is out of range"),
    (forged(_level_1_link_to_a_level_0_node), "neighbour id is out of range"),
    (forged(_negative_link), "neighbour id is out of range"),
    (forged(_upper_offset_at_the_end), "upper lists lie outside the file"),
    (forged(_upper_row_one_word_past_the_end), "upper lists lie outside the file"),
    (forged(_upper_rows_overlap), "two nodes' upper lists overlap"),
    (forged(_lowest_upper_rows_overlap), "two nodes' upper lists overlap"),
    (forged(_upper_row_owned_by_no_node), "words that no node owns"),
    (forged(_level_out_of_range), "a node level is out of range"),
    (forged(_link_after_the_end), "a neighbour list goes on after its end"),
    (forged(_link_twice), "holds a node twice"),
    (forged(_link_to_itself), "or the node itself"),
    (forged(_nan_vector), "a vector holds NaN or infinity"),
    (forged(_infinite_vector), "a vector holds NaN or infinity"),
    (forged(_entry_below_the_top), "the entry point is not a node of the top level"),
    (forged(_search_cache_too_long), "parameters out of range"),
], ids=lambda case: None if getattr(case, "__name__", "<lambda>") == "<lambda>" else case.__name__)
def test_bad_files_are_refused(knn, index, tmp_path, spoil, message):
    good = tmp_path / "good.idx"
    index.save(good)
    bad = tmp_path / "bad.idx"
    bad.write_bytes(spoil(good.read_bytes()))
    with pytest.raises(ValueError, match=message):
        knn.Index.load(bad)


# ---- files: graphs that later operations could not use ----------------------------
#
# Later adds keep every node reachable by a tree of level-0 edges that run
# both ways (_graph.hpp), and a load hangs the file's nodes in one.  A file
# whose level 0 holds no such tree is refused, naming a node it leaves
# out: loaded, its nodes would be lost to searches from the start or to the
# merges of later adds.

def _lists_of_level_0(f, lists) -> None:
    """Every level-0 list rewritten: lists[v], the ids node v holds."""
    for v, ids in enumerate(lists):
        row = f.links(v, 0)
        row[:] = 0
        row[:len(ids)] = np.asarray(ids, dtype=np.int32) + 1


def _no_links(f):
    _lists_of_level_0(f, [[]] * len(f.levels))


def _star(f):
    """Every node holds the entry point, which holds the first 2 M others."""
    n, e = len(f.levels), f.head["entry"] & 0xFFFFFFFF
    others = [v for v in range(n) if v != e]
    _lists_of_level_0(f, [others[:2 * f.head["M"]] if v == e else [e] for v in range(n)])


def _ring(f):
    """Each node holds the next: every node is reached, over one-way edges only."""
    n = len(f.levels)
    _lists_of_level_0(f, [[(v + 1) % n] for v in range(n)])


def _two_halves(f):
    """The lists keep only the nodes of their own half: two graphs in one."""
    n = len(f.levels)
    lists = [[x - 1 for x in f.links(v, 0) if x > 0] for v in range(n)]
    _lists_of_level_0(f, [[x for x in ids if (x < n // 2) == (v < n // 2)]
                          for v, ids in enumerate(lists)])


@pytest.mark.parametrize("edit, message", [
    (_no_links, r"node \d+ is not reached from the entry point on level 0"),
    (_star, r"node \d+ is not reached from the entry point on level 0"),
    (_ring, r"node \d+ is reached from the entry point on level 0 only over edges that run one way"),
    (_two_halves, r"node \d+ is not reached from the entry point on level 0"),
], ids=["no links", "star", "ring", "two halves"])
def test_graphs_that_later_operations_could_not_use_are_refused(knn, index, tmp_path, edit, message):
    good = tmp_path / "good.idx"
    index.save(good)
    bad = tmp_path / "bad.idx"
    bad.write_bytes(forged(edit)(good.read_bytes()))
    with pytest.raises(ValueError, match=f"not a readable index file: {message}"):
        knn.Index.load(bad)


# Every file that save writes loads, whatever built it: many threads, small
# lists, exact copies (whose lists the heuristic empties the most), and a
# loaded index grown further.  No path need exist on the upper levels (at
# M 2 most of their nodes are out of reach there), and none is asked for.
@pytest.mark.parametrize("kind, M_small, threads", [
    ("uniform", 2, 8), ("duplicates", 2, 8), ("copies", 2, 8), ("copies", 8, 8),
    ("clustered", 3, 8), ("uniform", M, 1),
])
def test_every_file_that_save_writes_loads(knn, tmp_path, kind, M_small, threads):
    data = np.ones((N, DIM)) if kind == "copies" else make_data(kind)[0]
    idx = knn.Index(DIM, M_small, EFC)
    for part in np.array_split(data[:N // 2], 3):
        idx.add(part, threads=threads)
    path = tmp_path / "index.idx"
    idx.save(path)
    loaded = knn.Index.load(path)
    loaded.add(data[N // 2:], threads=threads)
    loaded.save(path)
    again = knn.Index.load(path)
    check_graph(again, N)
    ids, dists = again.search(data[:5], N, ef=N, threads=2)
    assert (np.sort(ids, axis=1) == np.arange(N)).all() and np.isfinite(dists).all()


# Values that sit on or next to a bound of what they forge.
_EDGES = (-2**31, -1, 0, 1, 2, 2**31 - 1)


def _forged_word(rng, f, v: int) -> int:
    n = len(f.levels)
    return int(rng.choice([*_EDGES, v, v + 1, n - 1, n, n + 1, int(rng.integers(0, n + 2))]))


def _mutate_bits(rng, f):
    """1 to 8 bits flipped, anywhere but in the checksum."""
    for at in rng.integers(0, len(f.body), int(rng.integers(1, 9))):
        f.body[at] ^= 1 << int(rng.integers(0, 8))


def _mutate_head(rng, f):
    name = HEADER_FIELDS[int(rng.integers(0, len(HEADER_FIELDS)))]
    f.set_head(**{name: int(rng.choice([*_EDGES, 2**31, 2**63 - 1, -2**63,
                                        f.head[name] - 1, f.head[name] + 1]))})


def _mutate_link(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    row = f.links(v, int(rng.integers(0, max(f.levels[v], 0) + 1)))
    if len(row):   # an earlier mutation may have moved the row out of the file
        row[int(rng.integers(0, len(row)))] = _forged_word(rng, f, v)


def _mutate_level(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    f.levels[v] = int(rng.choice([-128, -1, 0, 1, 2, 3, 63, 64, 127]))


def _mutate_upper_off(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    words, M = f.head["upper_words"], f.head["M"]
    f.upper_off[v] = int(rng.choice([*_EDGES, words, words - M, words - M + 1,
                                     f.upper_off[int(rng.integers(0, len(f.levels)))],
                                     int(rng.integers(0, words + 1))]))


def _mutate_vector(rng, f):
    v = int(rng.integers(0, len(f.levels)))
    f.vector(v)[int(rng.integers(0, f.head["dim"]))] = rng.choice(
        [np.nan, np.inf, -np.inf, 3e38, -0.0, 1e-45])


def _mutate_list_tail(rng, f):
    """A word just past the 0 that ends a list: the next id an add appends there."""
    v = int(rng.integers(0, len(f.levels)))
    row = f.links(v, int(rng.integers(0, max(f.levels[v], 0) + 1)))
    end = int(np.argmin(row != 0)) if len(row) and not row.all() else len(row)
    if end + 1 < len(row):
        row[end + 1] = _forged_word(rng, f, v)


_MUTATIONS = (_mutate_bits, _mutate_head, _mutate_link, _mutate_list_tail, _mutate_level,
              _mutate_upper_off, _mutate_vector)


def mutants(data: bytes, count: int, seed: int = 0):
    """(what, bytes) of `count` mutants of a saved index, each with a checksum
    that matches, so that the checks of the structure are what they meet: one
    to three mutations of the table above, or a truncation."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        f = IndexFile(data)
        if i % 10 == 9:
            cut = int(rng.integers(0, len(f.body)))
            yield f"cut at {cut}", _with_checksum(bytes(f.body[:cut]))
            continue
        picked = [_MUTATIONS[int(j)] for j in rng.integers(0, len(_MUTATIONS), rng.integers(1, 4))]
        for mutate in picked:
            mutate(rng, f)
        yield " + ".join(m.__name__ for m in picked), f.bytes()


# Loads the mutants of a folder from a first to a last number; one that
# loads must be a graph as adds build it (check), search, take more
# vectors, stay such a graph, and save a file that loads again.  Prints a
# line before each mutant, so a crash or a hang names the one that caused
# it.
_MUTANT_CHILD = """
import sys
from pathlib import Path
import numpy as np
import knn_index


def check(idx):
    # Every list holds distinct nodes of its level, none the node itself.
    n, levels = len(idx), idx.levels()
    for level in range(int(levels.max()) + 1 if n else 0):
        width = 1 + (2 * idx.M if level == 0 else idx.M)
        rows = np.frombuffer(idx._core.links(level), np.int32).reshape(n, width)
        ids = np.where(np.arange(width - 1) < rows[:, :1], rows[:, 1:], -1)
        live = ids >= 0
        assert (ids[live] < n).all() and (levels[ids[live]] >= level).all(), level
        assert not (ids == np.arange(n)[:, None]).any(), level
        ordered = np.sort(ids, axis=1)
        assert not ((ordered[:, 1:] == ordered[:, :-1]) & (ordered[:, 1:] >= 0)).any(), level


rng = np.random.default_rng(0)
folder, first, last = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
for i in range(first, last):
    path = folder / f"mutant-{i:05}.idx"
    print("begin", path.name, flush=True)
    try:
        idx = knn_index.Index.load(path)
    except ValueError as e:
        print("refused", path.name, e, flush=True)
        continue
    check(idx)
    queries = rng.random((5, idx.dim))
    if len(idx):
        idx.search(queries, 1, threads=2, ef=knn_index.DEFAULT_EF)
        idx.search(queries, 1, threads=2, epsilon=0.2)
    idx.add(rng.random((30, idx.dim)), threads=2)
    check(idx)
    idx.search(queries, 3, threads=2)
    again = path.with_suffix(".again")
    idx.save(again)
    assert len(knn_index.Index.load(again)) == len(idx)
    print("loaded", path.name, flush=True)
"""


def test_mutated_files_load_and_work_or_are_refused(knn, example_path, tmp_path):
    data, _ = make_data("clustered", n=150, dim=5, seed=2)
    idx = knn.Index(5, 3, 16)
    idx.add(data, threads=2)
    good = tmp_path / "good.idx"
    idx.save(good)
    what = {}
    for i, (kind, mutant) in enumerate(mutants(good.read_bytes(), soak.MUTANTS)):
        path = tmp_path / f"mutant-{i:05}.idx"
        path.write_bytes(mutant)
        what[path.name] = kind
    env = {**os.environ, "PYTHONPATH": str(example_path)}
    half = soak.MUTANTS // 2
    children = [subprocess.Popen([sys.executable, "-c", _MUTANT_CHILD, str(tmp_path), str(a), str(b)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for a, b in [(0, half), (half, soak.MUTANTS)]]
    timeout = 60 + soak.MUTANTS / 10
    loaded, refused = set(), {}
    for child in children:
        try:
            out, err = child.communicate(timeout=timeout)
            ended = f"ended with {child.returncode}"
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            ended = f"hung for {timeout:.0f} s"
        lines = [line.split(" ", 2) for line in out.splitlines()]
        if child.returncode != 0:
            last = lines[-1][1] if lines else None
            pytest.fail(f"the child {ended} at mutant {last} ({what.get(last)}):\n{err[-3000:]}")
        loaded.update(name for verdict, name, *_ in lines if verdict == "loaded")
        refused.update((name, why) for verdict, name, why in (x for x in lines if x[0] == "refused"))
    assert len(loaded) + len(refused) == len(what)
    # Both outcomes are common, and no mutant stops at the checksum.
    assert len(loaded) > len(what) // 10 and len(refused) > len(what) // 3
    assert not [name for name, why in refused.items() if "checksum" in why]

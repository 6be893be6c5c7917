"""The example index's files: save and load, and what a save leaves and a load reads."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import soak

from .conftest import DIM, EFC, IndexFile, K, M, N, check_graph, make_data


def test_the_longest_search_cache_is_kept_through_a_file(knn, tmp_path):
    idx = knn.Index(DIM, search_cache=2**20)
    idx.add(np.ones((2, DIM)))
    idx.save(tmp_path / "index.idx")
    assert knn.Index.load(tmp_path / "index.idx")._core.search_cache == 2**20


def test_save_and_load_round_trip(knn, index, uniform, tmp_path):
    path = tmp_path / "index.idx"
    index.save(path)
    loaded = knn.Index.load(path)
    assert (len(loaded), loaded.dim, loaded.M, loaded.ef_construction, loaded.metric) == \
        (N, DIM, M, EFC, "l2")
    for got, want in zip(loaded.search(uniform[1], K), index.search(uniform[1], K)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(loaded.levels(), index.levels())
    # It goes on growing like the original.
    more = make_data("uniform", n=300, seed=9)[0]
    np.testing.assert_array_equal(loaded.add(more, threads=2), np.arange(N, N + 300))
    check_graph(loaded, N + 300)
    loaded.save(path)
    assert len(knn.Index.load(path)) == N + 300


def test_saves_and_loads_of_one_path_meet_whole_files(knn, index, uniform, tmp_path):
    """Threads save two indexes of different sizes to one path while others
    load it: every load finds one of them whole, and no save fails or leaves
    a file of its own behind."""
    small = knn.Index(DIM, M, EFC)
    small.add(uniform[0][:200], threads=1)
    path = tmp_path / "shared.idx"
    small.save(path)
    umask = os.umask(0)
    os.umask(umask)
    rounds = max(10, int(25 * soak.SCALE))
    errors, sizes = [], []
    saving = threading.Barrier(4 + 3)
    done = threading.Event()

    def saver(idx):
        try:
            saving.wait()
            for _ in range(rounds):
                idx.save(path)
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    def loader():
        # One load at least, also by a loader that the scheduler starts only
        # after the saves have ended.
        try:
            saving.wait()
            while True:
                sizes.append(len(knn.Index.load(path)))
                if done.is_set():
                    break
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    savers = [threading.Thread(target=saver, args=(idx,)) for idx in (small, index) * 2]
    loaders = [threading.Thread(target=loader) for _ in range(3)]
    for t in savers + loaders:
        t.start()
    for t in savers:
        t.join()
    done.set()
    for t in loaders:
        t.join()
    assert not errors
    assert sizes and set(sizes) <= {200, N}
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    # Made like any new file of the folder, not readable by the owner alone.
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_a_failed_save_leaves_the_old_file_alone(knn, index, tmp_path, monkeypatch, failing):
    path = tmp_path / "index.idx"
    path.write_bytes(b"the old file")

    def fail(*args):
        raise OSError(28, "injected: no space left")

    monkeypatch.setattr(knn.os, failing, fail)
    with pytest.raises(OSError, match="injected"):
        index.save(path)
    monkeypatch.undo()
    assert [p.name for p in tmp_path.iterdir()] == [path.name]
    assert path.read_bytes() == b"the old file"


# ---- a temporary name already taken ---------------------------------------------

def test_a_taken_temporary_name_is_skipped(knn, index, tmp_path, monkeypatch):
    """Another program makes the file the save picked for its temporary one
    just before the save opens it: the save writes under another name and
    leaves that file as it is."""
    path = tmp_path / "index.idx"
    real_open = os.open
    taken = []

    def open_after_another(name, flags, *args):
        if not taken:
            theirs = real_open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(theirs, b"another program's file")
            os.close(theirs)
            taken.append(Path(name))
        return real_open(name, flags, *args)

    monkeypatch.setattr(knn.os, "open", open_after_another)
    index.save(path)
    monkeypatch.undo()
    (theirs,) = taken
    assert theirs.read_bytes() == b"another program's file"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, theirs.name])
    assert len(knn.Index.load(path)) == N


# ---- files: what save leaves and what load reads ---------------------------------

# A save over a file keeps that file's permissions (an index kept private
# stays private); a new file gets those of any file made in the folder.
@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o444, None], ids=["0600", "0640", "0444", "new"])
def test_save_keeps_the_mode_of_the_file_it_replaces(knn, index, tmp_path, old_mode):
    path = tmp_path / "index.idx"
    if old_mode is not None:
        path.write_bytes(b"the old file")
        path.chmod(old_mode)
    umask = os.umask(0)
    os.umask(umask)
    index.save(path)
    assert path.stat().st_mode & 0o7777 == (0o666 & ~umask if old_mode is None else old_mode)
    assert len(knn.Index.load(path)) == N


def test_save_syncs_the_folder_after_the_rename(knn, index, tmp_path, monkeypatch):
    """The file's bytes reach the disk before the rename, and the folder's
    entry after it: a crash then leaves the old file or the new one."""
    events = []
    fsync, replace = os.fsync, os.replace

    def recorded_fsync(fd):
        folder = os.path.samestat(os.fstat(fd), os.stat(tmp_path))
        events.append("fsync folder" if folder else "fsync file")
        fsync(fd)

    def recorded_replace(*args):
        events.append("rename")
        replace(*args)

    monkeypatch.setattr(knn.os, "fsync", recorded_fsync)
    monkeypatch.setattr(knn.os, "replace", recorded_replace)
    index.save(tmp_path / "index.idx")
    assert events == ["fsync file", "rename", "fsync folder"]


# Loads one path in a child, whose address space is limited where no
# sanitizer runtime needs more, and prints what it raised.
_LOAD_CHILD = """
import os, resource, sys
if not os.environ.get("LD_PRELOAD") and "TSAN_OPTIONS" not in os.environ:
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import knn_index
try:
    knn_index.Index.load(sys.argv[1])
    print("loaded")
except Exception as e:
    print(type(e).__name__, e)
"""


def _fifo(tmp_path, good):
    os.mkfifo(tmp_path / "fifo")
    return tmp_path / "fifo"


def _file(tmp_path, data):
    (tmp_path / "bad.idx").write_bytes(data)
    return tmp_path / "bad.idx"


def _huge(good: bytes) -> bytes:
    """A header that declares 2**31 - 1 nodes of the largest blocks, some 570 TB."""
    f = IndexFile(good)
    dim, M = 65536, 256
    f.set_head(dim=dim, M=M, count=2**31 - 1, block_words=((dim + 3) // 4 * 4 + 2 * M + 15) // 16 * 16)
    return f.bytes()


# Each case is refused from the header and the file's kind and size, before
# its body is read: /dev/zero has no end, and a FIFO blocks its reader.
@pytest.mark.parametrize("make, message", [
    (lambda tmp, good: "/dev/zero", "'/dev/zero' is a character device, not a regular file"),
    (_fifo, "is a FIFO, not a regular file"),
    (lambda tmp, good: tmp, "is a directory, not a regular file"),
    (lambda tmp, good: _file(tmp, good[:len(good) // 2]), r"truncated \(shorter than its header says\)"),
    (lambda tmp, good: _file(tmp, good + b"\0" * 4096), "longer than its header says"),
    (lambda tmp, good: _file(tmp, _huge(good)), r"truncated \(shorter than its header says\)"),
    (lambda tmp, good: _file(tmp, good[:60]), "truncated header"),
], ids=["/dev/zero", "FIFO", "directory", "truncated", "trailing bytes", "huge header", "short header"])
def test_load_refuses_what_is_not_a_regular_file_of_its_size(index, example_path, tmp_path, make,
                                                              message):
    good = tmp_path / "good.idx"
    index.save(good)
    path = make(tmp_path, good.read_bytes())
    try:
        done = subprocess.run([sys.executable, "-c", _LOAD_CHILD, str(path)], capture_output=True,
                              text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(example_path)})
    except subprocess.TimeoutExpired:
        pytest.fail(f"loading {path} hung")
    assert done.returncode == 0, done.stderr
    assert re.match(f"ValueError not a readable index file: .*{message}", done.stdout), done.stdout

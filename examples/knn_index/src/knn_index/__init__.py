"""An incremental graph index for approximate nearest-neighbour search.

The graph is built and searched in C++ (``knn_index._index``) on many
threads; each thread's working state is a ``quorvel.scratch._Scratch``
record, and the index's arrays are regrown with quorvel's ``grown``.

    index = Index(dim=32, M=16, ef_construction=200)
    index.add(vectors)                      # repeated calls grow the index
    ids, distances = index.search(queries, k=10)            # the bounded search
    ids, distances = index.search(queries, k=10, ef=128)    # the search of breadth ef
    index.save("vectors.idx"); Index.load("vectors.idx")
"""

from __future__ import annotations

import contextlib
import errno
import math
import os
import secrets
import stat
from pathlib import Path

import numpy as np

from . import _index

__all__ = ["DEFAULT_EF", "DEFAULT_EF_CONSTRUCTION", "DEFAULT_EPSILON", "DEFAULT_M",
           "MAX_SQUARED_NORM", "Index", "default_epsilon", "exact_neighbours", "pool_cap",
           "squared_norms"]

DEFAULT_M = 16
DEFAULT_EF_CONSTRUCTION = 200
# The breadth search's own default, for search(queries, k, ef=DEFAULT_EF):
# recall@10 at least 0.95 at M 16 on 100,000 uniform or clustered vectors of
# dimension 32 (0.957 and 0.999 measured); uniform vectors of dimension 128
# need a far wider search for that.
DEFAULT_EF = 128
# The bound of a search given neither ef nor epsilon, in an index of up to
# SIZE_BASE vectors (default_epsilon widens it past that) and the pool that
# pool_cap gives it: recall@10 at least 0.95 at M 16 on every set of the
# benchmark (0.962 on 100,000 uniform vectors of dimension 32, the one that
# needs the widest bound; 0.991 on glove, 0.995 and more on the others).
DEFAULT_EPSILON = 0.13

# The pool of a search by epsilon alone: POOL_BASE * (1 + POOL_SLOPE *
# epsilon) entries, POOL_BASE * (1 + POOL_SLOPE * epsilon) * k / 10 for
# k > 10.  Measured at M 16, k 10, on the benchmark's six sets (distances
# per query, 2,000 queries): a pool that never fills costs the most on the
# easy sets at a wide bound (the words at 0.13: recall 0.9998 in about
# 2,000 distances, against 0.998 in 1,440 in a pool of 254), while a pool
# of 128 costs distances where the bound is needed (the words, which
# reach 0.99 at epsilon 0.046 with no cap, need 5% more with it; glove at
# 0.126 and uniform vectors at 0.157 need 256).  At each of recall 0.90,
# 0.95 and 0.99 this pool costs at most 1.1% more distances than none (the
# patches at 0.99; 2.6% fewer on uniform vectors at 0.99), and at the
# default it stops the easy sets' search: 254 entries.
POOL_BASE, POOL_SLOPE = 160, 4.5

# Both were measured on sets of at most 100,000 vectors; a search of a
# larger index walks farther, and at the same bound and pool finds less.
# On 1,000,000 uniform vectors of dimension 32 (M 16, 8 threads), the
# default bound and pool gave recall 0.870, and the pool held the bound
# back: at epsilon 0.2 a pool of 304 reached 0.967, one of 608 0.992 and
# none 0.994, and the pool of 608 was the faster, 32,000 queries/s against
# 29,000.  So past SIZE_BASE vectors, every tenfold adds EPSILON_PER_DECADE
# to the default bound (0.17 at 1,000,000: recall 0.969, where 0.16 gave
# 0.953) and the pool's whole size again (608 at 1,000,000 and epsilon
# 0.2).  Beyond that it errs on the side of recall: on 10,000,000 clustered
# vectors of dimension 32, an easier set, its default (0.21, a pool of
# 934) gave recall 0.987 at 17,800 queries/s on 8 threads, where the bound
# and pool for 100,000 gave 0.941 at 77,000.
SIZE_BASE = 100_000
EPSILON_PER_DECADE = 0.04


def _decades_past_base(n: int) -> float:
    return math.log10(n / SIZE_BASE) if n > SIZE_BASE else 0.0


def default_epsilon(n: int = 0) -> float:
    """The bound of a search given neither knob, in an index of n vectors:
    DEFAULT_EPSILON up to SIZE_BASE vectors, wider past it."""
    return DEFAULT_EPSILON + EPSILON_PER_DECADE * _decades_past_base(n)


def pool_cap(epsilon: float, k: int, n: int = 0) -> int:
    """The pool that a search by the bound epsilon alone keeps for k results
    in an index of n vectors (the same for every n up to SIZE_BASE)."""
    size = POOL_BASE * (1 + POOL_SLOPE * epsilon) * max(1.0, k / 10) * (1 + _decades_past_base(n))
    # Held to a C int (a pool holds no more than every node anyway).
    return int(min(size + 0.5, 2**31 - 1))


_METRICS = {"l2": 0, "ip": 1, "cos": 2}
# The metrics whose index holds its vectors, and takes its queries, scaled
# to unit length.
_UNIT_METRICS = {"cos"}

# The largest squared norm of a vector that add and search take: the
# distance kernels sum in float32, and within it no distance between two
# such vectors can overflow.
MAX_SQUARED_NORM = _index.MAX_SQUARED_NORM

# Rows of squared distances held at once by exact_neighbours: about 32 MB
# of float64 whatever the data set's size.
_BLOCK_ELEMENTS = 4_000_000


def usable_cpus() -> int:
    """The CPUs this process may run on: the most threads an operation uses."""
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return count or 1


def _threads(threads: int | None) -> int:
    """The threads an operation runs on: those asked for, up to the usable CPUs."""
    if threads is None:
        return usable_cpus()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer, not {threads!r}")
    return min(int(threads), usable_cpus())


def _as_rows(x, dim: int, what: str, unit: bool = False) -> np.ndarray:
    """x as an aligned, C-contiguous float32 (n, dim) array of finite numbers,
    each row's squared norm at most MAX_SQUARED_NORM; with unit, each row
    scaled to unit length instead (a new array: x is never written), and
    a zero row refused, since it has no direction."""
    a = np.asarray(x)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be an array of numbers, not of dtype {a.dtype}")
    if a.ndim == 1 and a.shape[0] == dim:
        a = a.reshape(1, dim)
    if a.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array of shape (n, {dim}), not shape {a.shape}")
    if a.shape[1] != dim:
        raise ValueError(f"{what} have dimension {a.shape[1]}, the index has dimension {dim}")
    with np.errstate(over="ignore"):
        out = np.require(a, dtype=np.float32, requirements=("C", "A"))
    norms = squared_norms(out)
    # Scaled, a vector of any finite length has a direction, bar a zero one.
    taken = (norms > 0) & np.isfinite(norms) if unit else norms <= MAX_SQUARED_NORM
    if not taken.all():
        row = int(np.argmin(taken))
        if not np.isfinite(norms[row]):
            raise ValueError(f"{what} hold NaN or infinity (or values beyond float32) in row {row}")
        if unit:
            raise ValueError(f"{what} hold a zero vector in row {row}: metric 'cos' measures the "
                             "angle between vectors, and a zero vector has none")
        raise ValueError(f"{what} hold a vector too large to measure in row {row}: its squared "
                         f"norm, {norms[row]:.3g}, is past MAX_SQUARED_NORM, {MAX_SQUARED_NORM:.3g}, "
                         "beyond which float32 distances could overflow")
    return _unit_rows(out, norms) if unit else out


def _unit_rows(rows: np.ndarray, norms: np.ndarray) -> np.ndarray:
    """rows, whose squared norms are norms (none 0), each divided by its
    norm.  The division is done in float64, a block at a time: a float32
    scale would overflow for a row of tiny numbers, and a whole float64
    copy of a large add would double its memory."""
    out = np.empty_like(rows)
    scale = 1.0 / np.sqrt(norms)
    step = max(1, _BLOCK_ELEMENTS // max(1, rows.shape[1]))
    for at in range(0, len(rows), step):
        np.multiply(rows[at:at + step], scale[at:at + step, None], out=out[at:at + step],
                    casting="same_kind")
    return out


def squared_norms(rows: np.ndarray) -> np.ndarray:
    """The squared norm of each row of a C-contiguous float32 (n, dim)
    array, summed in double as add and search sum it: they refuse a row
    whose norm is NaN, infinite or past MAX_SQUARED_NORM."""
    return np.frombuffer(_index.squared_norms(rows), dtype=np.float64)


class Index:
    """A graph index over vectors of one dimension.

    M is the number of neighbours a node keeps on each level above the
    bottom one (2 M on the bottom one), ef_construction the search breadth
    of an insert, metric 'l2' (squared Euclidean distance), 'ip' (inner
    product distance, 1 - <a, b>) or 'cos' (cosine distance, 1 - cos(a, b):
    each vector is scaled to unit length as it is added, each query as it
    is searched, and a zero vector, which has no direction, is refused).
    Ids are the order of insertion, from 0.
    search_cache is the length of each thread's distance cache (an insert's
    level searches are searches too), at most 2**20 (a thread's working
    state takes about 44 bytes an entry).
    """

    def __init__(self, dim: int, M: int = DEFAULT_M,
                 ef_construction: int = DEFAULT_EF_CONSTRUCTION, metric: str = "l2", *,
                 seed: int = 0, search_cache: int = 4096, _core=None) -> None:
        if _core is not None:
            self._core = _core
            return
        if metric not in _METRICS:
            raise ValueError(f"metric must be one of {sorted(_METRICS)}, not {metric!r}")
        self._core = _index._Index(int(dim), int(M), int(ef_construction), _METRICS[metric],
                                   int(seed) & (2**64 - 1), int(search_cache))

    # ---- parameters -------------------------------------------------------

    @property
    def dim(self) -> int:
        return self._core.dim

    @property
    def M(self) -> int:
        return self._core.M

    @property
    def ef_construction(self) -> int:
        return self._core.ef_construction

    @property
    def metric(self) -> str:
        return next(k for k, v in _METRICS.items() if v == self._core.metric)

    def __len__(self) -> int:
        return len(self._core)

    def __repr__(self) -> str:
        return (f"Index(dim={self.dim}, M={self.M}, ef_construction={self.ef_construction}, "
                f"metric={self.metric!r}) with {len(self)} vectors")

    # ---- building and searching --------------------------------------------

    def add(self, vectors, threads: int | None = None) -> np.ndarray:
        """Inserts the rows of vectors on `threads` threads (default, and at
        most: every CPU the process may use); returns their ids.  Any numeric
        array is converted to float32."""
        rows = _as_rows(vectors, self.dim, "vectors", self.metric in _UNIT_METRICS)
        first = self._core.add(rows, _threads(threads))
        return np.arange(first, first + len(rows), dtype=np.int64)

    def search(self, queries, k: int = 10, ef: int | None = None,
               threads: int | None = None, *,
               epsilon: float | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(ids int64, distances float32), each (len(queries), k), nearest
        first, on `threads` threads (default, and at most: every CPU the
        process may use).  The bottom level is searched by one of two rules,
        chosen by the knob given:

        - epsilon (the default, default_epsilon(len(index)) when neither
          knob is given: DEFAULT_EPSILON up to 100,000 vectors, 0.17 at
          1,000,000): a bound.  The k nearest found so far are kept (10 for
          k < 10), and a node is followed while its distance is within
          (1 + epsilon) times the k-th one (the 10th for k < 10; for
          squared L2: (1 + epsilon)**2 times), in a pool of
          pool_cap(epsilon, k, len(index)) nearest candidates (254 at the
          default, for k = 10, up to 100,000 vectors; twice that at
          1,000,000 for the same epsilon).  The search stops where the
          query's neighbourhood ends, so it spends little on easy queries
          and more on hard ones, and the pool stops it on sets where the
          bound holds many nodes.  This is the one knob to turn: 0 to 0.2
          is the useful range, lower is faster, higher finds more.  A set
          of few intrinsic dimensions reaches recall 0.95 from 0.02,
          uniform data of dimension 32 at 0.125; the default reaches 0.96
          there and 0.99 or more on the benchmark's other sets.  At equal recall (0.90 to 0.99) it gives
          the queries/s of the better of the pure bound and the breadth
          search, within a few per cent.
        - ef: a search of breadth max(ef, k), the same work for every query;
          ef=DEFAULT_EF is the default of earlier versions.  Use it where a
          query's cost must not depend on the query (a fixed budget of
          distances), or to reproduce results of earlier versions.

        With both, ef is the pool of the bound (at least k): ef at
        len(index) or more is the pure bound, where no candidate within it
        falls off.
        """
        rows = _as_rows(queries, self.dim, "queries", self.metric in _UNIT_METRICS)
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
            raise ValueError(f"k must be a positive integer, not {k!r}")
        n = len(self)
        if n == 0:
            raise ValueError("the index is empty: add vectors before searching")
        if k > n:
            raise ValueError(f"k = {k} is larger than the index ({n} vectors)")
        if ef is not None and epsilon is None:
            # The search widens ef to k itself; widened here, an ef below k
            # of any size means k when it meets the C int that it is passed as.
            return self._core.search(rows, int(k), max(int(ef), int(k)), _threads(threads))
        epsilon = default_epsilon(n) if epsilon is None else float(epsilon)
        if not epsilon >= 0 or epsilon == float("inf"):
            raise ValueError(f"epsilon must be a finite number >= 0, not {epsilon!r}")
        cap = pool_cap(epsilon, int(k), n) if ef is None else max(int(ef), int(k))
        # No pool holds more than every node: a cap past that is the pure bound.
        return self._core.search(rows, int(k), min(cap, n), _threads(threads), epsilon)

    # ---- files ------------------------------------------------------------

    def save(self, path) -> None:
        """Writes the index to path (a versioned file with a checksum).

        The file is written under a name of its own beside path and then
        renamed over it, so a reader of path, or another save to it, meets
        either the old file or the new one, each whole.  A file it replaces
        keeps its permissions; a new one gets those of a file made there
        the usual way."""
        data = self._core.dump()
        path = Path(path)
        fd, tmp = _new_file_beside(path)
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
                out.flush()
                _keep_mode(out.fileno(), path)
                os.fsync(out.fileno())
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
        _sync_folder(path.parent)

    @classmethod
    def load(cls, path) -> "Index":
        """The index saved at path; ValueError if the file is not one
        (not a regular file, truncated, longer than its header says,
        corrupt, another format or version, a graph that later operations
        could not use).  The header is read and checked first, then only
        the bytes it declares."""
        return cls(0, _core=_index.load(_read_index_file(path)))

    # ---- inspection ---------------------------------------------------------

    def stats(self) -> dict:
        """Counts, sizes and the distance-cache counters of the records."""
        return self._core.stats()

    def levels(self) -> np.ndarray:
        """Each node's level (int8)."""
        return np.frombuffer(self._core.levels(), dtype=np.int8)

    def neighbours(self, level: int = 0) -> list[np.ndarray]:
        """Each node's neighbour ids on `level` (empty for nodes below it)."""
        width = 1 + (2 * self.M if level == 0 else self.M)
        rows = np.frombuffer(self._core.links(level), dtype=np.int32).reshape(-1, width)
        return [row[1:1 + row[0]] for row in rows]


def exact_neighbours(data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Ids of the k nearest rows of data (squared L2) for each query, nearest first."""
    data = np.ascontiguousarray(data, dtype=np.float64)
    queries = np.ascontiguousarray(queries, dtype=np.float64)
    norms = np.einsum("ij,ij->i", data, data)
    block = max(1, _BLOCK_ELEMENTS // len(data))
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), block):
        q = queries[start:start + block]
        d2 = q @ data.T
        d2 *= -2.0
        d2 += norms
        near = np.argpartition(d2, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d2, near, axis=1), axis=1, kind="stable")
        out[start:start + len(q)] = np.take_along_axis(near, order, axis=1)
    return out


_FILE_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
               (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
               (stat.S_ISSOCK, "a socket"))


def _read_index_file(path) -> bytearray:
    """The bytes of the index file at path, read no further than its header
    says, once it is known to be a regular file of that size: opened
    without waiting (a FIFO would block a plain open until a writer came),
    and never read past what it declares (/dev/zero has no end)."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    fd = os.open(path, flags)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            kind = next((name for test, name in _FILE_KINDS if test(info.st_mode)), "a special file")
            raise ValueError(f"not a readable index file: {os.fspath(path)!r} is {kind}, "
                             "not a regular file")
        f = open(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise
    with f:
        head = bytearray(_index.HEAD_BYTES)
        size = _index.file_size(head[:_fill(f, memoryview(head))])
        if info.st_size < size:
            raise ValueError("not a readable index file: truncated (shorter than its header says)")
        if info.st_size > size:
            raise ValueError("not a readable index file: longer than its header says")
        data = bytearray(size)
        data[:len(head)] = head
        # The size may have changed since fstat.
        if _fill(f, memoryview(data)[len(head):]) < size - len(head):
            raise ValueError("not a readable index file: truncated (shorter than its header says)")
        if f.read(1):
            raise ValueError("not a readable index file: longer than its header says")
    return data


def _fill(f, view: memoryview) -> int:
    """Reads f into view until it is full or f ends; the bytes read."""
    at = 0
    while at < len(view):
        got = f.readinto(view[at:])
        if not got:
            break
        at += got
    return at


def _keep_mode(fd: int, path: Path) -> None:
    """The permissions of the file at path, if there is one, given to the
    file open at fd that is to replace it."""
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return
    os.chmod(fd, mode)


def _sync_folder(folder: Path) -> None:
    """The folder's entries written to disk, so that the rename of a save
    outlives a crash.  Where a folder cannot be opened or synced (Windows,
    some file systems) there is nothing more to do."""
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def _new_file_beside(path: Path) -> tuple[int, Path]:
    """(descriptor, name) of a new file in path's folder that no other call
    has: created exclusively, with the permissions of a file made there the
    usual way (unlike tempfile.mkstemp's owner-only ones)."""
    for _ in range(100):
        tmp = path.with_name(f".{path.name}.{secrets.token_hex(8)}.tmp")
        try:
            return os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                           0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {path}")

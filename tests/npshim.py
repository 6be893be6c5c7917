"""Fault injection for quorvel.scratch, and what a record must satisfy after one.

The module reaches NumPy only through its module-level name ``np``, looked up
afresh at every allocation, so rebinding that name puts every allocation of
construction, of the growth methods and of ``grown`` in a test's hands.
``NumpyShim`` is that stand-in: it forwards everything to NumPy, counts the
allocations (``empty`` and ``zeros``), makes the k-th of them fail with
``MemoryError`` or hands back an array the typed view has to refuse, and keeps
a weak reference to every array it returned so that a test can tell whether
any of them outlived the record and the exception.

``check_invariants`` is the list of facts every record holds whenever no
growth method is running, however the last growth ended.
"""

from __future__ import annotations

import gc
import weakref
from typing import NamedTuple

import numpy

import quorvel.scratch as _scratch

MAXLVL = 64

# What the shim can do to the failing allocation.  "memory" raises; the others
# return an array the record must refuse: not a one-dimensional, C-contiguous
# array of the requested element type, one element longer or shorter than
# asked for, or one sharing memory with the array the allocation before it
# returned (which by then backs a field of the record, or another new array
# of the same group).
KINDS = ("memory", "dtype", "ndim", "strides", "long", "short", "overlap")
REFUSED_KINDS = KINDS[1:]

# Bytes of spare room behind the array the "overlap" kind aliases, so that an
# array of any length the tests ask for fits in it.
OVERLAP_ROOM = 1 << 14

F64, I32, U8 = numpy.dtype(numpy.float64), numpy.dtype(numpy.int32), numpy.dtype(numpy.uint8)

# The element type handed back by the "dtype" kind, for each one asked for:
# same size where possible, so that only the element type gives it away.
WRONG_DTYPE = {F64: numpy.dtype(numpy.int64), I32: numpy.dtype(numpy.float32),
               U8: numpy.dtype(numpy.int8)}


def refusal_message(kind: str, requested, field: str = "", length: int = 0,
                    previous: str = "") -> str:
    """The ValueError text of the record refusing the shim's array for
    `field` (asked for `length` elements; `previous` is the field the
    allocation before it went to)."""
    requested = numpy.dtype(requested)
    if kind in ("long", "short"):
        given = length + 1 if kind == "long" else length - 1
        return f"array for {field} has length {given}, expected {length}"
    if kind == "overlap":
        return f"array for {field} overlaps the memory of {previous}"
    if kind == "dtype":
        return (f"Buffer dtype mismatch, expected '{requested.name}' "
                f"but got '{WRONG_DTYPE[requested].name}'")
    if kind == "ndim":
        return "Buffer has wrong number of dimensions (expected 1, got 2)"
    if kind == "strides":
        return "Buffer not C contiguous."
    raise ValueError(f"{kind!r} is not a refused-array kind")


class Call(NamedTuple):
    routine: str          # "empty" or "zeros"
    shape: object         # as passed
    dtype: numpy.dtype


class NumpyShim:
    """A stand-in for ``np`` in quorvel.scratch's namespace.

    ``with NumpyShim(fail_at=k, kind=...) as shim:`` installs it and restores
    the previous binding on exit, whatever happens inside.  Allocation k
    (counting from 1) fails; every other one is passed to NumPy.
    ``fail_above`` fails every allocation of more elements than that instead
    (the way a machine runs out of memory for one huge request), so that huge
    lengths can be checked without asking for the memory.
    """

    def __init__(self, fail_at: int | None = None, kind: str = "memory", *,
                 fail_above: int | None = None):
        if kind not in KINDS:
            raise ValueError(f"unknown failure kind {kind!r}")
        self.fail_at = fail_at
        self.kind = kind
        self.fail_above = fail_above
        self.calls: list[Call] = []
        self.failed: list[int] = []          # allocation numbers that failed
        self.raised: list[BaseException] = []
        self._made: list[weakref.ref] = []
        self._saved = None
        self._aliased = None   # what the "overlap" kind hands out again

    # -- forwarding ---------------------------------------------------------

    def __getattr__(self, name):
        return getattr(numpy, name)

    def empty(self, shape, *args, **kwargs):
        return self._allocate("empty", shape, *args, **kwargs)

    def zeros(self, shape, *args, **kwargs):
        return self._allocate("zeros", shape, *args, **kwargs)

    @property
    def allocations(self) -> int:
        return len(self.calls)

    def _failing(self, number: int, shape) -> bool:
        if number == self.fail_at:
            return True
        if self.fail_above is None:
            return False
        size = shape if isinstance(shape, int) else int(numpy.prod(shape))
        return size > self.fail_above

    def _allocate(self, routine, shape, *args, **kwargs):
        make = getattr(numpy, routine)
        dtype = numpy.dtype(kwargs.get("dtype", args[0] if args else None))
        self.calls.append(Call(routine, shape, dtype))
        number = len(self.calls)
        if self.kind == "overlap" and number == self.fail_at - 1:
            room = -(-OVERLAP_ROOM // dtype.itemsize)
            base = self._track(make(shape + room, dtype=dtype))
            self._aliased = base.view(numpy.uint8)
            return self._track(base[:shape])
        if not self._failing(number, shape):
            return self._track(make(shape, *args, **kwargs))
        self.failed.append(number)
        if self.kind == "memory" or self.fail_at != number:
            error = MemoryError(f"injected: allocation {number}, {routine}({shape!r}, dtype={dtype})")
            self.raised.append(error)
            raise error
        if self.kind == "dtype":
            return self._track(make(shape, dtype=WRONG_DTYPE[dtype]))
        if self.kind == "ndim":
            return self._track(make((shape, 1), dtype=dtype))
        if self.kind in ("long", "short"):
            return self._track(make(shape + (1 if self.kind == "long" else -1), dtype=dtype))
        if self.kind == "overlap":
            aliased, self._aliased = self._aliased, None
            return self._track(aliased[:shape * dtype.itemsize].view(dtype))
        base = self._track(make(2 * shape, dtype=dtype))
        return self._track(base[::2])

    def _track(self, array):
        self._made.append(weakref.ref(array))
        return array

    # -- what is left ---------------------------------------------------------

    @property
    def made(self) -> int:
        """How many arrays the shim returned (views and their bases)."""
        return len(self._made)

    def alive(self) -> list:
        """The arrays the shim made that something still holds, cycles collected."""
        if any(r() is not None for r in self._made):
            # Only a cycle can be holding them now (a traceback through a frame
            # that refers back to it, say); a collection is costly, so run it
            # only when there is something to find.
            gc.collect()
        return [a for a in (r() for r in self._made) if a is not None]

    # -- installing -----------------------------------------------------------

    def __enter__(self):
        namespace = vars(_scratch)
        self._saved = (namespace["np"],) if "np" in namespace else ()
        namespace["np"] = self
        return self

    def __exit__(self, *exc_info):
        namespace = vars(_scratch)
        if self._saved:
            namespace["np"] = self._saved[0]
        else:
            namespace.pop("np", None)
        self._saved = None
        # The injected exceptions hold tracebacks, and through them frames of
        # the test: a leak check after the block must not see them.
        self.raised.clear()
        return False


# -- the record's facts ------------------------------------------------------------

FIELD_DTYPES = {
    "cache_dist": F64, "cache_gen": I32, "visit_gen": I32, "cand_d": F64, "cand_i": I32,
    "pool_d": F64, "pool_i": I32, "sel_d": F64, "sel_i": I32, "best_in": F64,
    "disc_i": I32, "disc_d": F64, "mark_gen": I32, "mark_slot": I32, "dominated": U8,
    "lvl_i": I32, "lvl_d": F64, "lvl_cnt": I32,
    "harvest_i": I32, "harvest_j": I32, "harvest_d": F64,
}
FIELDS = tuple(FIELD_DTYPES)

# Each group is grown as one by its method and tested on one length.
GROUPS = {
    "cand": ("cand_d", "cand_i"),
    "cache": ("cache_dist", "cache_gen"),
    "visit": ("visit_gen", "mark_gen", "mark_slot", "best_in"),
    "search": ("pool_d", "pool_i", "sel_d", "sel_i", "disc_i", "disc_d"),
    "lvl": ("lvl_cnt", "lvl_i", "lvl_d"),
    "harvest": ("harvest_i", "harvest_j", "harvest_d"),
    "dominated": ("dominated",),
}
GROUP_OF = {f: g for g, fields in GROUPS.items() for f in fields}

# Scalars the index code owns; the module writes none of them after
# construction.  lvl_stride is ensure_lvl's own.
INDEX_SCALARS = ("cur_cache_gen", "cache_hits", "cache_misses", "cur_visit_gen", "pool_n",
                 "cur_mark_gen", "recording", "harvest_n")
SCALARS = INDEX_SCALARS + ("lvl_stride",)


def next_cap(cap: int, need: int) -> int:
    """ensure_n's doubling rule; a group of length 0 doubles from 1."""
    c = cap if cap > 0 else (1 if need > 0 else cap)
    while c < need:
        if c > 0x3FFFFFFF:
            return 0x7FFFFFFF
        c *= 2
    return c


def markers(dtype, seed: int, n: int) -> list:
    """Nonzero values of the element type, different for every seed and slot,
    so that a lost carry-over cannot pass for a zero tail."""
    dtype = numpy.dtype(dtype)
    if dtype == U8:
        return [1 + (seed + 7 * i) % 255 for i in range(n)]
    if dtype == I32:
        return [1 + (seed * 7919 + i) % (2**31 - 2) for i in range(n)]
    return [seed + i / 8 + 0.5 for i in range(n)]


def contents(probe, rec, name) -> list:
    """The field's elements, read through the view's own pointer and length."""
    return probe.memory(rec, name).tolist()


def check_invariants(probe, rec, scalars: dict | None = None) -> dict:
    """Assert every fact a record holds between growth calls; return the lengths.

    ``scalars``, when given, are the values the scalars must still have (any
    subset of them): the module must not have written them.
    """
    infos = {name: probe.view(rec, name) for name in FIELDS}
    spans = []
    for name, info in infos.items():
        dtype = FIELD_DTYPES[name]
        assert info["memview"] != 0, f"{name}: the view refers to no array"
        assert info["uses"] >= 1, f"{name}: the owner counts {info['uses']} uses"
        assert info["len"] >= 0 and info["stride"] == dtype.itemsize and info["suboffset"] == -1, \
            f"{name}: {info}"
        array = info["array"]
        assert isinstance(array, numpy.ndarray), f"{name}: owner holds {type(array)}"
        # The view must describe the array it keeps alive, not some other memory.
        assert array.dtype == dtype and array.ndim == 1 and array.flags.c_contiguous, \
            f"{name}: {array.dtype} {array.shape} {array.strides}"
        assert len(array) == info["len"], f"{name}: view {info['len']}, array {len(array)}"
        if info["len"]:
            assert info["data"] == array.__array_interface__["data"][0], f"{name}: data pointer"
            spans.append((info["data"], info["data"] + info["len"] * dtype.itemsize, name))
    arrays = [info["array"] for info in infos.values()]
    assert len({id(a) for a in arrays}) == len(arrays), "two fields share an array"
    owners = [info["memview"] for info in infos.values()]
    assert len(set(owners)) == len(owners), "two fields share an owner"
    spans.sort()
    for (_, end, a), (start, _, b) in zip(spans, spans[1:]):
        assert end <= start, f"{a} and {b} overlap in memory"

    lengths = {name: info["len"] for name, info in infos.items()}
    for group, fields in GROUPS.items():
        if group == "lvl":
            continue   # lvl_cnt has a length of its own; checked below
        found = {lengths[f] for f in fields}
        assert len(found) == 1, f"group {group} has mixed lengths: " + \
            ", ".join(f"{f}={lengths[f]}" for f in fields)

    stride = probe.get_scalar(rec, "lvl_stride")
    assert stride >= 0, f"lvl_stride {stride}"
    if stride == 0:
        assert lengths["lvl_cnt"] == lengths["lvl_i"] == 0, "level buffers without a stride"
    else:
        assert lengths["lvl_cnt"] == MAXLVL, f"lvl_cnt {lengths['lvl_cnt']}"
        assert lengths["lvl_i"] == MAXLVL * stride, \
            f"lvl_stride {stride} claims {MAXLVL * stride} entries, lvl_i has {lengths['lvl_i']}"

    harvest_n = probe.get_scalar(rec, "harvest_n")
    assert 0 <= harvest_n <= lengths["harvest_i"], \
        f"harvest_n {harvest_n} with buffers of {lengths['harvest_i']}"

    if scalars:
        now = {name: probe.get_scalar(rec, name) for name in scalars}
        assert now == dict(scalars), f"scalars changed: {now} != {dict(scalars)}"
    return lengths

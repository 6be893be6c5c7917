"""What the tests know of a record: its fields, a stand-in for `np`, and the
facts a record holds between growth calls.

``TABLE`` is the one list of the record's fields in the tests; everything
else here and in the test files is read from it.

The module reaches NumPy only through its module-level name ``np``, looked up
afresh at every allocation, so rebinding that name puts every allocation of
construction, of the growth methods and of ``grown`` in a test's hands.
``NumpyStandIn`` is that stand-in: it forwards everything to NumPy, records
each attribute read and each allocation (``empty`` and ``zeros``), can make
its own arrays in NumPy's place, makes the k-th allocation fail with
``MemoryError`` or hands back an array the typed view has to refuse, and
keeps a weak reference to every array it returned so that a test can tell
whether any of them outlived the record and the exception.

``check_invariants`` is the list of facts every record holds whenever no
growth method is running, however the last growth ended.
"""

from __future__ import annotations

import functools
import gc
import weakref
from typing import NamedTuple

import numpy

import quorvel.scratch as _scratch

MAXLVL = 64
INT32_MAX = 2**31 - 1


# -- the fields ----------------------------------------------------------------------

class Field(NamedTuple):
    name: str
    kind: str                 # element type of an array; "i32", "i64" or "ssize" for a scalar
    group: str | None = None  # the group its growth method replaces it with
    rank: int | None = None   # its place in the order the group's arrays are made
    fill: str | None = None   # "zeros": a new array reads 0; "empty": left as allocated
    made: int | None = None   # its allocation's place in construction, from 1
    sized: str | None = None  # the argument giving its length at construction (None: 0)


# The record's thirty fields in declaration order.
TABLE = (
    #     name             kind       group        rank fill     made sized
    Field("cache_dist",    "float64", "cache",     0, "empty",  1, "node_cap"),
    Field("cache_gen",     "int32",   "cache",     1, "zeros",  2, "node_cap"),
    Field("cur_cache_gen", "i32"),
    Field("cache_hits",    "i64"),
    Field("cache_misses",  "i64"),
    Field("visit_gen",     "int32",   "visit",     0, "zeros",  3, "node_cap"),
    Field("cur_visit_gen", "i32"),
    Field("cand_d",        "float64", "cand",      0, "empty", 10, "node_cap"),
    Field("cand_i",        "int32",   "cand",      1, "empty", 11, "node_cap"),
    Field("pool_d",        "float64", "search",    0, "empty", 12, "ef_cap"),
    Field("pool_i",        "int32",   "search",    1, "empty", 13, "ef_cap"),
    Field("pool_n",        "i32"),
    Field("sel_d",         "float64", "search",    2, "empty", 14, "ef_cap"),
    Field("sel_i",         "int32",   "search",    3, "empty", 15, "ef_cap"),
    Field("best_in",       "float64", "visit",     3, "zeros",  7, "node_cap"),
    Field("disc_i",        "int32",   "search",    4, "empty",  8, "ef_cap"),
    Field("disc_d",        "float64", "search",    5, "empty",  9, "ef_cap"),
    Field("mark_gen",      "int32",   "visit",     1, "zeros",  4, "node_cap"),
    Field("mark_slot",     "int32",   "visit",     2, "zeros",  5, "node_cap"),
    Field("cur_mark_gen",  "i32"),
    Field("dominated",     "uint8",   "dominated", 0, "zeros",  6, None),
    Field("recording",     "i32"),
    Field("lvl_i",         "int32",   "lvl",       1, "empty", 17, None),
    Field("lvl_d",         "float64", "lvl",       2, "empty", 18, None),
    Field("lvl_cnt",       "int32",   "lvl",       0, "empty", 16, None),
    Field("lvl_stride",    "i32"),
    Field("harvest_i",     "int32",   "harvest",   0, "empty", 19, None),
    Field("harvest_j",     "int32",   "harvest",   1, "empty", 20, None),
    Field("harvest_d",     "float64", "harvest",   2, "empty", 21, None),
    Field("harvest_n",     "ssize"),
)
ARRAY_ROWS = tuple(f for f in TABLE if f.group is not None)

F64, I32, U8 = numpy.dtype(numpy.float64), numpy.dtype(numpy.int32), numpy.dtype(numpy.uint8)

# The array fields in declaration order, with their element types.
FIELD_DTYPES = {f.name: numpy.dtype(f.kind) for f in ARRAY_ROWS}
FIELDS = tuple(FIELD_DTYPES)
# The scalars in declaration order.
SCALARS = tuple(f.name for f in TABLE if f.group is None)
# Scalars the index code owns; the module writes none of them after
# construction.  lvl_stride is ensure_lvl's own.
INDEX_SCALARS = tuple(name for name in SCALARS if name != "lvl_stride")

# Each group is grown as one by its method and tested on one length; its
# fields in the order the method makes their arrays.
GROUPS = {group: tuple(f.name for f in sorted(ARRAY_ROWS, key=lambda f: f.rank) if f.group == group)
          for group in dict.fromkeys(f.group for f in ARRAY_ROWS)}
# The node-indexed arrays: those ensure_n grows.
NODE_FIELDS = GROUPS["cand"] + GROUPS["cache"] + GROUPS["visit"]
# The arrays made with zeros, at construction and in growth alike.
ZERO_FILLED = frozenset(f.name for f in ARRAY_ROWS if f.fill == "zeros")
# Construction's allocations in their order.
CONSTRUCTION = tuple(sorted(ARRAY_ROWS, key=lambda f: f.made))


def construction_lengths(node_cap: int, ef_cap: int) -> dict:
    """Each field's length in a record made by _Scratch(node_cap, ef_cap)."""
    sizes = {"node_cap": node_cap, "ef_cap": ef_cap, None: 0}
    return {f.name: sizes[f.sized] for f in ARRAY_ROWS}


def check_next_cap(cap: int, need: int, got: int) -> None:
    """The length ensure_n gives a group of length `cap` asked for `need`:
    at least `need`, `cap` (1 for an empty group) times a power of two, the
    smallest such; INT32_MAX when no such length fits in an int32."""
    assert cap < need, "not a growing request"
    base = cap if cap > 0 else 1
    assert need <= got <= INT32_MAX, f"{cap} -> {got} for {need}"
    factor, rest = divmod(got, base)
    if rest == 0 and factor & (factor - 1) == 0:
        assert got == base or got // 2 < need, f"{cap} -> {got} for {need}: a smaller one does"
    else:
        largest = base << ((INT32_MAX // base).bit_length() - 1)
        assert got == INT32_MAX and largest < need, \
            f"{cap} -> {got} for {need}: neither {cap} times a power of two nor the clamp"


# -- the stand-in for np -------------------------------------------------------------

# What the stand-in can do to the failing allocation.  "memory" raises; the
# others return an array the record must refuse: not a one-dimensional,
# C-contiguous array of the requested element type (one of the same size,
# or int64 whatever was asked), one element longer or shorter than asked
# for, or one sharing memory with the array the allocation before it
# returned (which by then backs a field of the record, or another new array
# of the same group).
KINDS = ("memory", "dtype", "int64", "ndim", "strides", "long", "short", "overlap")

# Bytes of spare room behind the array the "overlap" kind aliases, so that an
# array of any length the tests ask for fits in it.
OVERLAP_ROOM = 1 << 14

# The element type handed back by the "dtype" kind, for each one asked for:
# same size where possible, so that only the element type gives it away.
WRONG_DTYPE = {F64: numpy.dtype(numpy.int64), I32: numpy.dtype(numpy.float32),
               U8: numpy.dtype(numpy.int8)}


def refusal_message(kind: str, requested, field: str = "", length: int = 0,
                    previous: str = "") -> str:
    """The ValueError text of the record refusing the stand-in's array for
    `field` (asked for `length` elements; `previous` is the field the
    allocation before it went to)."""
    requested = numpy.dtype(requested)
    if kind in ("long", "short"):
        given = length + 1 if kind == "long" else length - 1
        return f"array for {field} has length {given}, expected {length}"
    if kind == "overlap":
        return f"array for {field} overlaps the memory of {previous}"
    if kind in ("dtype", "int64"):
        given = WRONG_DTYPE[requested] if kind == "dtype" else numpy.dtype(numpy.int64)
        return f"Buffer dtype mismatch, expected '{requested.name}' but got '{given.name}'"
    if kind == "ndim":
        return "Buffer has wrong number of dimensions (expected 1, got 2)"
    if kind == "strides":
        return "Buffer not C contiguous."
    raise ValueError(f"{kind!r} is not a refused-array kind")


class Call(NamedTuple):
    """One allocation asked of the stand-in."""
    routine: str          # "empty" or "zeros"
    args: tuple
    kwargs: dict

    @property
    def shape(self):
        """The shape as passed."""
        return self.args[0]

    @property
    def dtype(self) -> numpy.dtype:
        return numpy.dtype(self.kwargs.get("dtype", self.args[1] if len(self.args) > 1 else None))


class NumpyStandIn:
    """A stand-in for ``np`` in quorvel.scratch's namespace.

    Every attribute is NumPy's.  Each attribute read is recorded in
    ``events`` as ("get", name), each ``empty``/``zeros`` call as
    ("call", routine, args, kwargs) there and as a ``Call`` in ``calls``;
    ``hook(stand_in, event)`` runs after each event is recorded.
    ``allocate(routine, *args, **kwargs)``, when given, makes the arrays in
    NumPy's place.  Allocation ``fail_at`` (counting from 1) fails as
    ``kind`` says; ``fail_above`` fails every allocation of more elements
    than that instead (the way a machine runs out of memory for one huge
    request, so that huge lengths can be checked without asking for the
    memory; -1 fails them all).

    ``with NumpyStandIn(...) as shim:`` installs it and restores the
    previous binding on exit, whatever happens inside; the ``np_shim``
    fixture installs one for the rest of a test instead.
    """

    def __init__(self, allocate=None, *, fail_at: int | None = None, kind: str = "memory",
                 fail_above: int | None = None, hook=None):
        if kind not in KINDS:
            raise ValueError(f"unknown failure kind {kind!r}")
        self.allocate = allocate
        self.fail_at = fail_at
        self.kind = kind
        self.fail_above = fail_above
        self.hook = hook
        self.events: list[tuple] = []
        self.calls: list[Call] = []
        self.returned: list = []             # a weak reference to each array handed out
        self.failed: list[int] = []          # allocation numbers that failed
        self.raised: list[BaseException] = []
        self._made: list[weakref.ref] = []   # every array made, views and their bases
        self._saved = None
        self._aliased = None   # what the "overlap" kind hands out again

    # -- forwarding ---------------------------------------------------------

    def __getattr__(self, name):
        value = getattr(numpy, name)
        self._record(("get", name))
        if name in ("empty", "zeros"):
            return functools.partial(self._allocate, name)
        return value

    def _record(self, event):
        self.events.append(event)
        if self.hook is not None:
            self.hook(self, event)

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

    def _allocate(self, routine, *args, **kwargs):
        call = Call(routine, args, kwargs)
        self.calls.append(call)
        self._record(("call", routine, args, kwargs))
        number = len(self.calls)
        array = self._make(number, call)
        self.returned.append(self._track(array))
        return array

    def _make(self, number, call):
        make = getattr(numpy, call.routine)
        shape = call.shape
        if self.kind == "overlap" and self.fail_at is not None and number == self.fail_at - 1:
            dtype = call.dtype
            room = -(-OVERLAP_ROOM // dtype.itemsize)
            base = make(shape + room, dtype=dtype)
            self._track(base)
            self._aliased = base.view(numpy.uint8)
            return base[:shape]
        if not self._failing(number, shape):
            if self.allocate is not None:
                return self.allocate(call.routine, *call.args, **call.kwargs)
            return make(*call.args, **call.kwargs)
        self.failed.append(number)
        dtype = call.dtype
        if self.kind == "memory" or self.fail_at != number:
            error = MemoryError(f"injected: allocation {number}, "
                                f"{call.routine}({shape!r}, dtype={dtype})")
            self.raised.append(error)
            raise error
        if self.kind in ("dtype", "int64"):
            given = WRONG_DTYPE[dtype] if self.kind == "dtype" else numpy.int64
            return make(shape, dtype=given)
        if self.kind == "ndim":
            return make((shape, 1), dtype=dtype)
        if self.kind in ("long", "short"):
            return make(shape + (1 if self.kind == "long" else -1), dtype=dtype)
        if self.kind == "overlap":
            aliased, self._aliased = self._aliased, None
            return aliased[:shape * dtype.itemsize].view(dtype)
        base = make(2 * shape, dtype=dtype)
        self._track(base)
        return base[::2]

    def _track(self, array):
        try:
            ref = weakref.ref(array)
        except TypeError:   # an exporter of another kind that allocate made
            return None
        self._made.append(ref)
        return ref

    # -- what is left ---------------------------------------------------------

    @property
    def made(self) -> int:
        """How many arrays the stand-in made (views and their bases)."""
        return len(self._made)

    def alive(self, collect: bool = True) -> list:
        """The arrays the stand-in made that something still holds, cycles
        collected unless `collect` is false."""
        if collect and any(r() is not None for r in self._made):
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

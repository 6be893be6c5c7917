"""What `np`, a buffer exporter or a caller hands the module is untrusted.

Index code compiled elsewhere trusts every field a successful call leaves
behind and indexes it without bounds checks, so the record takes a new array
only when it is exactly what its invariants need (the fault suite covers the
lengths and overlaps at every allocation); here are the exporters whose
buffers the record keeps, and the element types `grown` copies.
"""

from __future__ import annotations

import array
import ctypes
import gc
import json
import mmap
import sys
import weakref

import numpy as np
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
from record_model import FIELD_DTYPES, MAXLVL, check_invariants


# ---- exporters --------------------------------------------------------------

class Released(bytearray):
    """A bytearray whose release hook reads the view it is handed back."""

    seen: list = []

    def __release_buffer__(self, view):
        # Reading the view touches its shape and strides: they must still
        # describe this buffer, not a dead stack frame.
        Released.seen.append((view.shape, view.strides, len(view.tolist())))


class Exporting:
    """An exporter written in Python, through __buffer__."""

    def __init__(self, n):
        self.data = bytearray(n)

    def __buffer__(self, flags):
        return memoryview(self.data)

    def __release_buffer__(self, view):
        view.release()


class KeepingItsView:
    """An exporter written in Python with __buffer__ alone, handing out the
    memoryview it keeps: the buffer is that view's, released through the
    interpreter's wrapper around it."""

    def __init__(self, n):
        self.view = memoryview(bytearray(n))

    def __buffer__(self, flags):
        return self.view


def still_exported(obj) -> bool:
    """Whether something still holds a buffer of `obj` (each refuses to
    resize or close while exported)."""
    try:
        if isinstance(obj, mmap.mmap):
            obj.close()
        elif isinstance(obj, memoryview):
            obj.release()
        elif isinstance(obj, KeepingItsView):
            obj.view.release()
        elif isinstance(obj, Exporting):
            obj.data.append(0)
        else:
            obj.append(0)
    except BufferError:
        return True
    return False


def new_mmap(n):
    return mmap.mmap(-1, n)


EXPORTERS = {
    "bytearray": bytearray,
    "bytearray with __release_buffer__": Released,
    "mmap": new_mmap,
    "array.array": lambda n: array.array("B", bytes(n)),
    "memoryview": lambda n: memoryview(bytearray(n)),
    "__buffer__": Exporting,
    "__buffer__ keeping its view": KeepingItsView,
    "ctypes": lambda n: (ctypes.c_uint8 * n)(),
}


@pytest.mark.parametrize("make", EXPORTERS.values(), ids=EXPORTERS.keys())
def test_exporters_are_kept_and_released_intact(probe, np_shim, make):
    made = []

    def allocate(routine, shape, dtype=None):
        made.append(make(shape))
        return made[-1]

    rec = _Scratch(4, 2)
    np_shim(allocate)
    probe.ensure_dominated(rec, 50)
    np_shim.restore()
    (exporter,) = made
    info = probe.view(rec, "dominated")
    assert info["len"] == 50 and info["array"] is not None
    # Index code writes through the view into the exporter's own memory.
    np.frombuffer(probe.memory(rec, "dominated"), dtype=np.uint8)[:] = 7
    assert bytes(memoryview(exporter).cast("B"))[:50] == b"\x07" * 50
    if not isinstance(exporter, ctypes.Array):
        assert still_exported(exporter)
    Released.seen = []
    del rec, info
    gc.collect()
    if make is Released:
        assert Released.seen == [((50,), (1,), 50)]
    if not isinstance(exporter, ctypes.Array):
        assert not still_exported(exporter)


def test_refused_exporter_is_released(probe, np_shim):
    """A buffer the record refuses (one element too many) is given back."""
    made = []

    def allocate(routine, shape, dtype=None):
        made.append(Released(shape + 1))
        return made[-1]

    rec = _Scratch(4, 2)
    Released.seen = []
    np_shim(allocate)
    with pytest.raises(ValueError, match="array for dominated has length 51, expected 50"):
        probe.ensure_dominated(rec, 50)
    np_shim.restore()
    assert Released.seen == [((51,), (1,), 51)]
    assert not still_exported(made[0])
    check_invariants(probe, rec)


# ---- misaligned buffers ----------------------------------------------------------

def address_of(store: bytearray) -> int:
    return np.frombuffer(store, dtype=np.uint8).__array_interface__["data"][0]


# Consumers read an element of a float64 or int32 field as a double or an
# int32_t, which must lie at a multiple of its size; ensure_ef makes one
# array of each type in turn (pool_d, then pool_i).  NumPy describes a
# misaligned array of its own with a byte-order prefix ("=d"), a memoryview
# with the plain code ("d").
MISALIGNED = [(np.dtype(element), offset) for element in (np.float64, np.int32)
              for offset in range(1, 8)]
OVER_BYTES = {
    "ndarray": lambda store, start, n, element: np.frombuffer(store, dtype=element, count=n,
                                                              offset=start),
    "memoryview": lambda store, start, n, element: memoryview(store)[
        start:start + n * element.itemsize].cast(element.char),
}


@pytest.mark.parametrize("over", OVER_BYTES.values(), ids=OVER_BYTES.keys())
@pytest.mark.parametrize("element, offset", MISALIGNED, ids=[f"{e.name}+{k}" for e, k in MISALIGNED])
def test_misaligned_buffers_are_refused(probe, np_shim, element, offset, over):
    stores = []

    def allocate(routine, shape, dtype=None):
        if np.dtype(dtype) != element:
            return getattr(np, routine)(shape, dtype=dtype)
        stores.append(bytearray(shape * element.itemsize + 16))
        return over(stores[-1], -address_of(stores[-1]) % 8 + offset, shape, element)

    rec = _Scratch(4, 2)
    before = [probe.view(rec, name)["array"] for name in ("pool_d", "pool_i")]
    np_shim(allocate)
    past = offset % element.itemsize
    if past:
        message = (f"Buffer not aligned for '{element.name}': its data address is {past} past "
                   f"a multiple of {element.itemsize}.")
        with pytest.raises(ValueError) as refused:
            probe.ensure_ef(rec, 5)
        assert str(refused.value) == message
        after = [probe.view(rec, name)["array"] for name in ("pool_d", "pool_i")]
        assert all(a is b for a, b in zip(after, before)), "a field was replaced"
        del refused
        assert not still_exported(stores[0]), "the refused array was kept"
        check_invariants(probe, rec)
    else:
        probe.ensure_ef(rec, 5)
        taken = probe.view(rec, "pool_i")
        assert taken["len"] == 5 and taken["data"] % element.itemsize == 0


# ---- empty buffers at any address ------------------------------------------------

class SliceAt:
    """An exporter through __buffer__ of `n` elements of `store` from
    `start`; with none, what the interpreter's static empty buffer is on some
    builds (an empty array.array's address is 3 past a multiple of 4 there)."""

    def __init__(self, store, start, n, element):
        self.view = memoryview(store)[start:start + n * element.itemsize].cast(element.char)

    def __buffer__(self, flags):
        return self.view


EMPTY_OVER_BYTES = {**OVER_BYTES, "__buffer__": SliceAt}
EMPTY_MISALIGNED = [(e, k) for e, k in MISALIGNED if k % e.itemsize]


@pytest.mark.parametrize("over", EMPTY_OVER_BYTES.values(), ids=EMPTY_OVER_BYTES.keys())
@pytest.mark.parametrize("element, offset", EMPTY_MISALIGNED,
                         ids=[f"{e.name}+{k}" for e, k in EMPTY_MISALIGNED])
def test_empty_buffers_need_no_alignment(probe, np_shim, element, offset, over):
    """A buffer of no elements is never read, so its address is taken as it
    is, and it shares no address with anything: not when it lies inside a
    field's memory, nor when a later field's memory covers it.  One element
    at such an address is refused."""
    store = bytearray(4096)
    region = [-address_of(store) % 8 + 512 * k for k in range(8)]   # aligned
    lvl_empty = [f for f in ("lvl_cnt", "lvl_i", "lvl_d") if FIELD_DTYPES[f] == element]
    harvest_empty = [f for f in ("harvest_i", "harvest_j", "harvest_d") if FIELD_DTYPES[f] == element]
    made = {"empty": 0, "full": 0}
    phase = ["construction"]

    def allocate(routine, shape, dtype=None):
        if np.dtype(dtype) != element:
            return getattr(np, routine)(shape, dtype=dtype)
        if phase[0] == "harvest":
            return over(store, region[7] + offset, shape, element)
        if shape == 0:
            # the level buffers' inside the first field, the harvest buffers'
            # where ensure_lvl will place the level buffers
            made["empty"] += 1
            start = region[0 if made["empty"] <= len(lvl_empty) else 2] + offset
            return over(store, start, 0, element)
        if phase[0] == "lvl":
            start = region[6 if shape == MAXLVL else 2]
        else:
            start = region[0] + 64 * made["full"]
            made["full"] += 1
        return np.frombuffer(store, dtype=element, count=shape, offset=start)

    def assert_empty_at(names, start):
        for name in names:
            info = probe.view(rec, name)
            assert (info["len"], info["data"]) == (0, address_of(store) + start), name

    np_shim(allocate)
    rec = _Scratch(4, 2)
    assert_empty_at(lvl_empty, region[0] + offset)
    assert_empty_at(harvest_empty, region[2] + offset)
    phase[0] = "lvl"
    probe.ensure_lvl(rec, 2)
    assert probe.view(rec, lvl_empty[-1])["data"] == address_of(store) + region[2]
    assert_empty_at(harvest_empty, region[2] + offset)
    phase[0] = "harvest"
    with pytest.raises(ValueError) as refused:
        probe.ensure_harvest(rec, 1)
    assert str(refused.value) == (f"Buffer not aligned for '{element.name}': its data address is "
                                  f"{offset % element.itemsize} past a multiple of {element.itemsize}.")
    assert_empty_at(harvest_empty[:1], region[2] + offset)
    np_shim.restore()
    probe.ensure_harvest(rec, 1)
    check_invariants(probe, rec)


# ---- grown and element types that hold references -----------------------------

# (element type, an element holding obj, obj read back from an element)
OBJECT_DTYPES = {
    "object": (np.dtype(object), lambda obj, i: obj, lambda e: e),
    "record with an object": (np.dtype([("a", object), ("b", np.int32)]),
                              lambda obj, i: (obj, i), lambda e: e[0]),
    "nested object": (np.dtype([("x", [("o", object)]), ("f", np.float64)]),
                      lambda obj, i: ((obj,), float(i)), lambda e: e[0][0]),
}


@pytest.mark.parametrize("dtype, element, held", OBJECT_DTYPES.values(), ids=OBJECT_DTYPES.keys())
def test_grown_counts_every_reference_it_copies(probe, dtype, element, held):
    objects = [[i] * 100 for i in range(4)]
    old = np.empty(4, dtype=dtype)
    for i, obj in enumerate(objects):
        old[i] = element(obj, i)
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(3):
        new = probe.grown(old, 4, 8, dtype)
        assert all(held(e) is o for e, o in zip(new[:4].tolist(), objects))
        del new
    assert [sys.getrefcount(o) for o in objects] == counts
    del old
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == [c - 1 for c in counts]


@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.uint8, np.complex128, np.bool_,
                                   np.dtype([("a", np.int32), ("b", np.float64)])])
def test_grown_copies_plain_elements(probe, dtype):
    old = np.arange(6).astype(dtype)
    new = probe.grown(old, 5, 9, dtype)
    assert new.dtype == np.dtype(dtype) and len(new) == 9
    assert new[:5].tobytes() == old[:5].tobytes()


def test_grown_into_an_array_that_overlaps_the_old_one(probe, np_shim):
    """np.empty may hand back memory the old array uses; the prefix still
    arrives whole."""
    base = np.arange(16, dtype=np.float64)
    old = base[2:10]
    np_shim(lambda routine, shape, dtype=None: base[:shape])
    new = probe.grown(old, 8, 12, np.float64)
    np_shim.restore()
    assert new.tolist()[:8] == list(range(2, 10))


# ---- the interpreter's own allocator failing --------------------------------

def test_every_single_failed_allocation_of_construction_is_a_memory_error(fresh_python):
    # Each allocation the interpreter makes while a record is built fails
    # once, in turn: the construction either completes or raises that
    # MemoryError, and never carries on with the exception still set (which
    # the interpreter would report as a SystemError, or not at all).
    pytest.importorskip("_testcapi")
    out = fresh_python("""
        import json, _testcapi
        from quorvel.scratch import _Scratch
        outcomes = {}
        for n in range(1, 400):
            err = None
            _testcapi.set_nomemory(n, n + 1)
            try:
                rec = _Scratch(4, 2)
            except BaseException as e:
                err = e
            finally:
                _testcapi.remove_mem_hooks()
            kind = "made" if err is None else f"{type(err).__name__}: {err}"
            if err is None:
                del rec
            outcomes[kind] = outcomes.get(kind, 0) + 1
        print(json.dumps(outcomes))
    """)
    outcomes = json.loads(out.strip().splitlines()[-1])
    failures = {k: v for k, v in outcomes.items() if k != "made"}
    assert outcomes.get("made", 0) > 0 and failures, outcomes
    assert all(k.startswith("MemoryError") for k in failures), outcomes

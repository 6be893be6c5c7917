"""The record's memory layout, read the way index code reads it: through the
installed header, by a consumer compiled against it."""

from __future__ import annotations

import ctypes
import struct

import numpy
import pytest

from quorvel.scratch import _Scratch
from record_model import TABLE, ZERO_FILLED, construction_lengths

POINTER = struct.calcsize("P")
SSIZE = struct.calcsize("n")
VIEW_DIMS = 8
# A typed view: owner and data pointers, then shape, strides and suboffsets.
VIEW_SIZE = 2 * POINTER + 3 * VIEW_DIMS * SSIZE

# Size and alignment of each kind of field.
KINDS = {
    "float64": (VIEW_SIZE, max(POINTER, SSIZE)),
    "int32": (VIEW_SIZE, max(POINTER, SSIZE)),
    "uint8": (VIEW_SIZE, max(POINTER, SSIZE)),
    "i32": (4, 4),
    "i64": (8, 8),
    "ssize": (SSIZE, SSIZE),
}
VIEW_KINDS = ("float64", "int32", "uint8")

# The thirty fields in declaration order: typed views by element type,
# scalars by width.
DECLARATION = [(f.name, f.kind) for f in TABLE]
VIEWS = {name: kind for name, kind in DECLARATION if kind in VIEW_KINDS}
SCALARS = {name: kind for name, kind in DECLARATION if kind not in VIEW_KINDS}


def c_layout():
    """Offsets of the method pointer and the fields as a C compiler lays them
    out after the object header, and the record's size."""
    offset = object.__basicsize__
    offsets = {"methods": offset}
    offset += POINTER
    for name, kind in DECLARATION:
        size, align = KINDS[kind]
        offset = -(-offset // align) * align
        offsets[name] = offset
        offset += size
    widest = max(align for _, align in KINDS.values())
    return offsets, -(-offset // widest) * widest


def capsule_pointer(capsule) -> int:
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, None)


# ---- the layout itself -----------------------------------------------------------

def test_record_size_is_the_type_size(probe):
    assert probe.sizeof_record() == _Scratch.__basicsize__


def test_fields_in_declaration_order_after_the_method_pointer(probe):
    layout = probe.layout()
    assert set(layout) == {"methods"} | {name for name, _ in DECLARATION}
    order = ["methods"] + [name for name, _ in DECLARATION]
    offsets = [layout[name] for name in order]
    assert offsets == sorted(offsets) and len(set(offsets)) == len(offsets)
    # The method pointer sits right after the host's object header.
    assert layout["methods"] == object.__basicsize__


def test_widths_and_offsets_are_those_of_the_declaration(probe):
    offsets, size = c_layout()
    assert probe.layout() == offsets
    assert probe.sizeof_record() == size


# ---- a fresh record --------------------------------------------------------------

@pytest.fixture
def record():
    return _Scratch(5, 3)


@pytest.mark.parametrize("name", VIEWS)
def test_fresh_record_views(probe, record, name):
    dtype = numpy.dtype(VIEWS[name])
    info = probe.view(record, name)
    assert info["len"] == construction_lengths(5, 3)[name]
    assert info["stride"] == dtype.itemsize
    assert info["suboffset"] == -1
    assert info["memview"] != 0
    assert info["uses"] == 1
    array = info["array"]
    assert isinstance(array, numpy.ndarray)
    assert array.dtype == dtype
    assert array.ndim == 1 and array.flags.c_contiguous
    assert array.shape == (info["len"],)
    assert info["data"] == array.__array_interface__["data"][0]
    if name in ZERO_FILLED:
        assert probe.memory(record, name).tolist() == [0] * info["len"]


def test_fresh_record_fields_are_all_distinct(probe, record):
    infos = {name: probe.view(record, name) for name in VIEWS}
    assert len({i["memview"] for i in infos.values()}) == len(VIEWS)
    assert len({id(i["array"]) for i in infos.values()}) == len(VIEWS)
    # No two fields' elements overlap in memory.
    spans = sorted((i["data"], i["data"] + i["len"] * i["stride"])
                   for i in infos.values() if i["len"])
    assert all(end <= start for (_, end), (start, _) in zip(spans, spans[1:]))


def test_fresh_record_scalars_are_zero(probe, record):
    assert {name: probe.get_scalar(record, name) for name in SCALARS} == dict.fromkeys(SCALARS, 0)


# ---- the method pointer ------------------------------------------------------------

def test_method_pointer_is_the_published_table(probe):
    published = capsule_pointer(_Scratch.__pyx_vtable__)
    assert published == probe.api_ptrs()["methods"]

    class Derived(_Scratch):
        pass

    records = [_Scratch(5, 3), _Scratch(0, 0), Derived(1, 1)]
    assert [probe.methods_ptr(rec) for rec in records] == [published] * len(records)
    # Growth replaces arrays, never the pointer.
    rec = records[0]
    probe.ensure_n(rec, 40)
    probe.ensure_ef(rec, 9)
    assert probe.methods_ptr(rec) == published


# ---- scalars ------------------------------------------------------------------------

def test_scalars_read_back_and_survive_growth(probe):
    rec = _Scratch(4, 2)
    probe.ensure_harvest(rec, 8)   # room for the harvest_n below
    # The extremes of each width, so that a scalar written too wide or read
    # too narrow shows.
    values = {
        "cur_cache_gen": 2**31 - 1, "cache_hits": 2**63 - 1, "cache_misses": -2**63,
        "cur_visit_gen": -2**31, "pool_n": 11, "cur_mark_gen": -1, "recording": 1,
        "lvl_stride": 0, "harvest_n": 5,
    }
    for name, value in values.items():
        probe.set_scalar(rec, name, value)
    assert {name: probe.get_scalar(rec, name) for name in SCALARS} == values
    probe.ensure_n(rec, 100)
    probe.ensure_n(rec, 300, (1, 0))
    probe.ensure_ef(rec, 50)
    probe.ensure_dominated(rec, 9)
    probe.ensure_harvest(rec, 20)
    assert {name: probe.get_scalar(rec, name) for name in SCALARS} == values
    # Growth replaced the arrays under the scalars.
    assert probe.view(rec, "pool_d")["len"] == 50
    assert probe.view(rec, "harvest_d")["len"] == 20
    probe.ensure_lvl(rec, 4)
    values["lvl_stride"] = 4
    assert {name: probe.get_scalar(rec, name) for name in SCALARS} == values

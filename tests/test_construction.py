"""Creating a record: argument matching and conversion, the allocations of
construction in their order, failures part-way, subclasses, and release."""

from __future__ import annotations

import abc
import builtins
import itertools
import traceback
import weakref

import numpy
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
from record_model import CONSTRUCTION, FIELD_DTYPES, NumpyStandIn, construction_lengths

CINIT = "quorvel.scratch._Scratch.__cinit__"

# The fields in the order construction allocates their arrays.
FIELDS = [f.name for f in CONSTRUCTION]
expected_lengths = construction_lengths


def lengths(probe, rec) -> dict:
    return {field: probe.view(rec, field)["len"] for field in FIELDS}


def expected_events(node_cap: int, ef_cap: int) -> list:
    """What construction asks of `np`, step by step: the routine, then the
    element type, then the call with the length and dtype= keyword."""
    sizes = construction_lengths(node_cap, ef_cap)
    events = []
    for f in CONSTRUCTION:
        events += [("get", f.fill), ("get", f.kind),
                   ("call", f.fill, (sizes[f.name],), {"dtype": getattr(numpy, f.kind)})]
    return events


def calls(shim) -> list:
    """The stand-in's allocation events, as expected_events writes them."""
    return [e for e in shim.events if e[0] == "call"]


def cinit_entries(exc) -> int:
    return [e.name for e in traceback.extract_tb(exc.__traceback__)].count(CINIT)


# ---- arguments and their conversion ---------------------------------------------

def count_message(given: int) -> str:
    return f"__cinit__() takes exactly 2 positional arguments ({given} given)"


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __index__(self):
        return 3


class Refusing:
    def __int__(self):
        raise ZeroDivisionError("refused by __int__")


class BigInt(int):
    # An int is taken by value; its __int__ is never asked.
    def __int__(self):
        return 99


def new_of(cls):
    return lambda *args, **kwargs: cls.__new__(cls, *args, **kwargs)


class Derived(_Scratch):
    pass


# Every way of reaching the argument check: the type call's fast path, the
# creation slot with a tuple and a dictionary, and a subclass's generic route.
CALLERS = {
    "call": _Scratch,
    "__new__": new_of(_Scratch),
    "subclass": Derived,
}

ARGUMENT_ERRORS = [
    # args, kwargs, exception, message
    ((4,), {}, TypeError, count_message(1)),
    ((), {"node_cap": 4}, TypeError, count_message(1)),
    ((), {}, TypeError, count_message(0)),
    ((), {"ef_cap": 2}, TypeError, count_message(0)),
    ((4, 2, 1), {}, TypeError, count_message(3)),
    ((4, 2, 1), {"ef_cap": 2}, TypeError, count_message(3)),
    ((4, 2, 1, 0), {}, TypeError, count_message(4)),
    ((4,), {"node_cap": 4}, TypeError,
     "__cinit__() got multiple values for keyword argument 'node_cap'"),
    ((4, 2), {"ef_cap": 2}, TypeError,
     "__cinit__() got multiple values for keyword argument 'ef_cap'"),
    ((4, 2), {"size": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'size'"),
    ((), {"node_cap": 4, "ef_cap": 2, "size": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'size'"),
    # Matching comes before conversion.
    (("four", 2), {"size": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'size'"),
    (("four", 2), {}, TypeError, "an integer is required"),
    ((4, "two"), {}, TypeError, "an integer is required"),
    ((None, 2), {}, TypeError, "an integer is required"),
    ((IndexOnly(), 2), {}, TypeError, "an integer is required"),
    ((IntLike("4"), 2), {}, TypeError, "__int__ returned non-int (type str)"),
    ((4, IntLike(2.0)), {}, TypeError, "__int__ returned non-int (type float)"),
    ((Refusing(), 2), {}, ZeroDivisionError, "refused by __int__"),
    ((2**31, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((-2**31 - 1, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((10**30, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((2.0**31, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((2, 2**31), {}, OverflowError, "value too large to convert to int"),
    ((2, -2**31 - 1), {}, OverflowError, "value too large to convert to int"),
    ((), {"node_cap": 2, "ef_cap": 2**31}, OverflowError, "value too large to convert to int"),
    # node_cap is converted first.
    (("four", 2**31), {}, TypeError, "an integer is required"),
    ((2**31, "two"), {}, OverflowError, "value too large to convert to int32_t"),
]


def case_id(case):
    args, kwargs, error, _ = case
    shown = [repr(a) if type(a) in (int, float, str, type(None)) else type(a).__name__
             for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()]
    return f"{error.__name__}({', '.join(shown)})"


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("args, kwargs, error, message", ARGUMENT_ERRORS,
                         ids=[case_id(case) for case in ARGUMENT_ERRORS])
def test_argument_errors(monkeypatch, caller, args, kwargs, error, message):
    shim = NumpyStandIn()
    monkeypatch.setattr(scratch, "np", shim)
    with pytest.raises(error) as caught:
        CALLERS[caller](*args, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert cinit_entries(caught.value) == 1
    # Nothing is allocated before the arguments are settled.
    assert shim.events == []


SAME_RECORD = {
    "positional": lambda S: S(4, 2),
    "mixed": lambda S: S(4, ef_cap=2),
    "keywords": lambda S: S(node_cap=4, ef_cap=2),
    "keywords reversed": lambda S: S(ef_cap=2, node_cap=4),
    "unpacked": lambda S: S(*[4], **{"ef_cap": 2}),
    "__new__": lambda S: S.__new__(S, 4, 2),
    "__new__ keywords": lambda S: S.__new__(S, **{"node_cap": 4, "ef_cap": 2}),
    "__new__ mixed": lambda S: S.__new__(S, 4, ef_cap=2),
}


@pytest.mark.parametrize("form", SAME_RECORD)
def test_argument_forms_build_the_same_record(probe, form):
    rec = SAME_RECORD[form](_Scratch)
    assert type(rec) is _Scratch
    assert lengths(probe, rec) == expected_lengths(4, 2)


@pytest.mark.parametrize("node_cap, ef_cap, expected", [
    (4.9, 2, (4, 2)),
    (-0.9, 2.5, (0, 2)),          # truncation toward zero
    (True, 2, (1, 2)),
    (False, True, (0, 1)),
    (IntLike(3), IntLike(1), (3, 1)),
    (numpy.int64(3), numpy.float32(2.7), (3, 2)),
    (BigInt(3), 2, (3, 2)),
], ids=["float", "negative-float", "bool", "bools", "__int__", "numpy-scalars", "int-subclass"])
def test_conversion(probe, node_cap, ef_cap, expected):
    assert lengths(probe, _Scratch(node_cap, ef_cap)) == expected_lengths(*expected)


@pytest.mark.parametrize("node_cap, ef_cap", [
    (2**31 - 1, 1), (1, 2**31 - 1), (-2**31, 1), (1, -2**31),
])
def test_both_bounds_pass_conversion(monkeypatch, probe, node_cap, ef_cap):
    # Only the lengths asked for matter here: phantom buffers claim them
    # without allocating gigabytes, and a negative length is refused the way
    # NumPy refuses it, at the first allocation that asks for it.
    def make(routine, *args, **kwargs):
        (length,) = args
        if length < 0:
            raise ValueError("negative dimensions are not allowed")
        return probe.phantom(length, numpy.dtype(kwargs["dtype"]).char)

    shim = NumpyStandIn(make)
    monkeypatch.setattr(scratch, "np", shim)
    expected = [e for e in expected_events(node_cap, ef_cap) if e[0] == "call"]
    if min(node_cap, ef_cap) < 0:
        with pytest.raises(ValueError, match="negative dimensions"):
            _Scratch(node_cap, ef_cap)
        made = calls(shim)
        assert made == expected[:len(made)]
        assert made[-1][2] == (min(node_cap, ef_cap),)
    else:
        _Scratch(node_cap, ef_cap)
        assert calls(shim) == expected


def test_zero_capacities(probe):
    rec = _Scratch(0, 0)
    views = {field: probe.view(rec, field) for field in FIELDS}
    assert {f: v["len"] for f, v in views.items()} == dict.fromkeys(FIELDS, 0)
    assert all(v["memview"] != 0 for v in views.values())
    assert len({v["memview"] for v in views.values()}) == len(FIELDS)
    assert len({id(v["array"]) for v in views.values()}) == len(FIELDS)


# ---- what construction asks of np ------------------------------------------------

@pytest.mark.parametrize("node_cap, ef_cap", [(5, 3), (1, 7), (0, 0)])
def test_allocation_sequence(monkeypatch, probe, node_cap, ef_cap):
    shim = NumpyStandIn()
    monkeypatch.setattr(scratch, "np", shim)
    rec = _Scratch(node_cap, ef_cap)
    assert shim.events == expected_events(node_cap, ef_cap)
    # The lengths are plain ints, and dtype is the only keyword.
    assert all(type(e[2][0]) is int for e in calls(shim))
    # Each array went to the field of its step.
    for k, field in enumerate(FIELDS):
        assert probe.view(rec, field)["array"] is shim.returned[k](), field


@pytest.mark.parametrize("switch_at", [0, 7, 20])
def test_np_is_looked_up_at_every_allocation(monkeypatch, switch_at):
    second = NumpyStandIn()

    def rebind(shim, event):
        # Rebinding the name takes effect at the very next look-up: the
        # element type of this same allocation already comes from `second`.
        routines = [e for e in shim.events if e[0] == "get" and e[1] in ("empty", "zeros")]
        if event in routines and len(routines) == switch_at + 1:
            scratch.np = second

    first = NumpyStandIn(hook=rebind)
    monkeypatch.setattr(scratch, "np", first)
    _Scratch(5, 3)
    events = expected_events(5, 3)
    cut = 3 * switch_at
    assert first.events == events[:cut] + [events[cut], events[cut + 2]]
    assert second.events == [events[cut + 1]] + events[cut + 3:]


@pytest.mark.parametrize("in_module, in_builtins, used", [
    (True, False, "module"),
    (False, True, "builtins"),
    (True, True, "module"),
    (False, False, None),
])
def test_np_comes_from_the_namespace_then_the_builtins(monkeypatch, in_module, in_builtins,
                                                       used):
    shims = {"module": NumpyStandIn(), "builtins": NumpyStandIn()}
    if in_module:
        monkeypatch.setattr(scratch, "np", shims["module"])
    else:
        monkeypatch.delattr(scratch, "np")
    if in_builtins:
        monkeypatch.setattr(builtins, "np", shims["builtins"], raising=False)
    else:
        monkeypatch.delattr(builtins, "np", raising=False)
    if used is None:
        with pytest.raises(NameError, match=r"^name 'np' is not defined$") as caught:
            _Scratch(5, 3)
        assert cinit_entries(caught.value) == 1
        return
    _Scratch(5, 3)
    for name, shim in shims.items():
        assert len(calls(shim)) == (21 if name == used else 0), name


# ---- failures part-way -------------------------------------------------------------

def numpy_error(length, dtype):
    try:
        numpy.empty(length, dtype=dtype)
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"NumPy accepted the length {length}")


def drop_np_after(count):
    def hook(shim, event):
        if event[0] == "call" and len(calls(shim)) == count:
            del scratch.np
    return hook


def replace_at(index, make):
    """Make the index-th array (from 0) with make(array NumPy would have made)."""
    count = itertools.count()

    def maker(routine, *args, **kwargs):
        array = getattr(numpy, routine)(*args, **kwargs)
        return make(array) if next(count) == index else array
    return maker


def claiming_its_length(probe):
    """An allocator handing out buffers that claim the length asked for,
    negative ones included, as NumPy would refuse to."""
    return lambda routine, shape, dtype=None: probe.phantom(shape, numpy.dtype(dtype).char)


# name: (node_cap, ef_cap, stand-in options (made afresh for each run, from
#        the probe), allocations asked for, exception, message)
PART_WAY = {
    # cache_dist, the first step
    "negative node_cap": (-1, 2, lambda probe: {}, 1, *numpy_error(-1, numpy.float64)),
    # disc_i, after the seven arrays of the steps before it
    "negative ef_cap": (2, -1, lambda probe: {}, 8, *numpy_error(-1, numpy.int32)),
    # cache_dist's buffer claims the length -1 it was asked for
    "buffer of length -1": (-1, 2, lambda probe: {"allocate": claiming_its_length(probe)}, 1,
                            ValueError, "Buffer has no valid shape."),
    # the look-up of the sixth allocation
    "np gone": (2, 2, lambda probe: {"hook": drop_np_after(5)}, 5, NameError,
                "name 'np' is not defined"),
    # mark_slot's array is refused by its typed view
    "two dimensions": (2, 2,
                       lambda probe: {"allocate": replace_at(4, lambda a: a.reshape(len(a), 1))},
                       5, ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    # cand_d's array is refused by its typed view
    "strided": (2, 2,
                lambda probe: {"allocate": replace_at(9, lambda a: numpy.empty(4, a.dtype)[::2])},
                10, ValueError, "Buffer not C contiguous."),
}


@pytest.mark.parametrize("case", PART_WAY)
def test_failure_part_way_frees_what_was_allocated(monkeypatch, probe, case):
    node_cap, ef_cap, options, made, error, message = PART_WAY[case]
    shim = NumpyStandIn(**options(probe))
    monkeypatch.setattr(scratch, "np", shim)
    try:
        _Scratch(node_cap, ef_cap)
    except error as exc:
        assert type(exc) is error
        assert str(exc) == message
        assert cinit_entries(exc) == 1
    else:
        pytest.fail("construction succeeded")
    # Allocation stopped at the failing step ...
    full = [e for e in expected_events(node_cap, ef_cap) if e[0] == "call"]
    assert calls(shim) == full[:made]
    # ... and the discarded record took every array with it.
    assert shim.alive() == []


# ---- subclasses -------------------------------------------------------------------

def test_subclass_without_initialiser(probe):
    class Plain(_Scratch):
        pass

    rec = Plain(4, ef_cap=2)
    assert type(rec) is Plain
    assert lengths(probe, rec) == expected_lengths(4, 2)
    # Construction happens once, at creation; the initialiser is object's.
    rec.__init__(9, 9)
    assert lengths(probe, rec) == expected_lengths(4, 2)


@pytest.mark.parametrize("args, kwargs", [((4, 2), {}), ((4,), {"ef_cap": 2}),
                                          ((), {"ef_cap": 2, "node_cap": 4})])
def test_subclass_initialiser_runs_after_construction(probe, args, kwargs):
    seen = []

    class WithInit(_Scratch):
        def __init__(self, *a, **k):
            seen.append((a, k, lengths(probe, self)))

    rec = WithInit(*args, **kwargs)
    assert type(rec) is WithInit
    assert seen == [(args, kwargs, expected_lengths(4, 2))]


def accepts_anything(self, *args, **kwargs):
    raise AssertionError("the initialiser ran")


def accepts_three(self, node_cap, ef_cap, extra):
    raise AssertionError("the initialiser ran")


@pytest.mark.parametrize("init", [accepts_anything, accepts_three, None],
                         ids=["varargs", "three", "none"])
def test_subclass_with_a_third_argument_fails_the_count(monkeypatch, init):
    namespace = {} if init is None else {"__init__": init}
    Sub = type("Sub", (_Scratch,), namespace)
    shim = NumpyStandIn()
    monkeypatch.setattr(scratch, "np", shim)
    with pytest.raises(TypeError) as caught:
        Sub(4, 2, 1)
    assert str(caught.value) == count_message(3)
    assert cinit_entries(caught.value) == 1
    assert shim.events == []


def test_failing_initialiser_releases_the_record(monkeypatch):
    shim = NumpyStandIn()
    monkeypatch.setattr(scratch, "np", shim)

    class Failing(_Scratch):
        def __init__(self, *args):
            raise RuntimeError("initialiser refused")

    try:
        Failing(4, 2)
    except RuntimeError as exc:
        assert str(exc) == "initialiser refused"
    else:
        pytest.fail("the call succeeded")
    assert len(shim.returned) == 21
    assert shim.alive() == []


def test_subclass_finaliser_runs_before_the_arrays_go(probe):
    seen = []

    class Finalised(_Scratch):
        def __del__(self):
            seen.append(lengths(probe, self))

    rec = Finalised(4, 2)
    refs = [weakref.ref(probe.view(rec, field)["array"]) for field in FIELDS]
    del rec
    assert seen == [expected_lengths(4, 2)]
    assert [ref() for ref in refs] == [None] * len(FIELDS)


def test_abstract_subclass_is_refused_as_object_refuses_it():
    body = {"needed": abc.abstractmethod(lambda self: None)}
    Abstract = abc.ABCMeta("Abstract", (_Scratch,), dict(body))
    Reference = abc.ABCMeta("Abstract", (), dict(body))
    with pytest.raises(TypeError) as expected:
        Reference()
    with pytest.raises(TypeError) as caught:
        Abstract(4, 2)
    assert str(caught.value) == str(expected.value)


# ---- release ----------------------------------------------------------------------

def hold_array(probe, rec, field):
    array = probe.view(rec, field)["array"]
    return array, lambda: array


def hold_numpy_view(probe, rec, field):
    view = probe.view(rec, field)["array"][:]
    return view, lambda: view.base


def hold_typed_view(probe, rec, field):
    held = probe.copy_view(rec, field)
    return held, lambda: held.info()["array"]


HOLDERS = {"array": hold_array, "numpy view": hold_numpy_view, "typed view": hold_typed_view}


@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("field", FIELDS)
def test_release_frees_all_but_what_is_held(probe, holder, field):
    rec = _Scratch(5, 3)
    refs = {f: weakref.ref(probe.view(rec, f)["array"]) for f in FIELDS}
    pattern = [(7 * k + 1) % 200 for k in range(probe.view(rec, field)["len"])]
    numpy.frombuffer(probe.memory(rec, field), dtype=FIELD_DTYPES[field])[:] = pattern
    keep, array_of = HOLDERS[holder](probe, rec, field)
    del rec
    alive = {f for f, ref in refs.items() if ref() is not None}
    assert alive == {field}
    # The held array is intact: the memory the record used is still its.
    assert array_of() is refs[field]()
    assert array_of().tolist() == pattern
    if holder == "typed view":
        assert keep.info()["uses"] == 1
        keep.release()
    del keep, array_of
    assert refs[field]() is None

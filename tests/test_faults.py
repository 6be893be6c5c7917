"""Every allocation of construction and growth made to fail, and bad arguments.

Each case fails one allocation (or hands back an array the typed view must
refuse) and then checks four things: the exception that reaches the caller is
the one raised, with the module's traceback entries; the record either never
reaches the caller (construction) or still holds every invariant, with the
groups before the failing one grown, the group that failed exactly as it was
and the arrays made for it gone; the same call succeeds once the stand-in
stops failing, growing only what the failed call left; and nothing the
stand-in made outlives the record and the exception.
"""

from __future__ import annotations

import gc
import sys
import traceback
import weakref
from typing import NamedTuple

import numpy
import pytest

from quorvel.scratch import _Scratch
from record_model import (CONSTRUCTION, FIELD_DTYPES, FIELDS, GROUPS, INT32_MAX, KINDS, MAXLVL,
                          SCALARS, NumpyStandIn, check_invariants, construction_lengths, contents,
                          markers, refusal_message)

CINIT = "quorvel.scratch._Scratch.__cinit__"
GROWN = "quorvel.scratch.grown"


def raised_by(fn, *args, **kwargs) -> BaseException:
    try:
        fn(*args, **kwargs)
    except BaseException as exc:   # whatever came out, the test looks at it
        return exc
    pytest.fail(f"{getattr(fn, '__name__', fn)}{args} raised nothing")


def frame_names(exc: BaseException) -> list[str]:
    """The names of the exception's traceback entries, outermost first."""
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def module_frames(exc: BaseException) -> list[str]:
    """The traceback entries the module added, outermost first."""
    return [name for name in frame_names(exc) if name.startswith("quorvel.")]


def allocated(shim) -> list:
    """What the stand-in was asked for: (routine, shape, element type) per allocation."""
    return [(c.routine, c.shape, c.dtype) for c in shim.calls]


def fill_markers(probe, rec):
    """Every element of every field a marker of its own."""
    for i, name in enumerate(FIELDS):
        mem = probe.memory(rec, name)
        values = markers(FIELD_DTYPES[name], 1000 * (i + 1), len(mem))
        numpy.frombuffer(mem, dtype=FIELD_DTYPES[name])[:] = values


# -- construction ----------------------------------------------------------------

NODE_CAP, EF_CAP = 5, 3

# (field, routine, element type, length) in the order construction allocates.
ALLOCATIONS = [(f.name, f.fill, FIELD_DTYPES[f.name], construction_lengths(NODE_CAP, EF_CAP)[f.name])
               for f in CONSTRUCTION]


def applies(kind: str, length: int, previous_length: int | None) -> bool:
    """Whether the shim's kind of fault can be dealt to an allocation of
    `length` elements, after one of `previous_length` (None for the first)."""
    # An array of fewer than two elements is contiguous however it was
    # sliced, so there is nothing to refuse; no array is shorter than none;
    # arrays of no elements share no memory.
    return not ((kind == "strides" and length < 2) or (kind == "short" and length < 1)
                or (kind == "overlap" and (length < 1 or not previous_length)))


def construction_cases():
    for k, (field, _, _, length) in enumerate(ALLOCATIONS, 1):
        previous_length = ALLOCATIONS[k - 2][3] if k > 1 else None
        for kind in KINDS:
            if applies(kind, length, previous_length):
                yield pytest.param(k, kind, id=f"{k:02d}-{field}-{kind}")


def fresh_record_state(probe, rec):
    lengths = check_invariants(probe, rec, scalars=dict.fromkeys(SCALARS, 0))
    assert lengths == {f: length for f, _, _, length in ALLOCATIONS}
    for field, routine, _, _ in ALLOCATIONS:
        assert probe.view(rec, field)["uses"] == 1, field
        if routine == "zeros":
            assert not any(contents(probe, rec, field)), field


def test_construction_allocates_21_arrays_in_order():
    with NumpyStandIn() as shim:
        rec = _Scratch(NODE_CAP, EF_CAP)
    assert allocated(shim) == [(routine, length, dtype) for _, routine, dtype, length in ALLOCATIONS]
    assert shim.made == 21 and len(shim.alive()) == 21
    del rec
    assert shim.alive() == []


@pytest.mark.parametrize("k, kind", list(construction_cases()))
def test_construction_fault(probe, k, kind):
    field, _, dtype, length = ALLOCATIONS[k - 1]
    previous = ALLOCATIONS[k - 2][0] if k > 1 else ""
    with NumpyStandIn(fail_at=k, kind=kind) as shim:
        exc = raised_by(_Scratch, NODE_CAP, EF_CAP)
        assert shim.allocations == k, "construction went on after the failing allocation"
        if kind == "memory":
            assert exc is shim.raised[0]
        else:
            assert type(exc) is ValueError, field
            assert str(exc) == refusal_message(kind, dtype, field, length, previous), field
        assert module_frames(exc) == [CINIT]
        rec = _Scratch(NODE_CAP, EF_CAP)
    fresh_record_state(probe, rec)
    del rec, exc
    assert shim.alive() == [], "an array of the failed construction outlived it"


# -- growth ----------------------------------------------------------------------------

class Step(NamedTuple):
    """One group that a growth call replaces."""
    group: str
    lengths: tuple      # new length of each field of the group, in order
    keep: int           # leading elements carried over
    zeros: tuple = ()   # fields allocated with zeros (their tail reads 0)


# What a record is made ready with before the call under test, unless its
# row says otherwise: dominated 4, level buffers for stride 2, harvest
# buffers of 5.
PREPARED = (("ensure_dominated", 4), ("ensure_lvl", 2), ("ensure_harvest", 5))


class Growth(NamedTuple):
    method: str
    args: tuple
    steps: tuple
    via_grown: bool
    node_cap: int = 3   # of the record the call is made on
    ef_cap: int = 3
    harvest_n: int = 3
    prepare: tuple = PREPARED
    kinds: tuple = KINDS   # the faults dealt to each of its allocations

    @property
    def id(self):
        return f"{self.method}{self.args}-cap{self.node_cap}-hn{self.harvest_n}"

    @property
    def stride(self) -> int:
        """lvl_stride before the call."""
        return dict(self.prepare).get("ensure_lvl", 0)

    def positions(self):
        """(field, routine, element type, length, keep) of every allocation, in order."""
        out = []
        for step in self.steps:
            for field, length in zip(GROUPS[step.group], step.lengths):
                routine = "zeros" if field in step.zeros else "empty"
                out.append((field, routine, FIELD_DTYPES[field], length, step.keep))
        return out


def ensure_n_growth(node_cap, args, new, **row):
    """ensure_n(*args) on a record of node_cap, growing to `new`."""
    opts = args[1] if len(args) > 1 else None
    with_cache = not (opts is not None and opts[0] >= 1 and not opts[1])
    steps = [Step("cand", (new,) * 2, 0)]
    if with_cache:
        steps.append(Step("cache", (new,) * 2, node_cap, ("cache_gen",)))
    steps.append(Step("visit", (new,) * 4, node_cap, GROUPS["visit"]))
    return Growth("ensure_n", args, tuple(steps), True, node_cap=node_cap, **row)


def harvest_growth(harvest_n, cap, **row):
    return Growth("ensure_harvest", (cap,), (Step("harvest", (cap,) * 3, harvest_n),), True,
                  harvest_n=harvest_n, **row)


REFUSED_BY_VIEW = ("int64", "ndim", "strides")
MEMORY_AND_VIEW = ("memory",) + REFUSED_BY_VIEW
# Rows with nothing made ready but what they name, and some faults only.
BARE = dict(ef_cap=2, harvest_n=0, prepare=())

# Every record starts from the state its row gives (by default: node-indexed
# arrays of node_cap, search buffers of 3 and the PREPARED ones), harvest_n
# filled, every element a marker, every scalar set.  The new lengths of
# ensure_n are literal: test_growth checks how they follow from the request.
GROWTHS = [
    ensure_n_growth(3, (10, None), 12),
    ensure_n_growth(1, (10, (0, 0)), 16),          # count 0: with_cache stays true
    ensure_n_growth(3, (10, (1, 0)), 12),          # with_cache false: the cache is left alone
    Growth("ensure_ef", (7,), (Step("search", (7,) * 6, 0),), False),
    Growth("ensure_lvl", (5,), (Step("lvl", (MAXLVL, 5 * MAXLVL, 5 * MAXLVL), 0),), False),
    Growth("ensure_dominated", (9,), (Step("dominated", (9,), 0, ("dominated",)),), False),
    harvest_growth(3, 12),
    harvest_growth(1, 12),
    # Elements carried over, so that the failure can come after grown's copy.
    ensure_n_growth(8, (20,), 32, **BARE, kinds=("memory",)),
    harvest_growth(5, 20, node_cap=4, ef_cap=2, prepare=(("ensure_harvest", 8),), kinds=("memory",)),
    # Nothing carried over, so that any array reaches the typed view.
    ensure_n_growth(0, (20,), 32, **BARE, kinds=REFUSED_BY_VIEW),
    harvest_growth(0, 20, node_cap=4, ef_cap=2, prepare=(("ensure_harvest", 8),),
                   kinds=REFUSED_BY_VIEW),
    Growth("ensure_ef", (10,), (Step("search", (10,) * 6, 0),), False,
           node_cap=4, harvest_n=0, prepare=(), kinds=MEMORY_AND_VIEW),
    Growth("ensure_lvl", (5,), (Step("lvl", (MAXLVL, 320, 320), 0),), False,
           node_cap=4, **BARE | {"prepare": (("ensure_lvl", 4),)}, kinds=MEMORY_AND_VIEW),
    Growth("ensure_dominated", (11,), (Step("dominated", (11,), 0, ("dominated",)),), False,
           node_cap=4, **BARE | {"prepare": (("ensure_dominated", 10),)}, kinds=MEMORY_AND_VIEW),
]

SCALAR_MARKS = {"cur_cache_gen": 7, "cache_hits": 2**40 + 3, "cache_misses": -5,
                "cur_visit_gen": 2**31 - 1, "pool_n": 2, "cur_mark_gen": -2**31, "recording": 1}


def prepared(probe, growth: Growth):
    rec = _Scratch(growth.node_cap, growth.ef_cap)
    for method, arg in growth.prepare:
        getattr(probe, method)(rec, arg)
    for name, value in SCALAR_MARKS.items():
        probe.set_scalar(rec, name, value)
    probe.set_scalar(rec, "harvest_n", growth.harvest_n)
    fill_markers(probe, rec)
    return rec


def call(probe, rec, growth: Growth):
    getattr(probe, growth.method)(rec, *growth.args)


def snapshot(probe, rec):
    return {name: (probe.view(rec, name)["array"], contents(probe, rec, name)) for name in FIELDS}


def check_after(probe, rec, before, growth: Growth, grown_steps, overwritten=()):
    """Groups of grown_steps hold new arrays as the step says; every other field is untouched.

    The elements of the `overwritten` fields are not compared: a stand-in
    `np` that hands out their memory again has had them written through it.
    """
    check_invariants(probe, rec, scalars={**SCALAR_MARKS, "harvest_n": growth.harvest_n})
    changed = set()
    for step in grown_steps:
        for field, length in zip(GROUPS[step.group], step.lengths):
            changed.add(field)
            old_array, old = before[field]
            info = probe.view(rec, field)
            assert info["array"] is not old_array and info["len"] == length, field
            assert info["uses"] == 1, field
            if field in overwritten:
                continue
            now = contents(probe, rec, field)
            assert now[:step.keep] == old[:step.keep], f"{field}: prefix not carried over"
            if field in step.zeros:
                assert not any(now[step.keep:]), f"{field}: tail not zero"
    for field in FIELDS:
        if field not in changed:
            info = probe.view(rec, field)
            assert info["array"] is before[field][0], f"{field} was replaced"
            assert info["uses"] == 1, field
            assert contents(probe, rec, field) == before[field][1], f"{field} was written"
    stride = probe.get_scalar(rec, "lvl_stride")
    assert stride == (growth.args[0] if "lvl" in {s.group for s in grown_steps} else growth.stride)


def check_only_held_alive(shim, held):
    """Of the arrays the stand-in made, those `held` (and what they are views
    of) are alive, and no other."""
    def chains():
        out = set()
        for array in held:
            while array is not None:
                out.add(id(array))
                array = array.base
        return out

    alive = {id(a) for a in shim.alive(collect=False)}
    if not alive <= chains():
        gc.collect()   # a cycle may still hold one
        alive = {id(a) for a in shim.alive(collect=False)}
    assert alive <= chains(), "an array made for the failed group outlived the failure"
    assert all(id(a) in alive for a in held), "an array of a group grown before the failure went"


@pytest.mark.parametrize("growth", GROWTHS, ids=lambda g: g.id)
def test_growth_allocates_in_order(probe, growth):
    rec = prepared(probe, growth)
    before = snapshot(probe, rec)
    with NumpyStandIn() as shim:
        call(probe, rec, growth)
    assert allocated(shim) == [(routine, length, dtype)
                               for _, routine, dtype, length, _ in growth.positions()]
    check_after(probe, rec, before, growth, growth.steps)


def expected_value_error(growth, k, kind):
    """The message and traceback entries a refused array produces at position k."""
    field, _, dtype, length, keep = growth.positions()[k - 1]
    if kind == "ndim" and growth.via_grown and keep > 1:
        # grown copies the prefix into its new array before the view sees it;
        # a two-dimensional array cannot take a one-dimensional prefix.
        try:
            numpy.empty((length, 1), dtype=dtype)[:keep] = numpy.empty(keep, dtype=dtype)
        except ValueError as e:
            return str(e), [GROWN]
        raise AssertionError("NumPy accepted the prefix")
    previous = growth.positions()[k - 2][0] if k > 1 else ""
    return refusal_message(kind, dtype, field, length, previous), []


def growth_cases():
    for growth in GROWTHS:
        positions = growth.positions()
        for k, (field, _, _, length, _) in enumerate(positions, 1):
            assert length >= 2   # every kind can be refused at these lengths
            previous_length = positions[k - 2][3] if k > 1 else None
            for kind in growth.kinds:
                if applies(kind, length, previous_length):
                    yield pytest.param(growth, k, kind, id=f"{growth.id}-{k}-{field}-{kind}")


@pytest.mark.parametrize("growth, k, kind", list(growth_cases()))
def test_growth_fault(probe, growth, k, kind):
    field, _, dtype, length, keep = growth.positions()[k - 1]
    entry = f"quorvel.scratch._Scratch.{growth.method}"
    rec = prepared(probe, growth)
    before = snapshot(probe, rec)
    failing = next(i for i, s in enumerate(growth.steps) if field in GROUPS[s.group])
    done = [f for step in growth.steps[:failing] for f in GROUPS[step.group]]
    # grown carries the prefix into its new array before the record can look
    # at it: an array aliasing a field of a group grown before is written.
    previous = growth.positions()[k - 2][0] if k > 1 else None
    overwritten = {previous} if kind == "overlap" and growth.via_grown and keep else set()
    with NumpyStandIn(fail_at=k, kind=kind) as shim:
        exc = raised_by(call, probe, rec, growth)
        assert shim.allocations == k, "growth went on after the failing allocation"
        if kind == "memory":
            assert exc is shim.raised[0]
            assert module_frames(exc) == [entry] + ([GROWN] if growth.via_grown else [])
            # Nothing was raised over it: the innermost entry is the stand-in's raise.
            assert frame_names(exc)[-1] == "_make"
        else:
            message, inner = expected_value_error(growth, k, kind)
            assert type(exc) is ValueError and str(exc) == message
            assert module_frames(exc) == [entry] + inner
            assert frame_names(exc)[-1] == ([entry] + inner)[-1]
        # The groups before the failing one stay grown; it and the rest are
        # exactly as they were, and what was made for them is gone.
        check_after(probe, rec, before, growth, growth.steps[:failing], overwritten)
        grown_before = {f: probe.view(rec, f)["array"] for f in done}
        check_only_held_alive(shim, list(grown_before.values()))
        call(probe, rec, growth)
        check_after(probe, rec, before, growth, growth.steps, overwritten)
        # Long enough already: not grown again.
        assert all(probe.view(rec, f)["array"] is a for f, a in grown_before.items()), \
            "a group grown before the failure was grown again"
    del rec, exc, grown_before
    assert shim.alive() == [], "an array made for the failed growth outlived it"


# A request far beyond what any machine gives: the module must pass the
# length on intact and survive NumPy's refusal.  The stand-in refuses on the
# length alone, so nothing is actually asked of the allocator.
HUGE = [
    ("ensure_n", (2**31 - 1, None), "cand_d", INT32_MAX),
    ("ensure_n", (2**31 - 1, (1, 0)), "cand_d", INT32_MAX),
    ("ensure_ef", (2**31 - 1,), "pool_d", 2**31 - 1),
    ("ensure_lvl", (2**31 - 1,), "lvl_i", (2**31 - 1) * MAXLVL),
    ("ensure_dominated", (2**31 - 1,), "dominated", 2**31 - 1),
    ("ensure_harvest", (2**62,), "harvest_i", 2**62),
]


@pytest.mark.parametrize("method, args, field, length", HUGE, ids=[f"{m}{a}" for m, a, _, _ in HUGE])
def test_huge_growth_request(probe, method, args, field, length):
    growth = Growth(method, args, (), False)
    rec = prepared(probe, growth)
    before = snapshot(probe, rec)
    with NumpyStandIn(fail_above=10**6) as shim:
        exc = raised_by(call, probe, rec, growth)
        assert type(exc) is MemoryError and exc is shim.raised[0]
        assert (shim.calls[-1].shape, shim.calls[-1].dtype) == (length, FIELD_DTYPES[field])
        assert shim.failed == [shim.allocations], "the failing request was not the last"
        assert module_frames(exc)[0] == f"quorvel.scratch._Scratch.{method}"
    check_after(probe, rec, before, growth, ())
    del rec, exc
    assert shim.alive() == []


# -- bad arguments ----------------------------------------------------------------------

class Num:
    """An argument converted through __int__ (and one a weak reference can follow)."""

    def __init__(self, value):
        # An int made here, not a constant of the code (which a free-threaded
        # build may make immortal), so that its reference count tells.
        self.value = int(str(value)) if type(value) is int else value

    def __int__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class NoInt:
    def __index__(self):   # __index__ alone is not __int__
        return 3


def count_message(given):
    return f"__cinit__() takes exactly 2 positional arguments ({given} given)"


def python_message(fn):
    try:
        fn()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("no error")


NAN = python_message(lambda: int(float("nan")))
INF = python_message(lambda: int(float("inf")))

# (positional, keywords, exception type, message).  Objects of our own are
# given as lambdas that make them, so that every call gets fresh ones whose
# lifetime the test can follow.
BAD_ARGUMENTS = [
    ((), {}, TypeError, count_message(0)),
    ((4,), {}, TypeError, count_message(1)),
    ((4, 2, 1), {}, TypeError, count_message(3)),
    ((), {"ef_cap": 2}, TypeError, count_message(0)),
    ((4,), {"ef_cap": 2, "node_cap": 4}, TypeError,
     "__cinit__() got multiple values for keyword argument 'node_cap'"),
    ((), {"node_cap": 4}, TypeError, count_message(1)),
    ((4, 2, 1), {"ef_cap": 2}, TypeError, count_message(3)),
    ((4,), {"node_cap": 4}, TypeError, "__cinit__() got multiple values for keyword argument 'node_cap'"),
    ((4, 2), {"ef_cap": 2}, TypeError, "__cinit__() got multiple values for keyword argument 'ef_cap'"),
    ((lambda: Num(40000),), {"node_cap": 4}, TypeError,
     "__cinit__() got multiple values for keyword argument 'node_cap'"),
    ((4, 2), {"size": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'size'"),
    ((4,), {"ef_cap": 2, "Node_cap": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'Node_cap'"),
    (("4", 2), {}, TypeError, "an integer is required"),
    ((4, None), {}, TypeError, "an integer is required"),
    ((lambda: NoInt(), 2), {}, TypeError, "an integer is required"),
    ((4, 1j), {}, TypeError, "an integer is required"),
    ((lambda: Num(1.5), 2), {}, TypeError, "__int__ returned non-int (type float)"),
    ((4, lambda: Num("2")), {}, TypeError, "__int__ returned non-int (type str)"),
    ((), {"node_cap": 4, "ef_cap": lambda: Num(None)}, TypeError, "__int__ returned non-int (type NoneType)"),
    ((2**31, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((-2**31 - 1, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((2**100, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((-2**100, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((lambda: Num(2**31), 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((2.5e10, 2), {}, OverflowError, "value too large to convert to int32_t"),
    ((2, 2**31), {}, OverflowError, "value too large to convert to int"),
    ((2, -2**31 - 1), {}, OverflowError, "value too large to convert to int"),
    ((2,), {"ef_cap": lambda: Num(-2**63)}, OverflowError, "value too large to convert to int"),
    ((float("nan"), 2), {}, *NAN),
    ((2, float("inf")), {}, *INF),
    ((lambda: Num(ZeroDivisionError("from __int__")), 2), {}, ZeroDivisionError, "from __int__"),
    # A good first argument does not save a bad second one.
    ((lambda: Num(40000), "2"), {}, TypeError, "an integer is required"),
    ((lambda: Num(40000),), {"ef_cap": lambda: Num(30000), "x": 1}, TypeError,
     "__cinit__() got an unexpected keyword argument 'x'"),
]


class Sub(_Scratch):
    def __init__(self, *args, **kwargs):
        initialised.append((args, kwargs))


initialised: list = []

CALLERS = {
    "type": lambda *a, **k: _Scratch(*a, **k),
    "new": lambda *a, **k: _Scratch.__new__(_Scratch, *a, **k),
    "subclass": lambda *a, **k: Sub(*a, **k),
}


def bad_argument_cases():
    for i, (args, kwargs, etype, message) in enumerate(BAD_ARGUMENTS):
        for caller in CALLERS:
            yield pytest.param(args, kwargs, etype, message, caller, id=f"{i:02d}-{caller}")


@pytest.mark.parametrize("args, kwargs, etype, message, caller", list(bad_argument_cases()))
def test_bad_arguments(args, kwargs, etype, message, caller):
    args = tuple(a() if callable(a) else a for a in args)
    kwargs = {k: v() if callable(v) else v for k, v in kwargs.items()}
    given = (*args, *kwargs.values())
    tracked = [weakref.ref(a) for a in given if isinstance(a, (Num, NoInt))]
    # What __int__ returns is a new reference to the module; it must drop it.
    results = [a.value for a in given if isinstance(a, Num) and type(a.value) is int]
    counts = [sys.getrefcount(v) for v in results]
    with NumpyStandIn() as shim:
        exc = raised_by(CALLERS[caller], *args, **kwargs)
    assert type(exc) is etype and str(exc) == message
    raised = [a.value for a in given if isinstance(a, Num) and isinstance(a.value, BaseException)]
    if raised:
        assert exc is raised[0], "the exception of __int__ was replaced"
    assert module_frames(exc) == [CINIT]
    assert shim.allocations == 0, "arrays were allocated for arguments that were refused"
    assert initialised == [], "the subclass initialiser ran"
    assert [sys.getrefcount(v) for v in results] == counts, "the result of __int__ was kept"
    del exc, args, kwargs, raised, given
    assert shim.alive() == []
    if any(r() is not None for r in tracked):
        gc.collect()   # an exception raised by __int__ and its frame refer to each other
    assert all(r() is None for r in tracked), "an argument outlived the failed call"


@pytest.mark.parametrize("node_cap, ef_cap, made", [
    (-1, 2, 0), (-1, -1, 0), (-2**31, 2, 0), (2, -1, 7), (0, -5, 7),
], ids=["node", "both", "int32-min", "ef", "ef-after-empty-node"])
def test_negative_sizes(node_cap, ef_cap, made):
    etype, message = python_message(lambda: numpy.empty(-1, dtype=numpy.float64))
    with NumpyStandIn() as shim:
        exc = raised_by(_Scratch, node_cap, ef_cap)
    assert type(exc) is etype and str(exc) == message
    assert module_frames(exc) == [CINIT]
    # The failing request is the first one of the negative length, and it is
    # the last request made.
    negative = node_cap if node_cap < 0 else ef_cap
    assert shim.allocations == made + 1 and shim.calls[-1].shape == negative
    assert allocated(shim)[-1] == (ALLOCATIONS[made][1], negative, ALLOCATIONS[made][2])
    del exc
    assert shim.alive() == [], "arrays allocated before the negative length outlived the record"


@pytest.mark.parametrize("node_cap, ef_cap, made", [(2**31 - 1, 0, 0), (0, 2**31 - 1, 7), (3, 2**31 - 1, 7)])
def test_huge_sizes(node_cap, ef_cap, made):
    with NumpyStandIn(fail_above=10**6) as shim:
        exc = raised_by(_Scratch, node_cap, ef_cap)
        assert type(exc) is MemoryError and exc is shim.raised[0]
        assert shim.allocations == made + 1 and shim.calls[-1].shape == 2**31 - 1
        assert module_frames(exc) == [CINIT]
    del exc
    assert shim.alive() == []


def test_shim_restores_np_after_an_error():
    import quorvel.scratch as scratch
    real = scratch.np
    with pytest.raises(KeyError):
        with NumpyStandIn(fail_at=1) as shim:
            assert scratch.np is shim
            raise KeyError("inside")
    assert scratch.np is real
    del scratch.np
    try:
        with NumpyStandIn():
            pass
        assert "np" not in vars(scratch)
    finally:
        scratch.np = real

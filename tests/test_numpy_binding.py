"""`np` is looked up afresh at every allocation, also once the module has
looked it up many times before: a rebinding of `np`, of a name in the numpy
module it refers to, or of `np` among the builtins redirects the very next
allocation, and undoing it restores NumPy."""

import builtins
import contextlib
import gc
import sys
import json
import textwrap
import threading
import time
import types
import weakref

import numpy
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch


def recording_module(calls):
    """A module (not just an object) standing in for numpy, recording every
    allocation and forwarding it."""
    fake = types.ModuleType("fake_numpy")

    def forward(name):
        def routine(shape, dtype=None):
            calls.append((name, shape, dtype))
            return getattr(numpy, name)(shape, dtype=dtype)
        return routine

    for name in ("empty", "zeros"):
        setattr(fake, name, forward(name))
    for name in ("float64", "int32", "uint8"):
        setattr(fake, name, getattr(numpy, name))

    def asarray(obj):
        calls.append(("asarray", None, None))
        return numpy.asarray(obj)
    fake.asarray = asarray
    return fake


@pytest.fixture
def warm():
    """Many allocations first, so that whatever the module remembers of `np`
    is in place before the rebinding."""
    for _ in range(50):
        _Scratch(4, 2)
    yield
    scratch.np = numpy


def bind_in_namespace(fake):
    scratch.np = fake
    return lambda: setattr(scratch, "np", numpy)


def bind_in_builtins(fake):
    del scratch.np
    builtins.np = fake

    def undo():
        del builtins.np
        scratch.np = numpy
    return undo


@pytest.mark.parametrize("bind", [bind_in_namespace, bind_in_builtins])
def test_rebinding_np_to_another_module_redirects(warm, probe, bind):
    calls = []
    undo = bind(recording_module(calls))
    try:
        rec = _Scratch(4, 2)
        assert [c[0] for c in calls] == ["empty", "zeros", "zeros", "zeros", "zeros", "zeros",
                                         "zeros", "empty", "empty", "empty", "empty", "empty",
                                         "empty", "empty", "empty", "empty", "empty", "empty",
                                         "empty", "empty", "empty"]
        calls.clear()
        probe.ensure_ef(rec, 3)
        assert [c[0] for c in calls] == ["empty"] * 6
        calls.clear()
        probe.set_scalar(rec, "harvest_n", 0)
        probe.ensure_n(rec, 5)
        # the visit and mark group carries its prefix over through asarray
        assert ("asarray", None, None) in calls
    finally:
        undo()
    calls.clear()
    _Scratch(4, 2)
    assert calls == []


def test_patching_a_name_in_numpy_redirects(warm, monkeypatch):
    calls = []
    real_zeros = numpy.zeros

    def zeros(shape, dtype=None):
        calls.append((shape, dtype))
        return real_zeros(shape, dtype=dtype)

    monkeypatch.setattr(numpy, "zeros", zeros)
    _Scratch(4, 2)
    assert calls == [(4, numpy.int32)] * 4 + [(0, numpy.uint8), (4, numpy.float64)]
    monkeypatch.undo()
    calls.clear()
    _Scratch(4, 2)
    assert calls == []


def test_patching_a_dtype_in_numpy_redirects(warm, probe, monkeypatch):
    # A dtype the typed view refuses shows that the patched value was used.
    monkeypatch.setattr(numpy, "uint8", numpy.int8)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'uint8'"):
        _Scratch(4, 2)
    monkeypatch.undo()
    rec = _Scratch(4, 2)
    probe.ensure_dominated(rec, 3)
    assert probe.view(rec, "dominated")["array"].dtype == numpy.uint8


def test_removing_np_everywhere_is_a_name_error(warm, probe):
    rec = _Scratch(4, 2)
    del scratch.np
    try:
        with pytest.raises(NameError, match="name 'np' is not defined"):
            _Scratch(4, 2)
        with pytest.raises(NameError, match="name 'np' is not defined"):
            probe.ensure_ef(rec, 10)
    finally:
        scratch.np = numpy
    probe.ensure_ef(rec, 10)
    assert probe.view(rec, "pool_d")["len"] == 10


def test_patched_asarray_is_called_for_the_carry_over(warm, probe, monkeypatch):
    seen = []
    real = numpy.asarray

    def asarray(obj):
        seen.append(len(obj))
        return real(obj)

    rec = _Scratch(4, 2)
    monkeypatch.setattr(numpy, "asarray", asarray)
    probe.ensure_n(rec, 5)
    # cache_dist and cache_gen, then the four visit and mark arrays
    assert seen == [4] * 6


# ---- a patched numpy, whenever it was patched -----------------------------------

# Helpers of the child interpreter below: an allocator that hands every
# array out over the same memory, an asarray that records what it converts,
# and the outcome of a call.
PATCH_HELPERS = """
shared = numpy.zeros(1 << 12, dtype=numpy.uint8)
def one_memory(shape, dtype=None):
    return shared[:shape * numpy.dtype(dtype).itemsize].view(dtype)
converted = []
real_asarray = numpy.asarray
def recording_asarray(obj):
    converted.append(len(obj))
    return real_asarray(obj)
def outcome(call):
    try:
        call()
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    return "made"
def carried_over():
    rec = _Scratch(4, 2)
    probe.ensure_n(rec, 5)
    return converted
"""

# (the patch, what is looked at, what it must be).  A replacement of a
# routine is a stand-in: its arrays are checked for overlaps, and the
# carry-over goes through its asarray.  A rebound element type hands the
# record arrays of another type, which it refuses, also when NumPy's own
# np.zeros or np.empty made them.
PATCHED_NUMPY = {
    "empty hands out one memory": (
        "numpy.empty = one_memory", "outcome(lambda: _Scratch(4, 2))",
        "ValueError: array for disc_i overlaps the memory of cache_dist"),
    "zeros hands out one memory": (
        "numpy.zeros = one_memory", "outcome(lambda: _Scratch(4, 2))",
        "ValueError: array for visit_gen overlaps the memory of cache_gen"),
    # Replaced where NumPy defines it as well: no longer NumPy's own builtin.
    "empty replaced in NumPy's core too": (
        "numpy.empty = numpy._core._multiarray_umath.empty = one_memory",
        "outcome(lambda: _Scratch(4, 2))",
        "ValueError: array for disc_i overlaps the memory of cache_dist"),
    "asarray records": ("numpy.asarray = recording_asarray", "carried_over()", [4] * 6),
    # Bound in NumPy's core to another builtin of its own method table: a
    # builtin of NumPy's, but not the asarray it is bound as.  Called for
    # the carry-over, it gives a count (a NumPy scalar) that cannot be sliced.
    "asarray is another of NumPy's builtins": (
        "numpy.asarray = numpy._core._multiarray_umath.asarray = "
        "numpy._core._multiarray_umath.count_nonzero",
        "outcome(carried_over)", "IndexError: invalid index to scalar variable."),
    "uint8 is float64": (
        "numpy.uint8 = numpy.float64", "outcome(lambda: _Scratch(4, 2))",
        "ValueError: Buffer dtype mismatch, expected 'uint8' but got 'float64'"),
    "float64 is uint8": (
        "numpy.float64 = numpy.uint8", "outcome(lambda: _Scratch(4, 2))",
        "ValueError: Buffer dtype mismatch, expected 'float64' but got 'uint8'"),
    "int32 is float64": (
        "numpy.int32 = numpy.float64", "outcome(lambda: _Scratch(4, 2))",
        "ValueError: Buffer dtype mismatch, expected 'int32' but got 'float64'"),
}


@pytest.mark.parametrize("before_import", [True, False], ids=["before import", "after import"])
@pytest.mark.parametrize("patch, looked_at, expected", PATCHED_NUMPY.values(),
                         ids=PATCHED_NUMPY.keys())
def test_patched_numpy_is_a_stand_in(fresh_python, probe, before_import, patch, looked_at,
                                     expected):
    """What the module takes for NumPy's own is proved, not read from the
    numpy namespace as the import found it."""
    code = "\n".join([
        "import importlib.util, json, numpy",
        PATCH_HELPERS,
        f"if {before_import}:",
        f"    {patch}",
        "import quorvel.scratch",
        "from quorvel.scratch import _Scratch",
        f"if not {before_import}:",
        f"    {patch}",
        f"spec = importlib.util.spec_from_file_location('qv_probe', {probe.__file__!r})",
        "probe = importlib.util.module_from_spec(spec)",
        "spec.loader.exec_module(probe)",
        f"print(json.dumps({looked_at}))",
    ])
    assert json.loads(fresh_python(code).strip().splitlines()[-1]) == expected


# ---- bindings that change without touching a namespace ------------------------

def patched_module_type(calls, how):
    """A module type on which `empty` no longer reads the module's dictionary."""
    if how == "property":
        class Patched(types.ModuleType):
            @property
            def empty(self):
                calls.append("empty")
                return numpy.empty
    else:
        class Patched(types.ModuleType):
            def __getattribute__(self, name):
                if name == "empty":
                    calls.append("empty")
                return super().__getattribute__(name)
    return Patched


@pytest.mark.parametrize("how", ["property", "__getattribute__"])
def test_changing_the_class_of_np_redirects(warm, how):
    calls = []
    fake = recording_module([])
    scratch.np = fake
    _Scratch(4, 2)   # every name of fake seen at least once
    fake.__class__ = patched_module_type(calls, how)
    for _ in range(3):
        _Scratch(4, 2)
    assert calls == ["empty"] * 15 * 3
    fake.__class__ = types.ModuleType
    calls.clear()
    _Scratch(4, 2)
    assert calls == []


# ---- what the module remembers of `np` ----------------------------------------

class Token:
    """Held by each patched value, so a test can tell when the value is gone."""


def holding(token):
    """An `empty` that holds `token`."""
    real = numpy.empty
    return lambda shape, dtype=None, _t=token: real(shape, dtype=dtype)


def patch_numpy_empty(token, monkeypatch):
    monkeypatch.setattr(numpy, "empty", holding(token))


def stand_in(token):
    fake = recording_module([])
    fake.empty = holding(token)
    return fake


def rebind_np(token, monkeypatch):
    monkeypatch.setattr(scratch, "np", stand_in(token))


def rebind_builtins_np(token, monkeypatch):
    monkeypatch.delattr(scratch, "np")
    monkeypatch.setattr(builtins, "np", stand_in(token), raising=False)


@contextlib.contextmanager
def patched_with_token(tokens, monkeypatch, change):
    """A fresh Token, remembered in `tokens` by a weak reference and held
    only by what change(token, patch) binds, for the length of the block;
    the binding is undone as the block ends."""
    token = Token()
    tokens.append(weakref.ref(token))
    with monkeypatch.context() as patch:
        change(token, patch)
        del token
        yield


def alive(tokens) -> list:
    """The tokens not yet freed."""
    return [t for t in tokens if t() is not None]


@pytest.mark.parametrize("change", [patch_numpy_empty, rebind_np, rebind_builtins_np])
def test_superseded_values_are_freed(warm, monkeypatch, change):
    """However often the binding changes, what it was bound to before is let
    go once no allocation can still be using it."""
    # The token is held by the value of `empty` only: a module made after
    # threads have started may live for ever on a free-threaded 3.13.
    tokens = []
    for round_ in range(300):
        with patched_with_token(tokens, monkeypatch, change):
            fake = getattr(scratch, "np", None) or builtins.np
            _Scratch(1, 1)
        if fake is not numpy:
            fake.empty = None
        del fake
        if round_ % 50 == 0:
            gc.collect()
            assert len(alive(tokens)) <= 1
    _Scratch(1, 1)
    gc.collect()
    assert alive(tokens) == []


def test_values_seen_by_exited_threads_are_freed(warm, monkeypatch):
    tokens = []
    for _ in range(20):
        with patched_with_token(tokens, monkeypatch, patch_numpy_empty):
            worker = threading.Thread(target=_Scratch, args=(1, 1))
            worker.start()
            worker.join()
    # A thread lets go of what it saw only as it ends, which may come a
    # moment after join() returns; the next allocation on any thread frees it.
    deadline = time.monotonic() + 10
    while alive(tokens) and time.monotonic() < deadline:
        _Scratch(1, 1)
        gc.collect()
        time.sleep(0.01)
    assert alive(tokens) == []


class Keeping:
    """A stand-in for np that keeps every array it hands out."""

    def __init__(self):
        self.arrays = []

    def __getattr__(self, name):
        value = getattr(numpy, name)
        if name not in ("empty", "zeros"):
            return value

        def make(shape, dtype=None):
            self.arrays.append(value(shape, dtype=dtype))
            return self.arrays[-1]
        return make


def is_immortal(obj) -> bool:
    # 3.14 says so; 3.13 shows an immortal object's count as 2**32 - 1.
    known = getattr(sys, "_is_immortal", None)
    return known(obj) if known is not None else sys.getrefcount(obj) >= 2**32 - 1


def keeping_module():
    """The same as a module."""
    fake = recording_module([])
    fake.arrays = []
    for name in ("empty", "zeros"):
        def make(shape, dtype=None, _real=getattr(numpy, name)):
            fake.arrays.append(_real(shape, dtype=dtype))
            return fake.arrays[-1]
        setattr(fake, name, make)
    return fake


def bound_as_np(shim, patch):
    patch.setattr(scratch, "np", shim)


def bound_as_builtins_np(shim, patch):
    patch.delattr(scratch, "np")
    patch.setattr(builtins, "np", shim, raising=False)


def patched_into_numpy(shim, patch):
    patch.setattr(numpy, "empty", shim.empty)
    patch.setattr(numpy, "zeros", shim.zeros)


@pytest.mark.parametrize("unbind_first", [True, False], ids=["unbound, dropped", "dropped, unbound"])
@pytest.mark.parametrize("bind", [bound_as_np, bound_as_builtins_np, patched_into_numpy])
@pytest.mark.parametrize("make", [Keeping, keeping_module], ids=["object", "module"])
def test_a_stand_in_goes_with_its_binding(warm, monkeypatch, make, bind, unbind_first):
    """Once the record and the stand-in are dropped and np is NumPy again,
    nothing the module remembers keeps the stand-in or its arrays alive: no
    further allocation is needed to let them go."""
    shim = make()
    if is_immortal(shim):
        # Free-threaded 3.13 makes a new module immortal once any thread
        # other than the main one has started: nothing can free it.
        pytest.skip("this interpreter made the module stand-in immortal")
    with monkeypatch.context() as patch:
        bind(shim, patch)
        rec = _Scratch(4, 2)
        watched = [weakref.ref(shim)] + [weakref.ref(a) for a in shim.arrays]
        assert len(watched) == 22
        if not unbind_first:
            del rec, shim
    if unbind_first:
        del rec, shim
    gc.collect()
    assert [w() for w in watched if w() is not None] == []


# ---- Python code run by a look-up may allocate ----------------------------------

REENTRANT = {
    # A key of np's namespace, entered before "empty", that collides with it:
    # looking "empty" up calls the key's __eq__, which allocates a record.
    "key __eq__": """
        class Key:
            def __hash__(self):
                return hash("empty")
            def __eq__(self, other):
                if not busy:
                    busy.append(1)
                    try:
                        made.append(_Scratch(1, 1))
                    finally:
                        busy.pop()
                return False
        fake.__dict__[Key()] = 1
        populate(fake)
        scratch.np = fake
    """,
    # The namespace the module looked at last dies once `np` is rebound, and
    # a finaliser of one of its values allocates a record.
    "finaliser of a namespace": """
        class Dying:
            def __del__(self):
                made.append(_Scratch(1, 1))
        populate(fake)
        fake.dying = Dying()
        scratch.np = fake
        _Scratch(1, 1)
        scratch.np = numpy
        del fake
        _Scratch(1, 1)
        gc.collect()   # a module may be freed only by the collector
    """,
    # The value the module used last dies once it is replaced, and its
    # finaliser allocates a record.
    "finaliser of a value": """
        class DyingEmpty:
            def __call__(self, shape, dtype=None):
                return numpy.empty(shape, dtype=dtype)
            def __del__(self):
                made.append(_Scratch(1, 1))
        populate(fake)
        fake.empty = DyingEmpty()
        scratch.np = fake
        _Scratch(1, 1)
        fake.empty = numpy.empty
    """,
}


@pytest.mark.parametrize("setup", REENTRANT.values(), ids=REENTRANT.keys())
def test_allocation_inside_a_lookup_completes(fresh_python, setup):
    out = fresh_python(f"""
        import gc, types, numpy
        import quorvel.scratch as scratch
        from quorvel.scratch import _Scratch

        busy, made = [], []
        fake = types.ModuleType("fake")

        def populate(module):
            for name in ("empty", "zeros", "asarray", "float64", "int32", "uint8"):
                setattr(module, name, getattr(numpy, name))

        _Scratch(1, 1)
{textwrap.indent(textwrap.dedent(setup), " " * 8)}
        _Scratch(1, 1)
        print("made", len(made))
    """, timeout=60)
    last = out.split()
    assert last[-2] == "made" and int(last[-1]) >= 1, out

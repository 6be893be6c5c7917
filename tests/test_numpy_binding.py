"""`np` is looked up afresh at every allocation, also once the module has
looked it up many times before: a rebinding of `np`, of a name in the numpy
module it refers to, or of `np` among the builtins redirects the very next
allocation, and undoing it restores NumPy."""

import builtins
import types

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

"""grown, called the way a consumer calls it: through the pointer taken from
the "grown" capsule of __pyx_capi__ (probe.grown)."""

import traceback

import numpy as np
import pytest

GROWN_ENTRY = "quorvel.scratch.grown"


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


class Untouchable:
    """An `old` that fails the moment anything converts or indexes it."""

    class Touched(Exception):
        pass

    def __array__(self, *args, **kwargs):
        raise self.Touched("old was looked at")

    def __len__(self):
        raise self.Touched("old was looked at")

    def __getitem__(self, key):
        raise self.Touched("old was looked at")


ANY_OLD = [None, Untouchable(), "not an array", np.arange(3.0)]


@pytest.mark.parametrize("old", ANY_OLD, ids=["None", "untouchable", "str", "array"])
@pytest.mark.parametrize("dtype", [np.float64, np.int32])
def test_keep_0_never_looks_at_old(probe, np_shim, old, dtype):
    shim = np_shim()
    plain = probe.grown(old, 0, 6, dtype)
    zeroed = probe.grown(old, 0, 6, dtype, (1, 1))
    for new in (plain, zeroed):
        assert isinstance(new, np.ndarray)
        assert new.shape == (6,) and new.dtype == dtype
    assert zeroed.tolist() == [0] * 6
    assert [call[0] for call in shim.calls] == ["empty", "zeros"]


@pytest.mark.parametrize("dtype", [np.float64, np.int32])
@pytest.mark.parametrize("opts, routine", [
    (None, "empty"),
    ((0, 0), "empty"),
    ((0, 1), "empty"),      # the count governs: zero is not read
    ((1, 0), "empty"),
    ((1, 1), "zeros"),
    ((1, -3), "zeros"),     # zero is read as a boolean
    ((2, 1), "zeros"),      # a count of at least 1 reads the value
])
def test_keep_equal_to_old(probe, np_shim, dtype, opts, routine):
    old = np.array([5, -2, 9, 4], dtype=dtype)
    shim = np_shim()
    new = probe.grown(old, len(old), 10, dtype, opts)
    assert [call[0] for call in shim.calls] == [routine]
    assert new.shape == (10,) and new.dtype == dtype
    assert new[:4].tolist() == old.tolist()
    if routine == "zeros":
        assert new[4:].tolist() == [0] * 6
    assert not np.shares_memory(new, old)


@pytest.mark.parametrize("opts", [None, (1, 1)])
def test_keep_1_copies_one_element(probe, opts):
    new = probe.grown(np.array([7, 8, 9], dtype=np.int32), 1, 4, np.int32, opts)
    assert new[0] == 7
    if opts:
        assert new[1:].tolist() == [0, 0, 0]


@pytest.mark.parametrize("keep, expected", [
    (-2, [1, 2, 3, 0, 0]),   # any nonzero keep takes the slice, negative too
    (3, [1, 2, 3, 0, 0]),
    (5, [1, 2, 3, 4, 5]),
])
def test_keep_follows_slice_rules(probe, keep, expected):
    old = np.array([1, 2, 3, 4, 5], dtype=np.int32)
    assert probe.grown(old, keep, 5, np.int32, (1, 1)).tolist() == expected


def test_negative_keep_looks_at_old(probe):
    # keep 0 skips `old`; keep -1 converts and slices it, and a 0-d array
    # cannot be sliced.
    assert probe.grown(None, 0, 3, np.int32).shape == (3,)
    with pytest.raises(IndexError) as info:
        probe.grown(None, -1, 3, np.int32)
    assert GROWN_ENTRY in entry_names(info.value)


def test_carry_over_converts_old_with_asarray(probe):
    assert probe.grown([4, 5], 2, 3, np.int32, (1, 1)).tolist() == [4, 5, 0]
    with pytest.raises(Untouchable.Touched) as info:
        probe.grown(Untouchable(), 1, 3, np.int32)
    assert GROWN_ENTRY in entry_names(info.value)


# Old arrays that are NumPy's own but not a plain copy of the new one's
# elements: the carry-over must convert them as the slice assignment does.
OTHER_LAYOUTS = {
    "other dtype": (lambda: np.array([1.5, -2.5, 3.5, 7.0]), np.int32),
    "narrower dtype": (lambda: np.array([1, -2, 3, 70000], dtype=np.int32), np.float64),
    "byte-swapped": (lambda: np.array([1, -2, 3, 4], dtype=">i4"), np.int32),
    "strided": (lambda: np.arange(8, dtype=np.int32)[::2], np.int32),
    "reversed": (lambda: np.arange(4.0)[::-1], np.float64),
    "reinterpreted": (lambda: np.arange(4.0).view(np.int32), np.int32),
    "two-dimensional": (lambda: np.arange(8, dtype=np.int32).reshape(4, 2)[:, 0], np.int32),
}


@pytest.mark.parametrize("case", OTHER_LAYOUTS)
@pytest.mark.parametrize("opts", [None, (1, 1)])
def test_carry_over_from_other_layouts_converts(probe, case, opts):
    make_old, dtype = OTHER_LAYOUTS[case]
    old = make_old()
    expected = np.zeros(6, dtype=dtype)
    expected[:3] = np.asarray(old)[:3]
    new = probe.grown(old, 3, 6, dtype, opts)
    assert new.dtype == dtype and new[:3].tolist() == expected[:3].tolist()


def test_keep_beyond_old_broadcasts_when_it_can(probe):
    # old[:4] is all of the one-element old; NumPy broadcasts it over new[:4].
    new = probe.grown(np.array([6.5]), 4, 6, np.float64, (1, 1))
    assert new.tolist() == [6.5] * 4 + [0.0, 0.0]


@pytest.mark.parametrize("old_len, keep, new_len", [
    (3, 5, 10),    # old[:5] has 3 elements, new[:5] has 5
    (10, 20, 5),   # old[:20] has 10 elements, new[:20] has 5
])
@pytest.mark.parametrize("opts", [None, (1, 1)])
def test_keep_beyond_old_that_cannot_broadcast(probe, old_len, keep, new_len, opts):
    old = np.arange(old_len, dtype=np.float64)
    before = old.copy()
    with pytest.raises(ValueError, match="broadcast") as info:
        probe.grown(old, keep, new_len, np.float64, opts)
    names = entry_names(info.value)
    assert GROWN_ENTRY in names
    # The entry is the innermost: NumPy's own error has no Python frame.
    assert names[-1] == GROWN_ENTRY
    assert old.tolist() == before.tolist()


@pytest.mark.parametrize("opts", [None, (1, 1)])
@pytest.mark.parametrize("shape", [-1, -100])
def test_negative_shape(probe, opts, shape):
    with pytest.raises(ValueError, match="negative") as info:
        probe.grown(np.arange(3.0), 2, shape, np.float64, opts)
    assert entry_names(info.value)[-1] == GROWN_ENTRY


@pytest.mark.parametrize("opts", [None, (1, 1)])
def test_old_is_never_written(probe, opts):
    old = np.array([3.0, 1.0, 4.0, 1.0, 5.0])
    old.flags.writeable = False   # any write into old would raise
    new = probe.grown(old, 5, 8, np.float64, opts)
    new[:] = -1.0
    assert old.tolist() == [3.0, 1.0, 4.0, 1.0, 5.0]
    assert not np.shares_memory(new, old)


def test_np_is_looked_up_at_every_call(probe, np_shim, monkeypatch):
    import quorvel.scratch as scratch

    first = np_shim()
    probe.grown(None, 0, 2, np.int32)
    second = np_shim()
    probe.grown(None, 0, 3, np.int32, (1, 1))
    assert [(c[0], c[1]) for c in first.calls] == [("empty", (2,))]
    assert [(c[0], c[1]) for c in second.calls] == [("zeros", (3,))]
    np_shim.restore()
    assert probe.grown(None, 0, 4, np.int32).shape == (4,)
    assert len(first.calls) == len(second.calls) == 1

    monkeypatch.delattr(scratch, "np")
    with pytest.raises(NameError, match="'np'") as info:
        probe.grown(None, 0, 4, np.int32)
    assert entry_names(info.value)[-1] == GROWN_ENTRY


@pytest.mark.parametrize("opts, routine", [(None, "empty"), ((1, 1), "zeros")])
def test_shape_and_dtype_are_handed_on_unchanged(probe, np_shim, opts, routine):
    shim = np_shim()
    shape = (2, 3)
    dtype = np.dtype("int16")
    new = probe.grown(None, 0, shape, dtype, opts)
    [(called, args, kwargs)] = shim.calls
    assert called == routine
    assert len(args) == 1 and args[0] is shape
    assert list(kwargs) == ["dtype"] and kwargs["dtype"] is dtype
    assert new.shape == (2, 3) and new.dtype == np.int16


def test_allocation_errors_pass_through(probe, np_shim):
    failure = MemoryError("no room")

    def refuse(routine, *args, **kwargs):
        raise failure

    np_shim(refuse)
    with pytest.raises(MemoryError) as info:
        probe.grown(np.arange(3.0), 3, 10, np.float64)
    assert info.value is failure
    names = entry_names(info.value)
    assert GROWN_ENTRY in names and names[-1] == "refuse"

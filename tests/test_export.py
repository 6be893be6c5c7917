"""The C-level export: the "grown" capsule of __pyx_capi__, the method table
capsule in the type's dictionary, and the refusal of pickling and copying."""

import copy
import ctypes
import pickle

import numpy as np
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch
from record_model import GROUPS, NODE_FIELDS

GROWN_SIGNATURE = (
    "PyObject *(PyObject *, Py_ssize_t, PyObject *, PyObject *, "
    "struct __pyx_opt_args_7quorvel_7scratch_grown *__pyx_optional_args)"
)
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"

# Own prototypes of the capsule functions, so that no other test's settings
# of ctypes.pythonapi attributes matter (and none of ours leak).
capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))
capsule_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(
    ("PyCapsule_GetName", ctypes.pythonapi))


class OptArgs(ctypes.Structure):
    _fields_ = [("n_supplied", ctypes.c_int), ("value", ctypes.c_int)]


# ---- the function table -------------------------------------------------------

def test_function_table_holds_grown_only():
    capi = scratch.__dict__["__pyx_capi__"]
    assert type(capi) is dict
    assert list(capi) == ["grown"]
    assert type(capi["grown"]).__name__ == "PyCapsule"


def test_grown_capsule_is_named_by_its_signature():
    capsule = scratch.__pyx_capi__["grown"]
    name = capsule_name(capsule)
    assert len(GROWN_SIGNATURE) == 126
    assert name == GROWN_SIGNATURE.encode()
    for wrong in (None, b"grown", GROWN_SIGNATURE[:-1].encode()):
        with pytest.raises(ValueError):
            capsule_pointer(capsule, wrong)


def test_grown_capsule_pointer_is_what_the_consumer_calls(probe):
    capsule = scratch.__pyx_capi__["grown"]
    address = capsule_pointer(capsule, GROWN_SIGNATURE.encode())
    assert address and address == probe.api_ptrs()["grown"]
    grown = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t,
                              ctypes.py_object, ctypes.py_object,
                              ctypes.POINTER(OptArgs))(address)
    old = np.array([4.0, 5.0, 6.0])
    zeroed = grown(old, 2, 5, np.float64, ctypes.byref(OptArgs(1, 1)))
    assert zeroed.tolist() == [4.0, 5.0, 0.0, 0.0, 0.0]
    assert zeroed.tolist() == probe.grown(old, 2, 5, np.float64, (1, 1)).tolist()
    plain = grown(old, 3, 4, np.float64, None)
    assert plain.dtype == np.float64 and plain[:3].tolist() == [4.0, 5.0, 6.0]


def test_not_callable_from_python():
    rec = _Scratch(2, 2)
    assert not hasattr(scratch, "grown")
    for name in ("ensure_harvest", "ensure_n", "ensure_dominated", "ensure_ef", "ensure_lvl"):
        assert not hasattr(rec, name) and not hasattr(_Scratch, name)


# ---- the method table -------------------------------------------------------

SLOTS = ("ensure_harvest", "ensure_n", "ensure_dominated", "ensure_ef", "ensure_lvl")


def method_table_address():
    return capsule_pointer(_Scratch.__dict__["__pyx_vtable__"], None)


def test_method_table_capsule_is_unnamed(probe):
    capsule = _Scratch.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert _Scratch.__pyx_vtable__ is capsule
    assert capsule_name(capsule) is None
    for wrong in (b"", b"__pyx_vtable__", GROWN_SIGNATURE.encode()):
        with pytest.raises(ValueError):
            capsule_pointer(capsule, wrong)
    address = method_table_address()
    assert address == probe.api_ptrs()["methods"]


def test_every_record_points_to_the_one_table(probe):
    class Sub(_Scratch):
        pass

    address = method_table_address()
    assert probe.methods_ptr(_Scratch(1, 1)) == address
    assert probe.methods_ptr(_Scratch(0, 0)) == address
    assert probe.methods_ptr(Sub(3, 2)) == address


def test_slots_are_filled_and_distinct(probe):
    slots = list((ctypes.c_void_p * len(SLOTS)).from_address(method_table_address()))
    assert all(slots)
    assert len(set(slots)) == len(SLOTS)
    assert slots == probe.api_ptrs()["slots"]


def _call_slot(index, rec, arg):
    """Call the table entry at `index` on `rec` the way a consumer built
    against the table does, without going through the header's names."""
    address = (ctypes.c_void_p * len(SLOTS)).from_address(method_table_address())[index]
    argument = {0: ctypes.c_ssize_t, 1: ctypes.c_int32}.get(index, ctypes.c_int)
    extra = [ctypes.c_void_p] if index == 1 else []
    fn = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, argument, *extra)(address)
    fn(id(rec), arg, *([None] if extra else []))


@pytest.mark.parametrize("index, grows", [
    (0, dict.fromkeys(GROUPS["harvest"], 16)),
    (1, dict.fromkeys(NODE_FIELDS, 16)),
    (2, {"dominated": 16}),
    (3, dict.fromkeys(GROUPS["search"], 16)),
    (4, {"lvl_cnt": 64, "lvl_i": 16 * 64, "lvl_d": 16 * 64}),
], ids=SLOTS)
def test_slot_order(probe, fields, index, grows):
    rec = _Scratch(4, 2)
    before = {name: fields.length(rec, name) for name in fields.names}
    _call_slot(index, rec, 16)
    after = {name: fields.length(rec, name) for name in fields.names}
    assert after == {**before, **grows}
    assert probe.get_scalar(rec, "lvl_stride") == (16 if SLOTS[index] == "ensure_lvl" else 0)


def test_slot_failure_raises_through_the_table(fields, monkeypatch):
    rec = _Scratch(4, 2)
    monkeypatch.delattr(scratch, "np")
    with pytest.raises(NameError):
        _call_slot(3, rec, 16)
    assert fields.length(rec, "pool_d") == 2


# ---- pickling and copying ---------------------------------------------------

class Plain(_Scratch):
    pass


class Reducing(_Scratch):
    def __reduce__(self):
        return (type(self), (5, 3))


class ReducingEx(_Scratch):
    def __reduce_ex__(self, protocol):
        return (type(self), (6, 1))


def type_error_leaving_state(fields, rec, attempt) -> str:
    """Marks rec's fields, requires attempt(rec) to raise TypeError and to
    leave every field and scalar as it was; returns the error's message."""
    fields.mark(rec)
    before = fields.state(rec)
    with pytest.raises(TypeError) as info:
        attempt(rec)
    assert fields.state(rec) == before
    return str(info.value)


REFUSED = [
    *[pytest.param(lambda r, p=p: pickle.dumps(r, protocol=p), id=f"dumps-{p}")
      for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    pytest.param(pickle.dumps, id="dumps-default"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda r: r.__reduce_ex__(2), id="reduce_ex-2"),
    pytest.param(lambda r: r.__reduce_ex__(0), id="reduce_ex-0"),
    pytest.param(lambda r: r.__reduce__(), id="reduce"),
    pytest.param(lambda r: _Scratch.__reduce__(r), id="reduce-unbound"),
    pytest.param(lambda r: r.__setstate__(None), id="setstate"),
    pytest.param(lambda r: r.__setstate__(__pyx_state=None), id="setstate-keyword"),
    pytest.param(lambda r: r.__setstate__({"cache_hits": 1}), id="setstate-dict"),
    pytest.param(lambda r: r.__setstate__((1, 2, 3)), id="setstate-tuple"),
]


@pytest.mark.parametrize("kind", [_Scratch, Plain])
@pytest.mark.parametrize("attempt", REFUSED)
def test_pickling_is_refused(fields, kind, attempt):
    assert type_error_leaving_state(fields, kind(4, 2), attempt) == REFUSAL


@pytest.mark.parametrize("attempt, method", [
    (lambda r: r.__setstate__(), "__setstate__"),
    (lambda r: r.__setstate__(None, None), "__setstate__"),
    (lambda r: r.__setstate__(state=None), "__setstate__"),
    (lambda r: r.__setstate__(None, __pyx_state=None), "__setstate__"),
    (lambda r: r.__setstate__(None, extra=1), "__setstate__"),
    (lambda r: r.__reduce__(None), "__reduce__"),
    (lambda r: r.__reduce__(protocol=2), "__reduce__"),
])
def test_bad_arguments_fail_before_the_refusal(fields, attempt, method):
    message = type_error_leaving_state(fields, _Scratch(4, 2), attempt)
    assert message != REFUSAL
    assert method in message


def test_pickling_methods_have_no_docstring():
    for name in ("__reduce__", "__setstate__"):
        assert name in _Scratch.__dict__
        assert _Scratch.__dict__[name].__doc__ is None


@pytest.mark.parametrize("kind, node_cap, ef_cap", [(Reducing, 5, 3), (ReducingEx, 6, 1)])
@pytest.mark.parametrize("duplicate", [
    lambda r: pickle.loads(pickle.dumps(r)),
    lambda r: pickle.loads(pickle.dumps(r, protocol=0)),
    copy.copy,
    copy.deepcopy,
], ids=["pickle", "pickle-0", "copy", "deepcopy"])
def test_subclass_with_its_own_pickling(fields, kind, node_cap, ef_cap, duplicate):
    rec = kind(2, 2)
    twin = duplicate(rec)
    assert type(twin) is kind and twin is not rec
    assert fields.length(twin, "visit_gen") == node_cap
    assert fields.length(twin, "pool_d") == ef_cap
    assert fields.length(rec, "visit_gen") == 2

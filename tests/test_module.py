"""Module initialisation: the namespace it leaves, the type it readies, and
how a second import, a second interpreter or a missing NumPy are handled."""

from __future__ import annotations

import ast
import builtins
import gc
import json
import sysconfig
import textwrap
import traceback
import types
import weakref

import numpy
import pytest

import quorvel.scratch as scratch
from quorvel.scratch import _Scratch

MODULE_DOC = "\n".join([
    "Per-insert / per-query working state.",
    "",
    "The class is declared in scratch, which is where its fields and the",
    "reasoning about them live; this file holds the bodies. Split out of fast",
    "purely for size -- nothing about it is specific to either index class.",
]) + "\n"

CLASS_DOC = "\n".join([
    "All the mutable scratch a single insert or query touches, owned",
    "    separately from the graph so concurrent operations can each hold one.",
    "",
    "    Every field is described where it is declared, in scratch; this file",
    "    is only how they are allocated and grown. Two sizing families run through",
    "    the methods below: the node-indexed arrays follow the node count",
    "    (ensure_n) and the search buffers follow ef (ensure_ef). Those are also",
    "    exactly the arrays that get duplicated per worker thread, which is why",
    "    ensure_n can be told to skip the distance cache.",
])

CINIT = "quorvel.scratch._Scratch.__cinit__"
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")

Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def child_facts(fresh_python, code: str, **kwargs) -> dict:
    """Run code in a new interpreter; it prints one JSON object as its last line."""
    return json.loads(fresh_python(code, **kwargs).strip().splitlines()[-1])


# ---- the namespace and the docstrings ------------------------------------------

def test_namespace_holds_exactly_the_module_names():
    assert set(vars(scratch)) == {
        "__doc__", "__name__", "__loader__", "__file__", "__package__", "__spec__",
        "__builtins__", "__pyx_capi__", "_Scratch", "np",
    }
    spec = scratch.__spec__
    assert scratch.__name__ == spec.name == "quorvel.scratch"
    assert scratch.__package__ == spec.parent == "quorvel"
    assert scratch.__loader__ is spec.loader
    assert scratch.__file__ == spec.origin
    assert scratch.__builtins__ is builtins
    assert scratch.np is numpy
    assert isinstance(scratch.__pyx_capi__, dict)
    assert scratch._Scratch is _Scratch


def test_docstrings_character_for_character():
    assert scratch.__doc__ == MODULE_DOC
    assert _Scratch.__doc__ == CLASS_DOC


def test_type_names():
    assert _Scratch.__module__ == "quorvel.scratch"
    assert _Scratch.__name__ == "_Scratch"
    assert _Scratch.__qualname__ == "_Scratch"
    assert repr(_Scratch) == "<class 'quorvel.scratch._Scratch'>"


# ---- the type and its records --------------------------------------------------

def test_type_shape():
    assert _Scratch.__bases__ == (object,)
    assert _Scratch.__itemsize__ == 0
    assert _Scratch.__dictoffset__ == 0
    assert _Scratch.__weakrefoffset__ == 0
    flags = _Scratch.__flags__
    assert flags & Py_TPFLAGS_BASETYPE
    assert not flags & Py_TPFLAGS_HAVE_GC
    assert not flags & Py_TPFLAGS_HEAPTYPE
    # No initialiser of its own: construction is all in the creation slot.
    assert _Scratch.__init__ is object.__init__


def test_type_offers_only_the_pickling_methods():
    own = vars(_Scratch)
    callables = {name for name, value in own.items() if callable(value)}
    assert callables == {"__new__", "__reduce__", "__setstate__"}
    data_descriptors = {name for name, value in own.items()
                        if hasattr(type(value), "__set__") or hasattr(type(value), "__delete__")}
    assert data_descriptors == set()


def test_record_has_no_dict_weakref_or_gc_tracking():
    rec = _Scratch(3, 2)
    assert not hasattr(rec, "__dict__")
    with pytest.raises(AttributeError):
        rec.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(rec)
    assert not gc.is_tracked(rec)


def test_no_field_is_visible_from_python(probe):
    rec = _Scratch(3, 2)
    names = set(probe.layout())   # every field of the layout, and the method pointer
    assert len(names) == 31
    for name in sorted(names):
        with pytest.raises(AttributeError):
            getattr(rec, name)
        with pytest.raises(AttributeError):
            setattr(rec, name, 0)
        with pytest.raises(AttributeError):
            delattr(rec, name)


@pytest.mark.parametrize("change", [
    lambda: setattr(_Scratch, "extra", 1),
    lambda: setattr(_Scratch, "__reduce__", None),
    lambda: setattr(_Scratch, "__pyx_vtable__", None),
    lambda: delattr(_Scratch, "__setstate__"),
    lambda: delattr(_Scratch, "__pyx_vtable__"),
], ids=["new", "set-method", "set-capsule", "del-method", "del-capsule"])
def test_readied_type_is_immutable(change):
    before = dict(vars(_Scratch))
    with pytest.raises(TypeError):
        change()
    assert dict(vars(_Scratch)) == before


def test_type_can_be_subclassed(probe):
    class Derived(_Scratch):
        pass

    rec = Derived(3, 2)
    assert isinstance(rec, _Scratch) and type(rec) is Derived
    assert probe.view(rec, "cache_dist")["len"] == 3


# ---- traceback entries -----------------------------------------------------------

@pytest.mark.parametrize("args", [(4,), ("four", 2), (-1, 2)],
                         ids=["arguments", "conversion", "allocation"])
def test_failing_construction_adds_a_real_frame(args):
    with pytest.raises((TypeError, ValueError)) as caught:
        _Scratch(*args)
    entries = traceback.extract_tb(caught.value.__traceback__)
    assert [e.name for e in entries].count(CINIT) == 1
    tb = caught.value.__traceback__
    frames = []
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    ours = [f for f in frames if f.f_code.co_name == CINIT]
    assert len(ours) == 1 and isinstance(ours[0], types.FrameType)
    text = "".join(traceback.format_exception(caught.value))
    assert f"in {CINIT}" in text


# ---- np is reached through the namespace ---------------------------------------------

@pytest.fixture
def without_np(monkeypatch):
    """quorvel.scratch with no `np` anywhere it looks (namespace, builtins)."""
    monkeypatch.delattr(builtins, "np", raising=False)
    monkeypatch.delattr(scratch, "np")
    return monkeypatch


def test_deleted_np_fails_construction_until_bound_again(without_np, probe):
    with pytest.raises(NameError) as caught:
        _Scratch(3, 2)
    assert str(caught.value) == "name 'np' is not defined"
    assert CINIT in [e.name for e in traceback.extract_tb(caught.value.__traceback__)]

    scratch.np = numpy
    rec = _Scratch(3, 2)
    assert probe.view(rec, "pool_d")["len"] == 2


def test_deleted_np_fails_growth_until_bound_again(monkeypatch, probe):
    rec = _Scratch(3, 2)
    before = probe.view(rec, "pool_d")
    monkeypatch.delattr(builtins, "np", raising=False)
    monkeypatch.delattr(scratch, "np")
    with pytest.raises(NameError) as caught:
        probe.ensure_ef(rec, 10)
    assert str(caught.value) == "name 'np' is not defined"
    after = probe.view(rec, "pool_d")
    assert (after["len"], after["array"]) == (before["len"], before["array"])

    scratch.np = numpy
    probe.ensure_ef(rec, 10)
    assert probe.view(rec, "pool_d")["len"] == 10


# ---- one module per process --------------------------------------------------------

def test_reimport_and_reload_give_the_same_objects(fresh_python):
    facts = child_facts(fresh_python, """
        import importlib, json, sys
        import quorvel
        import quorvel.scratch as first
        names = dict(vars(first))
        # A marker binding that a second run of initialisation would replace.
        marker = type(sys)("not_numpy")
        first.np = marker
        del sys.modules["quorvel.scratch"]
        second = importlib.import_module("quorvel.scratch")
        reloaded = importlib.reload(second)
        own = ("_Scratch", "__pyx_capi__", "__builtins__")
        facts = {
            "same module": second is first,
            "registered": sys.modules["quorvel.scratch"] is first,
            "package attribute": quorvel.scratch is first,
            "reload returns it": reloaded is first,
            "same names": sorted(vars(first)) == sorted(names),
            "same objects": all(vars(first)[k] is names[k] for k in own),
            # The import system sets the docstring again from the definition.
            "same docstring": first.__doc__ == names["__doc__"],
            "same capsule": first.__pyx_capi__["grown"] is names["__pyx_capi__"]["grown"],
            "np left alone": first.np is marker,
        }
        first.np = names["np"]
        facts["constructs"] = type(first._Scratch(2, 2)) is names["_Scratch"]
        print(json.dumps(facts))
    """)
    assert facts == dict.fromkeys(facts, True)


def test_initialisation_of_a_second_module_object_is_refused(fresh_python):
    facts = child_facts(fresh_python, """
        import ctypes, json, types
        import quorvel.scratch as m

        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(m)
        names = dict(vars(m))

        other = types.ModuleType("quorvel.scratch")
        try:
            api.PyModule_ExecDef(other, definition)
        except BaseException as exc:
            refused = [type(exc).__name__, str(exc)]
        else:
            refused = None
        marker = types.ModuleType("not_numpy")
        m.np = marker
        again = api.PyModule_ExecDef(m, definition)
        print(json.dumps({
            "refused": refused,
            "other untouched": sorted(vars(other)) == sorted(vars(types.ModuleType("x"))),
            "same module again": again,
            "np left alone": m.np is marker,
            "namespace kept": all(vars(m)[k] is v for k, v in names.items() if k != "np"),
        }))
    """)
    assert facts == {
        "refused": ["RuntimeError", "Module 'scratch' has already been imported. "
                                    "Re-initialisation is not supported."],
        "other untouched": True,
        "same module again": 0,
        "np left alone": True,
        "namespace kept": True,
    }


SUB_IMPORT = '''if True:
    import sys

    def outcome(name):
        try:
            __import__(name)
        except BaseException as exc:
            return [type(exc).__name__, str(exc)]
        return ["ok", ""]

    if {block_numpy}:
        sys.modules["numpy"] = None
        print("NUMPY " + repr(outcome("numpy")), flush=True)
    print("SUB " + repr(outcome("quorvel.scratch")), flush=True)
'''


@pytest.mark.parametrize("first, block_numpy", [
    ("main", False),
    ("sub", False),
    ("sub", True),      # the sub-interpreter's import fails: it claims nothing
], ids=["main-first", "sub-first", "sub-first-failing"])
def test_second_interpreter_is_refused(fresh_python, first, block_numpy):
    pytest.importorskip("_interpreters")
    out = fresh_python(f"""
        import _interpreters

        def in_sub():
            # A shared GIL and no extension check: only the module's own
            # one-interpreter rule can refuse the import.
            iid = _interpreters.create(_interpreters.new_config("legacy"))
            try:
                failure = _interpreters.exec(iid, {SUB_IMPORT.format(block_numpy=block_numpy)!r})
            finally:
                _interpreters.destroy(iid)
            assert failure is None, failure

        def in_main():
            try:
                import quorvel.scratch
                quorvel.scratch._Scratch(4, 2)   # and it works
            except BaseException as exc:
                return [type(exc).__name__, str(exc)]
            return ["ok", ""]

        if {first!r} == "main":
            main = in_main()
            in_sub()
        else:
            in_sub()
            main = in_main()
        print("MAIN " + repr(main), flush=True)
    """)
    lines = dict(line.split(" ", 1) for line in out.splitlines()
                 if line.startswith(("NUMPY ", "SUB ", "MAIN ")))
    sub, main = ast.literal_eval(lines["SUB"]), ast.literal_eval(lines["MAIN"])
    refused = ["ImportError", INTERPRETER_CHANGE]
    if first == "main":
        assert main == ["ok", ""]
        assert sub == refused
    else:
        if block_numpy:
            assert sub == ast.literal_eval(lines["NUMPY"])
        else:
            # Whether NumPy itself works in a sub-interpreter is NumPy's
            # business; the module must not have refused it there.
            assert sub != refused
        # Only an import that succeeded claims the process; one that failed
        # leaves it as if it had never started.
        assert main == (refused if sub == ["ok", ""] else ["ok", ""])


NUMPY_MISSING = """
    import json, sys, traceback

    class Hide:
        # Makes NumPy look uninstalled to the import system.
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    hide = Hide()
    if MODE == "registry":
        sys.modules["numpy"] = None
    else:
        sys.meta_path.insert(0, hide)

    def outcome(name):
        try:
            __import__(name)
        except ImportError as exc:
            return exc
        return None

    expected = outcome("numpy")
    failed = outcome("quorvel.scratch")
    facts = {
        "numpy's error": [type(expected).__name__, str(expected)],
        "import error": failed and [type(failed).__name__, str(failed)],
        "init entry": failed is not None and "init quorvel.scratch" in
            [e.name for e in traceback.extract_tb(failed.__traceback__)],
        "left registered": "quorvel.scratch" in sys.modules,
    }

    if MODE == "registry":
        del sys.modules["numpy"]
    else:
        sys.meta_path.remove(hide)
    import numpy
    import quorvel.scratch as m
    rec = m._Scratch(3, 2)
    facts["retry"] = {
        "np": m.np is numpy,
        "type": type(rec) is m._Scratch,
        "names": sorted(k for k in vars(m) if not k.startswith("__")),
    }
    print(json.dumps(facts))
"""


@pytest.mark.parametrize("mode", ["registry", "finders"])
def test_numpy_missing_then_present(fresh_python, mode):
    facts = child_facts(fresh_python, f"MODE = {mode!r}\n" + textwrap.dedent(NUMPY_MISSING))
    assert facts["numpy's error"][0] in ("ImportError", "ModuleNotFoundError")
    assert facts["import error"] == facts["numpy's error"]
    assert facts["init entry"] is True
    assert facts["left registered"] is False
    assert facts["retry"] == {"np": True, "type": True, "names": ["_Scratch", "np"]}


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_import_keeps_the_gil_disabled(fresh_python):
    # An empty PYTHON_GIL counts as unset, so the build's default applies.
    facts = child_facts(fresh_python, """
        import json, sys
        import quorvel.scratch
        quorvel.scratch._Scratch(4, 2)
        print(json.dumps({"gil": sys._is_gil_enabled()}))
    """, env={"PYTHON_GIL": ""})
    assert facts == {"gil": False}

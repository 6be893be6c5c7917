"""Consumers in C, C++ and Cython, built against the installed package.

Each consumer creates records, grows them through the method table, reads
and writes the fields through the layout and calls grown; these tests check
what they report against the growth rules, against the probe's reading of
the very same records, and against each other.  The headers themselves are
compiled strictly, the C++ conveniences are checked to cost nothing in the
generated code, and a Cython consumer built against a stale, larger record
must be refused at import.
"""

from __future__ import annotations

import ast
import ctypes
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import weakref
from pathlib import Path

import numpy as np
import pytest

import quorvel
import quorvel.scratch as scratch
from quorvel.scratch import _Scratch

from conftest import build_extension, load_extension
from record_model import GROUPS, NODE_FIELDS, TABLE, ZERO_FILLED, construction_lengths

CONSUMERS = Path(__file__).resolve().parent / "consumers"
PACKAGE = Path(quorvel.__file__).resolve().parent
LANGS = ["c", "cpp", "cython"]

# The record's thirty fields in layout order, with the element type of each
# array (a NumPy type) or the width of each scalar (a ctypes type): the ABI
# that the three consumers and the probe are all built against.
SCALAR_TYPES = {"i32": ctypes.c_int32, "i64": ctypes.c_int64, "ssize": ctypes.c_ssize_t}
FIELDS = [(f.name, getattr(np, f.kind) if f.group else SCALAR_TYPES[f.kind]) for f in TABLE]
POSITION = {name: k for k, (name, _) in enumerate(FIELDS, start=1)}
ARRAYS = {name: t for name, t in FIELDS if isinstance(t, type) and issubclass(t, np.generic)}
SCALARS = {name: t for name, t in FIELDS if name not in ARRAYS}
SEARCH = GROUPS["search"]


def pattern(name: str, start: int, stop: int) -> np.ndarray:
    """What every consumer writes at elements start..stop of an array field."""
    p, k = POSITION[name], np.arange(start, stop)
    dtype = ARRAYS[name]
    if dtype is np.float64:
        return p * 1000 + k + 0.25
    if dtype is np.int32:
        return (p * 1000 + k).astype(np.int32)
    return ((p * 7 + k) & 0xFF).astype(np.uint8)


def scalar_pattern(name: str) -> int:
    """What every consumer writes into a scalar it owns."""
    p = POSITION[name]
    return (p << 33) + 7 if SCALARS[name] is ctypes.c_int64 else -(p * 1000 + 7)


# ---- building ---------------------------------------------------------------

def compiler(lang: str) -> list[str]:
    name = os.environ.get("CC", "cc") if lang == "c" else os.environ.get("CXX", "c++")
    return shlex.split(name)


def compile_flags(instrumented: bool = True) -> list[str]:
    """Include paths, plus the extra consumer flags (sanitizers) unless the
    test compares generated code, which instrumentation changes."""
    extra = shlex.split(os.environ.get("QUORVEL_CONSUMER_FLAGS", "")) if instrumented else []
    return [f"-I{quorvel.get_include()}", f"-I{sysconfig.get_paths()['include']}", *extra]


def run_compiler(cmd: list[str]) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(cmd, capture_output=True, text=True, env=env)


def cythonize(pyx: Path, name: str, out_dir: Path, include: list[Path]) -> tuple[Path, set[Path]]:
    """Translate one .pyx; returns the C file and the .pxd files it used."""
    c_file = out_dir / f"{name}.c"
    cmd = [sys.executable, "-m", "cython", "--module-name", name, "--depfile",
           *(f"-I{d}" for d in include), str(pyx), "-o", str(c_file)]
    # From the output directory, so that nothing beside the test sources or
    # the working directory can stand in for the installed declaration.
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=out_dir)
    if done.returncode != 0:
        raise RuntimeError(f"cython failed on {pyx.name}:\n{' '.join(cmd)}\n{done.stdout}{done.stderr}")
    dep = Path(str(c_file) + ".dep").read_text()
    used = {(out_dir / p).resolve() for p in re.findall(r"(\S+\.pxd)", dep.replace("\\\n", " "))}
    return c_file, used


def build_cython(pyx: Path, name: str, out_dir: Path, include: list[Path]):
    """The C file, the .pxd files used and the built extension's path."""
    c_file, used = cythonize(pyx, name, out_dir, include)
    # Cython's own code is not ours to keep warning-free; the headers are
    # held to that by test_header_compiles_cleanly.
    return c_file, used, build_extension(c_file, name, out_dir, ["-Wno-error"])


@pytest.fixture(scope="session")
def cython_build(built):
    pytest.importorskip("Cython", reason="no Cython importable: the Cython consumer cannot be built")
    return build_cython(CONSUMERS / "consumer_cy.pyx", "qv_consumer_cy", built, [PACKAGE.parent])


@pytest.fixture(scope="session")
def consumer_c(built):
    return load_extension(build_extension(CONSUMERS / "consumer_c.c", "qv_consumer_c", built),
                          "qv_consumer_c")


@pytest.fixture(scope="session")
def consumer_cpp(built):
    return load_extension(build_extension(CONSUMERS / "consumer_cpp.cpp", "qv_consumer_cpp", built),
                          "qv_consumer_cpp")


@pytest.fixture(scope="session")
def consumer_cython(cython_build):
    return load_extension(cython_build[2], "qv_consumer_cy")


@pytest.fixture(params=LANGS)
def consumer(request):
    return request.getfixturevalue({"c": "consumer_c", "cpp": "consumer_cpp",
                                    "cython": "consumer_cython"}[request.param])


# ---- the layout ---------------------------------------------------------------

def test_layout_agrees_between_consumers_and_probe(consumer_c, consumer_cpp, consumer_cython, probe):
    c, cpp, cy = consumer_c.layout(), consumer_cpp.layout(), consumer_cython.layout()
    assert c == cpp
    # Cython keeps the method table pointer as its own vtable member, which
    # it does not let the code name; every field and the size it must share.
    assert cy == {k: v for k, v in c.items() if k != "methods"}
    assert c["sizeof"] == probe.sizeof_record() == _Scratch.__basicsize__
    assert {k: v for k, v in c.items() if k != "sizeof"} == probe.layout()
    # Layout order, and each field wide enough for its type before the next.
    ordered = sorted((v, k) for k, v in c.items() if k not in ("sizeof", "methods"))
    assert [k for _, k in ordered] == [name for name, _ in FIELDS]
    view_size = 2 * ctypes.sizeof(ctypes.c_void_p) + 3 * 8 * ctypes.sizeof(ctypes.c_ssize_t)
    ends = [off for off, _ in ordered[1:]] + [c["sizeof"]]
    for (off, name), end in zip(ordered, ends):
        width = ctypes.sizeof(SCALARS[name]) if name in SCALARS else view_size
        assert end - off >= width, name


def test_cpp_table_element_types_match_the_arrays(consumer_cpp):
    # The C++ table gives each field its element type; a wrong one would
    # index the field with the wrong stride.
    rec = _Scratch(3, 2)
    sizes = consumer_cpp.element_sizes(rec)
    assert sizes == {name: (np.dtype(t).itemsize,) * 2 for name, t in ARRAYS.items()}


# ---- a record's life in each consumer -----------------------------------------

# (node_cap, ef_cap, n, n_nocache, ef, stride, keep, cap, dom)
SCENARIOS = [
    pytest.param((5, 3, 11, 40, 7, 2, 3, 9, 6), id="everything-grows"),
    pytest.param((8, 4, 8, 6, 4, 0, 0, 0, 0), id="nothing-grows"),
    pytest.param((0, 0, 1, 3, 1, 1, 2, 2, 1), id="from-empty"),
]


def replay_with_probe(probe, node_cap, ef_cap, n, n_nocache, ef, stride, keep, cap, dom):
    """The same growth calls on a fresh record, made through the probe."""
    rec = _Scratch(node_cap, ef_cap)
    probe.ensure_n(rec, n)
    probe.ensure_n(rec, n_nocache, (1, 0))
    probe.ensure_ef(rec, ef)
    probe.ensure_lvl(rec, stride)
    probe.ensure_harvest(rec, keep)
    probe.set_scalar(rec, "harvest_n", keep)
    probe.ensure_harvest(rec, cap)
    probe.ensure_dominated(rec, dom)
    return {name: probe.view(rec, name)["len"] for name in ARRAYS}


@pytest.mark.parametrize("args", SCENARIOS)
def test_scenario(consumer, probe, args):
    node_cap, ef_cap, n, n_nocache, ef, stride, keep, cap, dom = args
    report = consumer.scenario(*args)
    rec = report["record"]

    assert report["initial"] == construction_lengths(node_cap, ef_cap)

    final = report["final"]
    assert final == replay_with_probe(probe, *args)
    assert final == {name: probe.view(rec, name)["len"] for name in ARRAYS}
    for name in GROUPS["cand"] + GROUPS["visit"]:
        assert final[name] >= max(node_cap, n, n_nocache)
    assert final["cache_dist"] == final["cache_gen"] >= max(node_cap, n)
    assert all(final[name] == max(ef_cap, ef) for name in SEARCH)
    assert (final["lvl_cnt"], final["lvl_i"], final["lvl_d"]) == (
        (64, 64 * stride, 64 * stride) if stride > 0 else (0, 0, 0))
    assert final["harvest_i"] == final["harvest_j"] == final["harvest_d"] == max(keep, cap)
    assert final["dominated"] == max(dom, 0)

    contents = report["contents"]
    for name, dtype in ARRAYS.items():
        seen = np.asarray(contents[name], dtype=dtype)
        # What the consumer read is what is in the record's memory, the
        # uninitialised parts (which may hold NaNs) included.
        memory = np.frombuffer(probe.memory(rec, name), dtype=dtype)
        assert np.array_equal(seen, memory, equal_nan=dtype is np.float64), name
        kept = {**dict.fromkeys(GROUPS["cand"], node_cap if max(n, n_nocache) <= node_cap else 0),
                **dict.fromkeys(SEARCH, ef_cap if ef <= ef_cap else 0),
                **dict.fromkeys(GROUPS["harvest"], keep),
                }.get(name, node_cap if name in NODE_FIELDS else 0)
        assert np.array_equal(seen[:kept], pattern(name, 0, kept)), name
        if name in ZERO_FILLED:
            assert not seen[kept:].any(), name

    scalars = {name: scalar_pattern(name) for name in SCALARS}
    scalars.update(lvl_stride=max(stride, 0), harvest_n=keep)
    assert report["scalars"] == scalars
    assert {name: probe.get_scalar(rec, name) for name in SCALARS} == scalars

    zeroed = report["grown_zero"]
    assert zeroed.dtype == np.int32 and zeroed.shape == (2 * final["visit_gen"] + 1,)
    assert np.array_equal(zeroed[:node_cap], pattern("visit_gen", 0, node_cap))
    assert not zeroed[node_cap:].any()
    plain = report["grown_plain"]
    assert plain.dtype == np.float64 and plain.shape == (final["cache_dist"] + 3,)
    assert np.array_equal(plain[:node_cap], pattern("cache_dist", 0, node_cap))
    # grown made new arrays; the record's own are untouched by it.
    assert probe.view(rec, "visit_gen")["array"] is not zeroed


def test_failures_reach_the_caller(consumer, probe, monkeypatch):
    rec = _Scratch(4, 2)
    before = probe.view(rec, "pool_d")
    monkeypatch.delattr(scratch, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        consumer.grow_ef(rec, 5)
    with pytest.raises(NameError, match="name 'np' is not defined"):
        consumer.regrow(np.arange(3.0), 2, 6, np.float64)
    monkeypatch.undo()
    after = probe.view(rec, "pool_d")
    assert (after["array"], after["len"]) == (before["array"], 2)
    with pytest.raises(TypeError):
        consumer.regrow(np.arange(3.0), 2, 6, "no such dtype")
    assert consumer.grow_ef(rec, 5) == 5
    assert np.array_equal(consumer.regrow(np.arange(3.0), 2, 4, np.float64), [0, 1, 0, 0])


def test_cpp_held_view_keeps_the_array_across_growth(consumer_cpp, probe):
    rec = _Scratch(6, 2)
    old = probe.view(rec, "cache_dist")["array"]
    old[:] = np.arange(6) + 0.5
    gone = weakref.ref(old)
    del old
    seen, before, after = consumer_cpp.hold_demo(rec)
    assert before == after == sum(np.arange(6) + 0.5)
    assert seen == [
        2,      # the record's use and the first holder's
        3,      # a copy made by name
        3, 1,   # a move hands the use over and leaves the source empty
        2, 1,   # the record let go of the array on growth; the holders did not
        1, 1, 0,  # release() twice gives one use back and empties the holder
    ]
    assert probe.view(rec, "cache_dist")["len"] >= 13
    assert gone() is None   # the last holder took the array with it


def test_a_view_of_none_refers_to_nothing(probe):
    # Cython code marks a slice that refers to nothing with None: every view
    # helper must take it as empty, never read None as an owner.
    assert probe.none_view() == {
        "array": None, "len": 0, "copy_is_none": True, "copy_released": True, "released": True,
    }


# ---- generation stamps ---------------------------------------------------------

INT32_MAX = 2**31 - 1
STAMPS = {"visit": ("cur_visit_gen", "visit_gen"), "mark": ("cur_mark_gen", "mark_gen"),
          "cache": ("cur_cache_gen", "cache_gen")}

# (counter before, stamps before: what earlier generations can have left,
# stamp expected, whether the stamps are zeroed first)
TOP = INT32_MAX
GENERATIONS = [
    pytest.param(0, [0] * 6, 1, False, id="fresh-record"),
    pytest.param(41, [0, 1, 41, 40, 0, 7], 42, False, id="next"),
    pytest.param(TOP - 1, [0, 1, TOP - 1, 5, TOP - 2, 0], TOP, False, id="last-one"),
    pytest.param(TOP, [1, 0, TOP, TOP - 1, 2, 0], 1, True, id="top-of-range"),
    pytest.param(-7, [1, -7, TOP, 3, 0, 0], 1, True, id="negative"),
]


@pytest.mark.parametrize("which", list(STAMPS))
@pytest.mark.parametrize("before, old, stamp, cleared", GENERATIONS)
def test_next_generation(consumer, probe, fields, which, before, old, stamp, cleared):
    counter, array = STAMPS[which]
    rec = _Scratch(6, 2)
    fields.elements(rec, array)[:] = old
    probe.set_scalar(rec, counter, before)
    assert consumer.next_gen(rec, which) == stamp
    assert probe.get_scalar(rec, counter) == stamp
    after = fields.elements(rec, array)
    assert list(after) == ([0] * 6 if cleared else old)
    # No node is in the new generation before it is stamped.
    assert stamp not in after
    # The other two counters are not touched.
    assert all(probe.get_scalar(rec, c) == 0 for w, (c, _) in STAMPS.items() if w != which)


def test_next_generation_of_empty_stamps(consumer, probe):
    rec = _Scratch(0, 0)
    probe.set_scalar(rec, "cur_visit_gen", INT32_MAX)
    assert consumer.next_gen(rec, "visit") == 1


# ---- Cython's import machinery -----------------------------------------------

def capsule_name(capsule) -> str:
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return get_name(capsule).decode()


def test_cython_built_against_installed_declaration(cython_build, consumer_cython):
    c_file, used, _ = cython_build
    assert PACKAGE / "scratch.pxd" in used
    assert not any(CONSUMERS in p.parents for p in used)
    # The signature Cython derived for grown is the capsule's name, so its
    # import check passed on the text itself, not by luck of a lookup.
    text = re.sub(r'"\s*\n\s*"', "", c_file.read_text())
    derived = set(re.findall(r"PyObject \*\(PyObject \*, [^\"\\]*?__pyx_optional_args\)", text))
    assert derived == {capsule_name(scratch.__pyx_capi__["grown"])}
    assert consumer_cython.grow_ef(_Scratch(1, 1), 3) == 3


def test_cython_refuses_a_larger_record(built):
    pytest.importorskip("Cython", reason="no Cython importable: the Cython consumer cannot be built")
    stale = CONSUMERS / "oversized"
    c_file, used, path = build_cython(CONSUMERS / "consumer_oversized.pyx", "qv_oversized", built,
                                      [stale, PACKAGE.parent])
    assert stale / "quorvel" / "scratch.pxd" in used
    size = _Scratch.__basicsize__
    with pytest.raises(ValueError, match="size") as caught:
        load_extension(path, "qv_oversized")
    assert f"Expected {size + 8} " in str(caught.value) and f"got {size} " in str(caught.value)
    # Cython registers a module before running its body; drop the remains.
    sys.modules.pop("qv_oversized", None)


# ---- the interface number ------------------------------------------------------

def header_abi(include: Path) -> int:
    text = (include / "quorvel" / "scratch.h").read_text()
    return int(re.search(r"^#define QV_SCRATCH_ABI_VERSION (\d+)$", text, re.M).group(1))


def test_versions_agree():
    from importlib.metadata import version

    assert quorvel.__version__ == version("quorvel")
    include = Path(quorvel.get_include())
    pxd = (PACKAGE / "scratch.pxd").read_text()
    # The declaration beside the headers is the same file.
    assert (include / "quorvel" / "scratch.pxd").read_text() == pxd
    markers = re.findall(r"class quorvel\._scratch_abi_(\d+) ", pxd)
    assert [int(m) for m in markers] == [header_abi(include)] == [quorvel.SCRATCH_ABI_VERSION]


def test_the_package_answers_for_its_interface():
    abi = quorvel.SCRATCH_ABI_VERSION
    assert getattr(quorvel, f"_scratch_abi_{abi}") is _Scratch
    for other in (abi + 1, abi - 1):
        with pytest.raises(ImportError, match=rf"built against ABI {other} .* has ABI {abi}: rebuild"):
            getattr(quorvel, f"_scratch_abi_{other}")
    for name in ("_scratch_abi_", "_scratch_abi_x", "no_such_name"):
        assert not hasattr(quorvel, name)


@pytest.fixture
def another_interface(tmp_path) -> Path:
    """The installed scratch.h with the next interface number."""
    abi = quorvel.SCRATCH_ABI_VERSION
    header = tmp_path / "include" / "quorvel" / "scratch.h"
    header.parent.mkdir(parents=True)
    text = (Path(quorvel.get_include()) / "quorvel" / "scratch.h").read_text()
    header.write_text(text.replace(f"#define QV_SCRATCH_ABI_VERSION {abi}\n",
                                   f"#define QV_SCRATCH_ABI_VERSION {abi + 1}\n"))
    assert header_abi(tmp_path / "include") == abi + 1
    return header


def consumer_name(source: str) -> str:
    return "qv_" + source.split(".")[0]


@pytest.mark.parametrize("source", ["consumer_c.c", "consumer_cpp.cpp"])
def test_c_consumers_refuse_another_interface(another_interface, tmp_path, source):
    # Included first, its include guard keeps the installed header out.
    name = consumer_name(source)
    path = build_extension(CONSUMERS / source, name, tmp_path, ["-include", str(another_interface)])
    abi = quorvel.SCRATCH_ABI_VERSION
    # Same record, same size: only the number tells the two apart.
    with pytest.raises(ImportError, match=rf"built against ABI {abi + 1} .* has ABI {abi}: rebuild"):
        load_extension(path, name)


@pytest.mark.parametrize("source", ["consumer_c.c", "consumer_cpp.cpp"])
def test_c_consumers_refuse_a_package_without_the_interface(tmp_path, monkeypatch, source):
    # What an installed quorvel older than the interface number looks like.
    name = consumer_name(source)
    path = build_extension(CONSUMERS / source, name, tmp_path)
    monkeypatch.delattr(quorvel, "__getattr__")
    with pytest.raises(ImportError, match="which the installed quorvel does not have"):
        load_extension(path, name)


def stale_declaration(root: Path, edit) -> Path:
    """The installed scratch.pxd, edited, as the package quorvel under root."""
    pkg = root / "quorvel"
    pkg.mkdir(parents=True)
    (pkg / "__init__.pxd").write_text("")
    text = (PACKAGE / "scratch.pxd").read_text()
    edited = edit(text)
    assert edited != text
    (pkg / "scratch.pxd").write_text(edited)
    return root


ABI = quorvel.SCRATCH_ABI_VERSION
STALE_CYTHON = [
    # Same size, another interface: refused by the number alone.
    pytest.param(lambda t: t.replace(f"quorvel._scratch_abi_{ABI} ", f"quorvel._scratch_abi_{ABI + 1} "),
                 ImportError, rf"built against ABI {ABI + 1} .* has ABI {ABI}: rebuild", id="another-abi"),
    # A record one field short under the same number: refused, not warned about.
    pytest.param(lambda t: t.replace("    cdef Py_ssize_t harvest_n", "    pass  #"),
                 ValueError, "size changed", id="smaller-record"),
]


@pytest.mark.parametrize("edit, error, message", STALE_CYTHON)
def test_cython_refuses_another_interface(built, tmp_path, edit, error, message):
    pytest.importorskip("Cython", reason="no Cython importable: the Cython consumer cannot be built")
    stale = stale_declaration(tmp_path / "decl", edit)
    name = f"qv_stale_{error.__name__.lower()}"
    _, used, path = build_cython(CONSUMERS / "consumer_stale.pyx", name, tmp_path, [stale, PACKAGE.parent])
    assert stale / "quorvel" / "scratch.pxd" in used
    with pytest.raises(error, match=message):
        load_extension(path, name)
    sys.modules.pop(name, None)


def test_cython_finds_the_declaration_beside_the_headers(tmp_path):
    # A cython run by another interpreter sees none of this one's packages;
    # -I with quorvel.get_include(), the folder of the headers, is enough.
    cython = pytest.importorskip("Cython", reason="no Cython importable")
    alone = tmp_path / "path"
    alone.mkdir()
    for name in ("Cython", "cython.py"):
        (alone / name).symlink_to(Path(cython.__file__).parent.parent / name)
    pyx = tmp_path / "uses.pyx"
    pyx.write_text("from quorvel.scratch cimport _Scratch, view_len\n"
                   "def n(_Scratch rec): return view_len(&rec.pool_d)\n")
    run = [sys.executable, "-S", "-c", "import sys; from Cython.Compiler.Main import main; "
           "sys.argv[0] = 'cython'; main(command_line=1)", "--depfile", str(pyx)]
    env = {**os.environ, "PYTHONPATH": str(alone)}
    found = subprocess.run(run + ["-I", quorvel.get_include()], capture_output=True, text=True,
                           env=env, cwd=tmp_path)
    assert found.returncode == 0, found.stderr
    dep = (tmp_path / "uses.c.dep").read_text().replace("\\\n", " ")
    used = {(tmp_path / p).resolve() for p in re.findall(r"(\S+\.pxd)", dep)}
    assert Path(quorvel.get_include()).resolve() / "quorvel" / "scratch.pxd" in used
    lost = subprocess.run(run, capture_output=True, text=True, env=env, cwd=tmp_path)
    assert lost.returncode != 0 and "quorvel/scratch.pxd' not found" in lost.stderr + lost.stdout


# ---- the headers themselves ----------------------------------------------------

C_USE = r"""
#include <quorvel/scratch.h>
/* the prefixed name is the same constant */
typedef char qv_maxlvl_alias[(QV_MAXLVL == MAXLVL && MAXLVL == 64) ? 1 : -1];
int qv_header_use(qv_scratch *rec, qv_scratch_api *api)
{
    qv_view copy;
    qv_ensure_n_opts opts = {1, 0};
    qv_grown_opts zero = {1, 1};
    PyObject *grown;
    Py_ssize_t n;
    if (qv_scratch_import(api) < 0)
        return -1;
    qv_view_copy(&copy, &rec->cache_dist);
    n = qv_view_len(&copy) + (qv_view_array(&copy) != NULL) + MAXLVL;
    qv_view_release(&copy);
    rec->methods->ensure_n(rec, (int32_t)n, &opts);
    if (PyErr_Occurred())
        return -1;
    grown = api->grown(qv_view_array(&rec->cache_gen), 0, Py_None, Py_None, &zero);
    Py_XDECREF(grown);
    return grown ? 0 : -1;
}
"""

CPP_USE = r"""
#include <quorvel/scratch.hpp>
#include <utility>
int qv_header_use(qv_scratch &rec, quorvel::scratch_api &api)
{
    if (!api.import_module())
        return -1;
    double s = 0;
    for (double x : quorvel::cache_dist(rec))
        s += x;
    const qv_scratch &view = rec;
    quorvel::field<const std::int32_t> ids = quorvel::get<quorvel::fields::pool_i>(view);
    quorvel::held<std::uint8_t> flags = quorvel::hold<quorvel::fields::dominated>(rec);
    quorvel::held<std::uint8_t> more = flags.copy();
    flags = std::move(more);
    more.release();
    if (!quorvel::ensure_n(rec, 5, false) || !quorvel::ensure_lvl(rec, 2))
        return -1;
    quorvel::object made = api.create(4, 2);
    quorvel::object g = api.grown(made.get(), 0, Py_None, Py_None, true);
    return static_cast<int>(s) + static_cast<int>(ids.size() + flags.size()) + (g ? 0 : 1);
}
"""

HEADER_CASES = [
    pytest.param("c", "c11", C_USE, id="scratch.h-c11"),
    pytest.param("cpp", "c++17", C_USE, id="scratch.h-c++17"),
    pytest.param("cpp", "c++20", C_USE, id="scratch.h-c++20"),
    pytest.param("cpp", "c++17", CPP_USE, id="scratch.hpp-c++17"),
    pytest.param("cpp", "c++20", CPP_USE, id="scratch.hpp-c++20"),
]


@pytest.mark.parametrize("lang, std, source", HEADER_CASES)
def test_header_compiles_cleanly(tmp_path, lang, std, source):
    src = tmp_path / ("use.c" if lang == "c" else "use.cpp")
    src.write_text(source)
    cmd = compiler(lang) + [f"-std={std}", "-Wall", "-Wextra", "-Werror", "-pedantic", "-O2",
                            *compile_flags(), "-c", str(src), "-o", str(tmp_path / "use.o")]
    done = run_compiler(cmd)
    assert done.returncode == 0, f"{' '.join(cmd)}\n{done.stderr}"


@pytest.mark.parametrize("lang, std", [("c", "c11"), ("cpp", "c++20")])
def test_header_refuses_the_limited_api(tmp_path, lang, std):
    # The record embeds full object headers, which the limited API hides: a
    # consumer that asks for it must be stopped at compile time, by name.
    src = tmp_path / ("use.c" if lang == "c" else "use.cpp")
    src.write_text("#define Py_LIMITED_API 0x030d0000\n#include <quorvel/scratch.h>\n")
    cmd = compiler(lang) + [f"-std={std}", *compile_flags(), "-fsyntax-only", str(src)]
    done = run_compiler(cmd)
    assert done.returncode != 0
    assert "quorvel/scratch.h needs the full C API" in done.stderr, done.stderr


# Each line drops a result that reports failure; each must draw a warning.
DISCARDS = [
    "quorvel::ensure_harvest(rec, 1);",
    "quorvel::ensure_n(rec, 1);",
    "quorvel::ensure_n(rec, 1, false);",
    "quorvel::ensure_dominated(rec, 1);",
    "quorvel::ensure_ef(rec, 1);",
    "quorvel::ensure_lvl(rec, 1);",
    "api.import_module();",
    "api.create(1, 1);",
    "api.grown(o, 0, o, o);",
    "api.grown(o, 0, o, o, true);",
]


def test_cpp_failures_cannot_be_ignored(tmp_path):
    head = ["#include <quorvel/scratch.hpp>",
            "void drop(qv_scratch &rec, quorvel::scratch_api &api, PyObject *o)", "{"]
    src = tmp_path / "drop.cpp"
    src.write_text("\n".join(head + ["    " + line for line in DISCARDS] + ["}", ""]))
    cmd = compiler("cpp") + ["-std=c++17", "-Wall", "-Wextra", *compile_flags(), "-fsyntax-only",
                             str(src)]
    done = run_compiler(cmd)
    warned = {int(m) for m in re.findall(r"drop\.cpp:(\d+):\d+: warning: [^\n]*nodiscard", done.stderr)}
    first = len(head) + 1
    assert warned == set(range(first, first + len(DISCARDS))), done.stderr


def instruction_counts(assembly: str) -> dict[str, int]:
    """Instructions per function of a GNU assembler listing."""
    counts, current = {}, None
    for line in assembly.splitlines():
        label = re.match(r"^([A-Za-z_]\w*):", line)
        if label:
            current = label.group(1)
            counts[current] = 0
            continue
        text = line.split("#")[0].split("//")[0].strip()
        if current is None or not text:
            continue
        if text.startswith(".size") or text.startswith(".cfi_endproc"):
            current = None
        elif not text.startswith(".") and not text.endswith(":"):
            counts[current] += 1
    return counts


PAIRS = [("sum_raw", "sum_field"), ("sum_pointer_raw", "sum_range_field"),
         ("visit_raw", "visit_field"), ("cached_raw", "cached_field"),
         ("grow_raw", "grow_wrapped"), ("grow_n_raw", "grow_n_wrapped")]


@pytest.mark.parametrize("std", ["c++17", "c++20"])
@pytest.mark.parametrize("opt", ["-O2", "-O3"])
def test_cpp_conveniences_cost_nothing(tmp_path, std, opt):
    out = tmp_path / "codegen.s"
    cmd = compiler("cpp") + [f"-std={std}", opt, "-S", "-fno-asynchronous-unwind-tables",
                             *compile_flags(instrumented=False), str(CONSUMERS / "codegen.cpp"),
                             "-o", str(out)]
    done = run_compiler(cmd)
    assert done.returncode == 0, done.stderr
    counts = instruction_counts(out.read_text())
    for raw, convenient in PAIRS:
        assert counts[raw] > 0
        assert counts[convenient] == counts[raw], (raw, convenient, counts)


# ---- what the wheel installs ----------------------------------------------------

def test_package_ships_declarations_and_stubs():
    include = Path(quorvel.get_include())
    assert include == PACKAGE / "include"
    for path in [include / "quorvel" / "scratch.h", include / "quorvel" / "scratch.hpp",
                 PACKAGE / "scratch.pxd", PACKAGE / "scratch.pyi", PACKAGE / "py.typed"]:
        assert path.is_file(), path


STANDARD_ATTRIBUTES = {"__doc__", "__name__", "__loader__", "__file__", "__package__",
                       "__spec__", "__builtins__"}


def test_stub_names_what_python_sees():
    tree = ast.parse((PACKAGE / "scratch.pyi").read_text())
    top, members = set(), set()
    for node in tree.body:
        if isinstance(node, ast.Assign):
            top.update(t.id for t in node.targets)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        elif isinstance(node, ast.ClassDef):
            top.add(node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.add(item.name)
                elif isinstance(item, ast.AnnAssign):
                    members.add(item.target.id)
    assert top == set(vars(scratch)) - STANDARD_ATTRIBUTES
    assert members == set(vars(_Scratch)) - {"__doc__"}


"""Shared fixtures: test consumers built against the installed package."""

from __future__ import annotations

import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quorvel
from record_model import FIELD_DTYPES, FIELDS, SCALARS, NumpyStandIn

HERE = Path(__file__).resolve().parent


def compiler_for(source: Path) -> list[str]:
    """The compiler command for a consumer source, by its suffix."""
    if source.suffix == ".c":
        return shlex.split(os.environ.get("CC", "cc")) + ["-std=c11"]
    return shlex.split(os.environ.get("CXX", "c++")) + ["-std=c++20"]


def build_extension(source: Path, name: str, out_dir: Path, extra: list[str] = ()) -> Path:
    """Compile one consumer module against the installed quorvel headers."""
    target = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = compiler_for(source) + [
        "-shared", "-fPIC", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
        f"-I{quorvel.get_include()}",
        f"-I{sysconfig.get_paths()['include']}",
        *shlex.split(os.environ.get("QUORVEL_CONSUMER_FLAGS", "")),
        *extra,
        str(source), "-o", str(target),
    ]
    # A sanitizer runtime preloaded into the test interpreter is not meant
    # for the compiler.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"building {source.name} failed:\n{' '.join(cmd)}\n{done.stderr}")
    return target


def load_extension(path: Path, name: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module


@pytest.fixture(scope="session")
def built(tmp_path_factory) -> Path:
    """A directory for consumers built during this session."""
    return tmp_path_factory.mktemp("consumers")


@pytest.fixture(scope="session")
def probe(built):
    """The test-only consumer that reads records through the layout."""
    # Designated initialisers of PyTypeObject leave the rest zero on purpose.
    path = build_extension(HERE / "probe" / "probe.cpp", "qv_probe", built,
                           ["-Wno-missing-field-initializers"])
    return load_extension(path, "qv_probe")


def run_python(code: str, *, env: dict | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    """Run code in a fresh interpreter of the one running the tests."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=timeout,
    )


def _text(output) -> str:
    # What a child printed before its timeout comes as bytes even in text mode.
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


@pytest.fixture
def fresh_python():
    """run_python, failing the test with the child's output when it fails,
    also when it hangs (a deadlock shows as the timeout)."""
    def run(code: str, **kwargs) -> str:
        try:
            done = run_python(code, **kwargs)
        except subprocess.TimeoutExpired as hung:
            pytest.fail(f"child hung for {hung.timeout:.0f} s:\n{_text(hung.stdout)}\n{_text(hung.stderr)}")
        assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
        return done.stdout
    return run


# ---- reading and writing a record's fields through the probe ---------------

class Identity:
    """Compares equal only to a wrapper of the very same object."""

    __slots__ = ("obj",)

    def __init__(self, obj):
        self.obj = obj

    def __eq__(self, other):
        return isinstance(other, Identity) and other.obj is self.obj

    def __repr__(self):
        return f"Identity({type(self.obj).__name__} at {id(self.obj):#x})"


class Fields:
    """A record's fields as index code sees them: through the layout."""

    names = FIELDS

    def __init__(self, probe):
        self.probe = probe

    def elements(self, rec, name) -> np.ndarray:
        """A writable NumPy view of the field's elements (from its data pointer)."""
        return np.frombuffer(self.probe.memory(rec, name), dtype=FIELD_DTYPES[name])

    def length(self, rec, name) -> int:
        return self.probe.view(rec, name)["len"]

    def arrays(self, rec, names=None) -> dict:
        """The fields' array objects, compared by identity."""
        return {name: Identity(self.probe.view(rec, name)["array"]) for name in names or self.names}

    def mark(self, rec, names=None) -> None:
        """Fill each field with values that tell the fields and positions apart."""
        for k, name in enumerate(names or self.names):
            values = self.elements(rec, name)
            values[:] = (np.arange(len(values)) * 7 + 11 * k + 3) % 251

    def state(self, rec, names=None) -> dict:
        """Per field: the array object (compared by identity), its data address,
        length, use count and a copy of its contents; per scalar: its value."""
        out = {}
        for name in names or self.names:
            view = self.probe.view(rec, name)
            out[name] = (Identity(view["array"]), view["data"], view["len"], view["uses"],
                         self.elements(rec, name).tolist())
        for name in SCALARS:
            out[name] = self.probe.get_scalar(rec, name)
        return out


@pytest.fixture
def fields(probe) -> Fields:
    return Fields(probe)


# ---- standing in for the module's `np` --------------------------------------

@pytest.fixture
def np_shim(monkeypatch):
    """np_shim(allocate=None, **options) binds a NumpyStandIn as `np` in
    quorvel.scratch's namespace and returns it; np_shim.restore() binds NumPy
    again.  The original binding comes back when the test ends."""
    import quorvel.scratch as scratch

    def bind(allocate=None, **options):
        shim = NumpyStandIn(allocate, **options)
        monkeypatch.setattr(scratch, "np", shim)
        return shim

    bind.restore = lambda: monkeypatch.setattr(scratch, "np", np)
    return bind


# ---- the interpreter the suite ran on ---------------------------------------

def gil_state() -> str:
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "GIL build"
    return "GIL enabled" if sys._is_gil_enabled() else "GIL disabled"


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"interpreter: Python {sys.version.split()[0]}, {gil_state()}, "
                                f"at the end of the run")


def pytest_sessionfinish(session, exitstatus):
    # On a free-threaded build every test is meant to run with the GIL off:
    # an extension imported along the way without declaring that it runs
    # without the GIL would turn it back on for the rest of the run, and
    # the threaded tests would then prove nothing.
    if gil_state() == "GIL enabled" and os.environ.get("PYTHON_GIL") != "1" and exitstatus == 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED

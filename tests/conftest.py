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

import pytest

import quorvel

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
    done = subprocess.run(cmd, capture_output=True, text=True)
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


@pytest.fixture
def fresh_python():
    """run_python, failing the test with the child's output when it fails."""
    def run(code: str, **kwargs) -> str:
        done = run_python(code, **kwargs)
        assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
        return done.stdout
    return run

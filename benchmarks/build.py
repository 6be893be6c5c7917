"""Building the benchmarks' compiled consumer and their Cython peer, and
describing the machine."""

from __future__ import annotations

import importlib.util
import os
import platform
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
CONSUMER = HERE / "consumer.cpp"
MODULE_NAME = "qv_bench"
CYTHON_RECORD = HERE / "cython_record.pyx"
CYTHON_MODULE_NAME = "qv_bench_cy"


# Intel cores since Skylake run a jump that crosses or ends on a 32-byte
# boundary from the legacy decoders (the "JCC erratum" microcode), which
# costs a tight call loop a cycle or more depending on where the linker
# happened to put it.  Padding branches off those boundaries keeps the
# loops' cost independent of their addresses.  The module's build
# (src/quorvel/meson.build) pads with the same option.
JCC_PADDING = (["-Wa,-mbranches-within-32B-boundaries"]
               if platform.machine() in ("x86_64", "AMD64") else [])


def compile_padded(command, what: str) -> None:
    """Run command(padding) with the JCC padding options, and again without
    them where the assembler does not know them; exit with the compiler's
    message if that fails too."""
    cmd = command(JCC_PADDING)
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0 and JCC_PADDING:
        # An assembler without the padding options: build without them.
        cmd = command([])
        done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"building {what} failed:\n{shlex.join(cmd)}\n{done.stderr}")


def build_consumer(out_dir: Path):
    """Compile consumer.cpp at -O2 against the installed quorvel headers and
    import it.  The compiler is $CXX, else the system's c++."""
    import quorvel

    compiler = shlex.split(os.environ.get("CXX", "c++"))
    if shutil.which(compiler[0]) is None:
        raise SystemExit(f"no C++ compiler: {compiler[0]!r} not found (set CXX)")
    target = out_dir / (MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))

    def command(padding):
        return compiler + [
            "-std=c++20", "-O2", "-shared", "-fPIC", "-Wall", "-Wextra", *padding,
            f"-I{quorvel.get_include()}",
            f"-I{sysconfig.get_paths()['include']}",
            str(CONSUMER), "-o", str(target),
        ]

    compile_padded(command, "the benchmark consumer")
    module = load(MODULE_NAME, target)
    module.prepare()
    return module


def load(name: str, path: Path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module


def build_cython_record(out_dir: Path):
    """Translate cython_record.pyx with the interpreter's Cython and compile
    it with the consumer's optimisation and padding, by $CC (else cc); import
    it.  Returns the module and a note (its Cython version), or None and why
    it is left out."""
    try:
        import Cython
    except ImportError:
        return None, "Cython is not importable: the Cython record is left out (pip install cython)"
    compiler = shlex.split(os.environ.get("CC", "cc"))
    if shutil.which(compiler[0]) is None:
        raise SystemExit(f"no C compiler: {compiler[0]!r} not found (set CC)")
    c_file = out_dir / f"{CYTHON_MODULE_NAME}.c"
    cmd = [sys.executable, "-m", "cython", "--module-name", CYTHON_MODULE_NAME,
           str(CYTHON_RECORD), "-o", str(c_file)]
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=out_dir)
    if done.returncode != 0:
        raise SystemExit(f"translating the Cython record failed:\n{shlex.join(cmd)}\n"
                         f"{done.stdout}{done.stderr}")
    target = out_dir / (CYTHON_MODULE_NAME + sysconfig.get_config_var("EXT_SUFFIX"))

    def command(padding):
        # Cython's generated code is not held to the consumer's warnings.
        return compiler + ["-O2", "-shared", "-fPIC", "-w", *padding,
                           f"-I{sysconfig.get_paths()['include']}", str(c_file), "-o", str(target)]

    compile_padded(command, "the Cython record")
    return load(CYTHON_MODULE_NAME, target), f"Cython {Cython.__version__}"


def gil_enabled() -> bool:
    check = getattr(sys, "_is_gil_enabled", None)
    return True if check is None else check()


def free_threaded_build() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def compiler_version() -> str:
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    try:
        done = subprocess.run(compiler + ["--version"], capture_output=True, text=True)
    except OSError:
        return "unknown"
    return done.stdout.splitlines()[0] if done.stdout else "unknown"


def cython_version() -> str | None:
    try:
        import Cython
    except ImportError:
        return None
    return Cython.__version__


def machine_info() -> dict:
    import numpy

    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "free_threaded_build": free_threaded_build(),
        "gil_enabled": gil_enabled(),
        "numpy": numpy.__version__,
        "compiler": compiler_version(),
        "cython": cython_version(),
    }

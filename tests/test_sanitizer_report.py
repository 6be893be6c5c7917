"""The filter of the sanitizer runs: it must fail on every report that
involves this project and on every memory error, and only set aside leaks
and ThreadSanitizer reports that never touch our code."""

import importlib.util
import re
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parent.parent / "tools" / "sanitizer_report.py"
spec = importlib.util.spec_from_file_location("sanitizer_report", TOOL)
report = importlib.util.module_from_spec(spec)
spec.loader.exec_module(report)

LEAK_HEADER = "=================================================================\n==42==ERROR: LeakSanitizer: detected memory leaks\n\n"


def leak(frames: list[str]) -> str:
    lines = ["Direct leak of 64 byte(s) in 1 object(s) allocated from:",
             "    #0 0x7f00 in malloc (/usr/lib/x86_64-linux-gnu/libasan.so.8+0xd9c18)"]
    lines += [f"    #{i + 1} 0x7f{i:02d} in {f}" for i, f in enumerate(frames)]
    return "\n".join(lines) + "\n\n"


def race(first: list[str], previous: list[str], kind: str = "data race") -> str:
    """One ThreadSanitizer report: two accesses, the block's allocation and
    the creation of the thread."""
    def stack(frames):
        return "".join(f"    #{i} {f}\n" for i, f in enumerate(frames))
    return ("==================\n"
            f"WARNING: ThreadSanitizer: {kind} (pid=42)\n"
            "  Write of size 8 at 0x7b0c00001230 by thread T3:\n" + stack(first) + "\n"
            "  Previous read of size 8 at 0x7b0c00001230 by thread T1:\n" + stack(previous) + "\n"
            "  Location is heap block of size 48 at 0x7b0c00001200 allocated by main thread:\n"
            + stack(["malloc (python3.13t+0x7a2b1)", "_PyObject_New Objects/object.c:460:24 (python3.13t+0x1f0)"]) + "\n"
            "  Thread T3 (tid=50, running) created by main thread at:\n"
            + stack(["pthread_create (python3.13t+0x5bd)", "do_start_joinable_thread Python/thread_pthreads.h:290 (python3.13t+0x3e)"])
            + f"\nSUMMARY: ThreadSanitizer: {kind} {first[0].split(' ', 1)[1]} in {first[0].split(' ', 1)[0]}\n"
            "==================\n")


INTERP = ["_PyDict_SetItem_Take2 Objects/dictobject.c:2110:5 (python3.13t+0x26b1c4)",
          "PyObject_SetAttr Objects/object.c:1403:15 (python3.13t+0x2c1a0)"]
NUMPY = ["<null> (_multiarray_umath.cpython-313t-x86_64-linux-gnu.so+0x3c2a10)"]
MODULE = ["qv::view_release(qv_view*) src/quorvel/_scratch/view.cpp:120:5 (scratch.cpython-313t-x86_64-linux-gnu.so+0x4a10)"]
# qv_view_copy inlined into the probe: the header's frame in the probe's module.
INLINED = ["qv_view_copy /v/lib/python3.13t/site-packages/quorvel/include/quorvel/scratch.h:204:15 (qv_probe.cpython-313t-x86_64-linux-gnu.so+0x2f0)",
           "(anonymous namespace)::held_copy(_object*, _object*) /t/tests/probe/probe.cpp:360:5 (qv_probe.cpython-313t-x86_64-linux-gnu.so+0x300)"]
EXAMPLE = ["search_one /x/examples/knn_index/src/knn_index/_search.cpp:210:9 (_search.cpython-313t-x86_64-linux-gnu.so+0x1b20)"]
TSAN_FATAL = "FATAL: ThreadSanitizer: unexpected memory mapping 0x55d6a4e5b000-0x55d6a4e5c000\n"
TSAN_SEGV = ("ThreadSanitizer:DEADLYSIGNAL\n==42==ERROR: ThreadSanitizer: SEGV on unknown address 0x000000000010\n"
             "    #0 qv::grown_copy src/quorvel/_scratch/grown.cpp:88 (scratch.cpython-313t-x86_64-linux-gnu.so+0x77)\n")
TSAN_TRAILER = "ThreadSanitizer: reported 2 warnings\n"

# (case, log file, its text, reports that fail the run, reports set aside)
CASES = [
    ("interpreter leak only", "asan.42", LEAK_HEADER + leak(["_PyObject_New (/usr/bin/python3.14+0x1)"]), 0, 1),
    ("leak through the module", "asan.42",
     LEAK_HEADER + leak(["_PyObject_New (/usr/bin/python3.14+0x1)",
                         "qv::view_acquire(_object*, qv::Elem, qv_view*) src/quorvel/_scratch/view.cpp:151"]), 1, 0),
    ("indirect leak through a consumer", "asan.42",
     LEAK_HEADER + leak(["PyMem_Malloc (/usr/bin/python3.14+0x1)"]).replace("Direct", "Indirect")
     + leak(["hold tests/probe/probe.cpp:300"]).replace("Direct", "Indirect"), 1, 1),
    ("use after free anywhere", "asan.42",
     "==42==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n"
     "    #0 0x1 in PyLong_AsLong (/usr/bin/python3.14+0x1)\n", 1, 0),
    ("undefined behaviour", "ubsan.42",
     "src/quorvel/_scratch/growth.cpp:30:11: runtime error: signed integer overflow\n", 1, 0),
    ("race inside the interpreter", "tsan.42", race(INTERP, INTERP) + TSAN_TRAILER, 0, 1),
    ("race between the interpreter and NumPy", "tsan.42", race(NUMPY, INTERP), 0, 1),
    ("lock-order inversion inside the interpreter", "tsan.42",
     race(INTERP, INTERP, "lock-order-inversion (potential deadlock)"), 0, 1),
    ("race in the module", "tsan.42", race(MODULE + INTERP, INTERP), 1, 0),
    ("race whose previous access is in the module", "tsan.42", race(INTERP, MODULE + INTERP), 1, 0),
    ("race in a header inlined into the probe", "tsan.42", race(INLINED + INTERP, NUMPY), 1, 0),
    ("race in the example", "tsan.42", race(EXAMPLE, EXAMPLE), 1, 0),
    ("ours and the interpreter's in one log", "tsan.42",
     race(INTERP, INTERP) + race(NUMPY, INTERP) + race(INTERP, MODULE) + TSAN_TRAILER, 1, 2),
    ("ThreadSanitizer gave up", "tsan.42", TSAN_FATAL, 1, 0),
    ("crash under ThreadSanitizer", "tsan.42", TSAN_SEGV, 1, 0),
    ("nothing but the trailer", "tsan.42", TSAN_TRAILER, 0, 0),
]


@pytest.mark.parametrize("log, text, failing, aside", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sanitizer_logs(tmp_path, capsys, log, text, failing, aside):
    (tmp_path / log).write_text(text)
    assert report.main(tmp_path) == (1 if failing else 0)
    out = capsys.readouterr().out
    assert f"{failing} reports involving this project, {aside} interpreter/NumPy reports set aside" in out
    if log.startswith("tsan"):
        # Every race set aside is listed by its summary line.
        listed = sum(int(n) for n in re.findall(r"(?m)^  set aside (\d+)x: SUMMARY: ThreadSanitizer: ", out))
        assert listed == aside


def memcheck_error(kind: str, objs: list[str]) -> str:
    frames = "".join(f"<frame><ip>0x1</ip><obj>{o}</obj><fn>f{i}</fn></frame>" for i, o in enumerate(objs))
    return f"<error><unique>0x1</unique><tid>1</tid><kind>{kind}</kind><what>w</what><stack>{frames}</stack></error>"


MEMCHECK_CASES = [
    ("numpy reading np.empty memory", memcheck_error("UninitCondition", ["/usr/bin/python3.14", "/x/_multiarray_umath.so"]), 0),
    ("invalid read in the module",
     memcheck_error("InvalidRead", ["/v/site-packages/quorvel/scratch.cpython-314-x86_64-linux-gnu.so"]), 1),
    ("definite leak through the probe", memcheck_error("Leak_DefinitelyLost", ["/t/qv_probe.cpython-314.so"]), 1),
    ("interpreter leak", memcheck_error("Leak_DefinitelyLost", ["/usr/bin/python3.14"]), 0),
]


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "cut short"])
@pytest.mark.parametrize("error, failing", [c[1:] for c in MEMCHECK_CASES], ids=[c[0] for c in MEMCHECK_CASES])
def test_memcheck_files(tmp_path, error, failing, closed):
    text = "<?xml version='1.0'?><valgrindoutput><protocolversion>4</protocolversion>" + error
    if closed:
        text += "</valgrindoutput>"
    (tmp_path / "memcheck.7.xml").write_text(text)
    assert report.main(tmp_path) == (1 if failing else 0)

"""The filter of the memory-safety runs: it must fail on every report that
involves this project and on every memory error, and only set aside leaks
that never touch our code."""

import importlib.util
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


ASAN_CASES = [
    ("interpreter leak only", LEAK_HEADER + leak(["_PyObject_New (/usr/bin/python3.14+0x1)"]), 0),
    ("leak through the module",
     LEAK_HEADER + leak(["_PyObject_New (/usr/bin/python3.14+0x1)",
                         "qv::view_acquire(_object*, qv::Elem, qv_view*) src/quorvel/_scratch/view.cpp:151"]), 1),
    ("indirect leak through a consumer",
     LEAK_HEADER + leak(["PyMem_Malloc (/usr/bin/python3.14+0x1)"]).replace("Direct", "Indirect")
     + leak(["hold tests/probe/probe.cpp:300"]).replace("Direct", "Indirect"), 1),
    ("use after free anywhere",
     "==42==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n"
     "    #0 0x1 in PyLong_AsLong (/usr/bin/python3.14+0x1)\n", 1),
    ("undefined behaviour",
     "src/quorvel/_scratch/growth.cpp:30:11: runtime error: signed integer overflow\n", 1),
]


@pytest.mark.parametrize("text, failing", [c[1:] for c in ASAN_CASES], ids=[c[0] for c in ASAN_CASES])
def test_sanitizer_logs(tmp_path, capsys, text, failing):
    (tmp_path / "asan.42").write_text(text)
    assert report.main(tmp_path) == (1 if failing else 0)
    assert f"{failing} reports involving this project" in capsys.readouterr().out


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

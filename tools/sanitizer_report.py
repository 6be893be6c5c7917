"""Sort the reports of a sanitizer run and fail on those that are ours.

Usage: python tools/sanitizer_report.py LOGDIR [LABEL]

LOGDIR holds AddressSanitizer/LeakSanitizer logs (asan.PID), the
UndefinedBehaviorSanitizer logs (ubsan.PID), valgrind memcheck XML files
(memcheck.PID.xml) or ThreadSanitizer logs (tsan.PID) of one run; LABEL
starts the line of figures (default: memory-safety).

What fails the run:
  - any AddressSanitizer error report and any UndefinedBehaviorSanitizer
    runtime error, wherever it happened: a memory error anywhere in the
    process may be ours showing up late;
  - any leak (LeakSanitizer, or memcheck's "definitely lost") whose
    allocation stack passes through this project's code: the module, the
    test consumers or the example index;
  - any ThreadSanitizer report (data race, lock-order inversion, ...) any of
    whose stacks passes through our code, the module's headers inlined into
    a consumer included, and any failure of ThreadSanitizer itself (a fatal
    error, a crash of the process it reports).
What is counted and set aside: leaks whose stacks never touch our code, and
ThreadSanitizer reports wholly inside the interpreter and NumPy (each of
those is listed by its summary line).
The interpreter and NumPy keep process-lifetime objects (interned strings,
type caches, buffers of their own allocators) that nothing frees at exit;
they are reported as leaks under PYTHONMALLOC=malloc on every run of any
program, ours or not.  Suppressing them by library name instead would also
hide our own leaks, since every Python object we leak is allocated by the
interpreter's allocator on our behalf.  Likewise CPython's suppressions
cover only the interpreter's own races, and NumPy is not built with
ThreadSanitizer, so its synchronisation is invisible to it: what is left
without a frame of ours is theirs.
"""

from __future__ import annotations

import re
import sys
import xml.etree.ElementTree as ET
from collections import Counter
from pathlib import Path

# Frames that belong to this project: source paths, C++ namespaces, and the
# file names of the extension modules it builds.
OURS = re.compile(
    r"src/quorvel/|tests/probe/|tests/consumers/|examples/knn_index/"
    r"|\bqv::|\bquorvel::|\bqv_|quorvel/scratch|scratch\.cpython|consumer_|knn_index"
)


def split_asan(text: str):
    """(kind, block) for every report in one sanitizer log."""
    for block in re.split(r"(?m)^(?==+\d+==ERROR: |Direct leak|Indirect leak|\S+:\d+:\d+: runtime error)", text):
        block = block.strip()
        if not block:
            continue
        if block.startswith(("Direct leak", "Indirect leak")):
            yield "leak", block
        elif "runtime error" in block.splitlines()[0]:
            yield "error", block
        elif "ERROR: LeakSanitizer" in block.splitlines()[0]:
            continue  # the header of the leak reports that follow
        elif "ERROR: AddressSanitizer" in block.splitlines()[0]:
            yield "error", block


TSAN_SEPARATOR = re.compile(r"(?m)^=+$")
TSAN_TRAILER = re.compile(r"(?m)^ThreadSanitizer: reported \d+ warnings?$")


def split_tsan(text: str):
    """(kind, block) for every report in one ThreadSanitizer log: "race" for
    each warning (data race, lock-order inversion, ...), "error" for whatever
    else ThreadSanitizer said (a fatal error, a crash it caught)."""
    for block in TSAN_SEPARATOR.split(text):
        block = block.strip()
        if "WARNING: ThreadSanitizer:" in block:
            yield "race", block
        elif "ThreadSanitizer" in TSAN_TRAILER.sub("", block):
            yield "error", block


def summary_of(block: str) -> str:
    """A report's SUMMARY line (its first line if it has none)."""
    found = re.search(r"(?m)^SUMMARY: .*$", block)
    return found.group(0) if found else block.splitlines()[0]


def memcheck_errors(path: Path):
    """The <error> elements of one memcheck XML file.  A process that ends
    without valgrind's epilogue (a forked child leaving through os._exit)
    leaves the file unclosed: every complete <error> in it still counts."""
    text = path.read_text(errors="replace")
    try:
        return list(ET.fromstring(text).iter("error"))
    except ET.ParseError:
        return [ET.fromstring(chunk) for chunk in re.findall(r"(?s)<error>.*?</error>", text)]


def memcheck_reports(path: Path):
    for err in memcheck_errors(path):
        kind = err.findtext("kind", "")
        frames = [" ".join(filter(None, (f.findtext("fn"), f.findtext("obj"), f.findtext("file"))))
                  for f in err.iter("frame")]
        text = "\n".join([f"{kind}: {err.findtext('xwhat/text') or err.findtext('what') or ''}"] + frames)
        yield ("leak" if kind.startswith("Leak_") else "error"), text


def main(logdir: Path, label: str = "memory-safety") -> int:
    failures: list[str] = []
    set_aside = 0
    races_aside: Counter[str] = Counter()
    files = sorted(logdir.iterdir())
    for path in files:
        if path.name.endswith(".xml"):
            reports = memcheck_reports(path)
            tool = "memcheck"
        elif path.name.startswith("tsan"):
            reports = split_tsan(path.read_text(errors="replace"))
            tool = "ThreadSanitizer"
        else:
            reports = split_asan(path.read_text(errors="replace"))
            tool = "sanitizer"
        for kind, block in reports:
            if kind == "error" and tool == "memcheck" and not OURS.search(block):
                # memcheck also flags the interpreter's and NumPy's own
                # reads of memory the tests deliberately leave uninitialised
                # (np.empty); only what reaches our code is ours.
                set_aside += 1
            elif kind == "error" or OURS.search(block):
                failures.append(f"--- {tool} {kind} ({path.name})\n{block}")
            else:
                set_aside += 1
                if kind == "race":
                    races_aside[summary_of(block)] += 1
    print(f"{label}: {len(files)} log files, {len(failures)} reports involving this project, "
          f"{set_aside} interpreter/NumPy reports set aside")
    for line, count in races_aside.most_common():
        print(f"  set aside {count}x: {line}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), *sys.argv[2:3]))

"""The example index's driver, run.py."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

from .conftest import EXAMPLE


# ---- the driver ---------------------------------------------------------------------

@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded build can run without the GIL")
def test_import_keeps_the_gil_disabled(example_path, fresh_python):
    out = fresh_python("""
        import sys, warnings
        warnings.simplefilter("error")
        import knn_index
        print(sys._is_gil_enabled())
    """, env={"PYTHONPATH": str(example_path), "PYTHON_GIL": ""})
    assert out.strip() == "False"


@pytest.mark.parametrize("extra", [[], ["--json", "--kind", "clustered", "--ef", "8", "32"],
                                   ["--json", "--metric", "cos", "--ef", "8", "32"]])
def test_driver_reports_every_thread_count(example_path, extra):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), "--n", "1500", "--dim", "8",
         "--queries", "120", "--threads", "1", "3", "--seed", "5", *extra],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1500/1500" in done.stderr
    if extra:
        result = json.loads(done.stdout)
        assert [(r["ef"], r["threads"]) for r in result["results"]] == \
            [(8, 1), (8, 3), (32, 1), (32, 3)]
        assert all(r["same_as_first"] for r in result["results"])
        assert result["results"][-1]["recall"] > 0.9 and result["search_record_bytes"] > 0
        return
    assert f"Python {sys.version.split()[0]}" in done.stdout
    rows = re.findall(r"^\s*(\d+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)%\s+(\S+)$",
                      done.stdout, re.MULTILINE)
    assert [r[1] for r in rows] == ["1", "3"]
    assert all(float(r[2]) > 0.9 and r[6] == "yes" for r in rows)
    assert "one thread's record:" in done.stdout


# Half the rows are copies of the zero row, and the driver's queries are
# rows moved a little: half of them have ten zero rows as neighbours, and
# which ten exact search names is a tie.  Counted by id, recall was 0.5.
def test_driver_counts_recall_by_distance(example_path, tmp_path):
    rng = np.random.default_rng(4)
    np.save(tmp_path / "data.npy", np.concatenate([np.zeros((1500, 8)), rng.random((1500, 8))]))
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), "--data", str(tmp_path / "data.npy"),
         "--queries", "400", "--threads", "1", "--ef", "64"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    row = re.search(r"^\s*64\s+1\s+([\d.]+)\s", done.stdout, re.MULTILINE)
    by_id = re.search(r"^recall@10 counted by id instead: ef 64 ([\d.]+)$", done.stdout, re.MULTILINE)
    assert row and by_id, done.stdout
    assert float(row[1]) >= 0.99 and float(by_id[1]) < 0.75


def _npy(tmp_path: Path, name: str, array) -> str:
    np.save(tmp_path / name, array, allow_pickle=True)
    return str(tmp_path / name)


def _claiming(path: Path, rows: int) -> None:
    """A .npy file whose header claims `rows` rows of 8 float32, holding 10."""
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(
            f, {"descr": "<f4", "fortran_order": False, "shape": (rows, 8)})
        f.write(np.zeros((10, 8), np.float32).tobytes())


def _npz_named_npy(path: Path, data) -> None:
    np.savez(path.with_suffix(".npz"), a=data)
    path.with_suffix(".npz").rename(path)


def _driver_case(tmp_path: Path, case: str) -> list[str]:
    """The driver's arguments for one case of bad input: files of data and
    queries, edited as the case says, or other options."""
    rng = np.random.default_rng(3)
    data = rng.random((2600, 8), dtype=np.float32)
    queries = rng.random((20, 8), dtype=np.float32)

    def files(data=data, queries=queries):
        return ["--data", _npy(tmp_path, "data.npy", data),
                "--queries-file", _npy(tmp_path, "queries.npy", queries)]

    def data_file(write):
        """--data alone, naming the file write(path) makes."""
        write(tmp_path / "data.npy")
        return ["--data", str(tmp_path / "data.npy")]

    def edited(array, row, col, value, dtype=np.float32):
        out = array.astype(dtype)
        out[row, col] = value
        return out

    near_2_62 = 2**62 - rng.integers(0, 1000, (2600, 8))   # finite as float32, squares not
    too_large = edited(queries, 4, slice(None), 2e19)
    cases = {
        "NaN in the data": lambda: files(data=edited(data, 2500, 3, np.nan)),
        "infinity as float32": lambda: files(data=edited(data, 2100, 0, 1e39, np.float64)),
        "NaN in the queries": lambda: files(queries=edited(queries, 7, 0, np.nan)),
        "queries of another dimension": lambda: files(queries=rng.random((20, 9))),
        "data of one dimension": lambda: files(data=data[:, 0]),
        "data of objects": lambda: files(data=data.astype(object)),
        "int64 near 2**62, queries made from it": lambda: data_file(lambda p: np.save(p, near_2_62)),
        "queries too large to measure": lambda: files(queries=too_large),
        "a zero row under metric cos": lambda: files(data=edited(data, 42, slice(None), 0)) +
        ["--metric", "cos"],
        "an .npz archive named .npy": lambda: data_file(lambda p: _npz_named_npy(p, data)),
        "a header claiming 10**12 rows": lambda: data_file(lambda p: _claiming(p, 10**12)),
        "an empty file": lambda: data_file(lambda p: p.write_bytes(b"")),
        "text": lambda: data_file(lambda p: p.write_text("1 2 3\n")),
        "a FIFO": lambda: data_file(os.mkfifo),
        "no such file": lambda: ["--data", str(tmp_path / "missing.npy")],
        "dimension 70,000": lambda: ["--dim", "70000"],
        "M 1": lambda: ["--M", "1"],
        "ef_construction 0": lambda: ["--ef-construction", "0"],
        "k past the data": lambda: files() + ["--k", "2601"],
        "ef past a C int": lambda: ["--ef", str(2**31)],
        "no queries": lambda: ["--queries", "0"],
    }
    return cases[case]()


# Each bad input ends the driver with one line on stderr, as argparse ends
# its own errors, and exit status 2, before anything is printed or built;
# a bad row is named as its file counts it, not as a chunk of the build
# would, and a fault of the data is not blamed on the queries made from it.
@pytest.mark.parametrize("case, message", [
    ("NaN in the data", "data.npy: row 2500 holds NaN or infinity (1 such rows)"),
    ("infinity as float32", "data.npy: row 2100 holds NaN or infinity"),
    ("NaN in the queries", "queries.npy: row 7 holds NaN or infinity"),
    ("queries of another dimension", "the queries have dimension 9, the data 8"),
    ("data of one dimension", "holds an array of shape (2600,), not (n, dim)"),
    ("data of objects", "data.npy holds object elements, not numbers"),
    ("int64 near 2**62, queries made from it",
     "data.npy: row 0 is too large to measure: its squared norm, 1.7e+38, is past 4.25e+37"),
    ("queries too large to measure", "queries.npy: row 4 is too large to measure"),
    ("a zero row under metric cos",
     "data.npy: row 42 is a zero vector, which metric cos cannot measure (it has no direction)"),
    ("an .npz archive named .npy", "data.npy is an .npz archive, not one .npy array"),
    ("a header claiming 10**12 rows",
     "data.npy is shorter than its header says: 1,000,000,000,000 rows of 8 float32"),
    ("an empty file", "cannot read the data"),
    ("text", "cannot read the data"),
    ("a FIFO", "cannot read the data"),
    ("no such file", "cannot read the data"),
    ("dimension 70,000", "no index of dimension 70000 with M 16 and ef_construction 200: "
                         "dim must be between 1 and 65536"),
    ("M 1", "M must be between 2 and 256"),
    ("ef_construction 0", "ef_construction must be between 1 and 2**20"),
    ("k past the data", "need 1 <= k <= 2600"),
    ("ef past a C int", "ef must be at most 2147483647"),
    ("no queries", "need n >= 1, dim >= 1 and queries >= 1"),
])
def test_driver_refuses_bad_input_before_any_work(example_path, tmp_path, case, message):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE / "run.py"), *_driver_case(tmp_path, case), "--threads", "1"],
        capture_output=True, text=True, timeout=120,
        env={**os.environ, "PYTHONPATH": str(example_path)},
    )
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("run.py: error: "), done.stderr
    assert message in lines[0]
    if "made from it" in case:
        assert "queries" not in lines[0]


def test_driver_help_needs_no_numpy_or_index():
    # tools/run prints the help before it provisions anything: with neither
    # NumPy nor the index importable, the driver still prints it.
    code = ("import runpy, sys; sys.modules['numpy'] = sys.modules['knn_index'] = None; "
            "path = sys.argv[1]; sys.argv = [path, '--help']; runpy.run_path(path, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", code, str(EXAMPLE / "run.py")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "--queries-file" in done.stdout

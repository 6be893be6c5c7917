import numpy as np

from quorvel.scratch import _Scratch


def test_probe_reads_a_record(probe):
    rec = _Scratch(5, 3)
    assert probe.sizeof_record() == _Scratch.__basicsize__
    info = probe.view(rec, "visit_gen")
    assert info["len"] == 5 and info["stride"] == 4 and info["suboffset"] == -1
    assert np.frombuffer(probe.memory(rec, "visit_gen"), dtype=np.int32).tolist() == [0] * 5
    probe.ensure_n(rec, 11)
    assert probe.view(rec, "visit_gen")["len"] == 20

"""Random sequences of record operations, checked step by step against a model.

The model is plain Python: for every array it knows the length, which array
object the field must still be, each element whose value is known (written
by the test, carried over by growth, or zero by construction), and how many
views use it.  After every step the record, every held copy of a view and
every array that nothing holds any more are compared with it.
"""

from __future__ import annotations

import gc
import weakref

import numpy
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition,
                                 rule, run_state_machine_as_test)

from quorvel.scratch import _Scratch
import soak
from record_model import (FIELD_DTYPES, FIELDS, GROUPS, INDEX_SCALARS, MAXLVL, SCALARS,
                          ZERO_FILLED, check_invariants, check_next_cap, construction_lengths,
                          contents, markers)

SCALAR_RANGE = {name: (-2**31, 2**31 - 1) for name in INDEX_SCALARS if name != "harvest_n"}
SCALAR_RANGE.update(cache_hits=(-2**63, 2**63 - 1), cache_misses=(-2**63, 2**63 - 1))
ENSURE_N_OPTS = (None, (0, 0), (0, 1), (1, 0), (1, 1))


class Arr:
    """What the model knows of one array: identity, length, known elements."""

    def __init__(self, array, values: list):
        self.ref = weakref.ref(array)
        self.values = values          # None where the value is not known

    def __len__(self):
        return len(self.values)

    def carried(self, new_len: int, keep: int, tail) -> list:
        return self.values[:keep] + [tail] * (new_len - keep)


class Held:
    def __init__(self, handle, arr: Arr | None):
        self.handle = handle
        self.arr = arr                # None once released (or copied from a released one)


class RecordModel:
    """One record, the copies of its views that are held, and what they must hold.

    Every operation does the real thing through the probe and then updates
    the model by the rules the module documents; check() compares the two.
    """

    def __init__(self, probe):
        self.probe = probe
        self.rec = None
        self.fields: dict[str, Arr] = {}
        self.scalars: dict[str, int] = {}
        self.held: list[Held] = []
        self.retired: list[Arr] = []   # arrays the record no longer holds

    def take(self, name, values):
        """The field now holds a new array; the model's old one is retired."""
        old = self.fields.get(name)
        if old is not None:
            self.retired.append(old)
        self.fields[name] = Arr(self.probe.view(self.rec, name)["array"], values)

    def length(self, name):
        return len(self.fields[name])

    # -- construction and growth ---------------------------------------------------

    def construct(self, node_cap, ef_cap, by_keyword=False):
        # A previous record goes; copies of its views keep their arrays.
        self.rec = _Scratch(node_cap, ef_cap=ef_cap) if by_keyword else _Scratch(node_cap, ef_cap)
        for name, n in construction_lengths(node_cap, ef_cap).items():
            self.take(name, [0] * n if name in ZERO_FILLED else [None] * n)
        self.scalars = dict.fromkeys(SCALARS, 0)

    def ensure_n(self, n, opts=None):
        with_cache = not (opts is not None and opts[0] >= 1 and not opts[1])
        plan = []
        for group, tested, carries in (("cand", "cand_d", False), ("cache", "cache_gen", True),
                                       ("visit", "visit_gen", True)):
            cap = self.length(tested)
            if cap < n and (with_cache or group != "cache"):
                plan.append((group, tested, cap, cap if carries else 0))
        self.probe.ensure_n(self.rec, n, opts)
        for group, tested, cap, keep in plan:
            new_len = self.probe.view(self.rec, tested)["len"]
            check_next_cap(cap, n, new_len)
            for name in GROUPS[group]:
                # cand_* and cache_dist are allocated uninitialised, the rest zeroed.
                tail = 0 if name in ZERO_FILLED else None
                self.take(name, self.fields[name].carried(new_len, keep, tail))

    def ensure_ef(self, ef):
        self.probe.ensure_ef(self.rec, ef)
        if ef > self.length("pool_d"):
            for name in GROUPS["search"]:
                self.take(name, [None] * ef)

    def ensure_lvl(self, stride):
        self.probe.ensure_lvl(self.rec, stride)
        if stride > self.scalars["lvl_stride"]:
            self.take("lvl_cnt", [None] * MAXLVL)
            self.take("lvl_i", [None] * (MAXLVL * stride))
            self.take("lvl_d", [None] * (MAXLVL * stride))
            self.scalars["lvl_stride"] = stride

    def ensure_harvest(self, cap):
        self.probe.ensure_harvest(self.rec, cap)
        if cap > self.length("harvest_i"):
            keep = self.scalars["harvest_n"]
            for name in GROUPS["harvest"]:
                self.take(name, self.fields[name].carried(cap, keep, None))

    def ensure_dominated(self, n):
        self.probe.ensure_dominated(self.rec, n)
        if n > self.length("dominated"):
            self.take("dominated", [0] * n)

    # -- what index code does between growth calls ---------------------------------

    def write(self, name, start, stop, seed):
        values = markers(FIELD_DTYPES[name], seed, stop - start)
        mem = self.probe.memory(self.rec, name)
        numpy.frombuffer(mem, dtype=FIELD_DTYPES[name])[start:stop] = values
        del mem   # it points into the array without holding it
        self.fields[name].values[start:stop] = values

    def set_scalar(self, name, value):
        self.probe.set_scalar(self.rec, name, value)
        self.scalars[name] = value

    def copy_view(self, name):
        self.held.append(Held(self.probe.copy_view(self.rec, name), self.fields[name]))

    def copy_held(self, i):
        self.held.append(Held(self.held[i].handle.copy(), self.held[i].arr))

    def release_held(self, i):
        self.held[i].handle.release()   # releasing twice is allowed and does nothing more
        self.held[i].arr = None

    def drop_held(self, i):
        del self.held[i]   # the handle's own release runs now

    # -- checks ------------------------------------------------------------------------

    def uses(self, arr: Arr) -> int:
        in_record = any(a is arr for a in self.fields.values())
        return int(in_record) + sum(1 for h in self.held if h.arr is arr)

    @staticmethod
    def known(arr: Arr, now: list, what: str):
        assert len(now) == len(arr), f"{what}: length {len(now)}, expected {len(arr)}"
        wrong = [(i, v, e) for i, (v, e) in enumerate(zip(now, arr.values)) if e is not None and v != e]
        assert not wrong, f"{what}: (index, found, expected) {wrong[:5]}"

    def check(self):
        check_invariants(self.probe, self.rec, scalars=self.scalars)
        for name, arr in self.fields.items():
            info = self.probe.view(self.rec, name)
            assert info["array"] is arr.ref(), f"{name} refers to another array"
            assert info["uses"] == self.uses(arr), f"{name}: {info['uses']} uses, expected {self.uses(arr)}"
            self.known(arr, contents(self.probe, self.rec, name), name)
        for h in self.held:
            info = h.handle.info()
            if h.arr is None:
                assert info["array"] is None and info["uses"] == -1, "a released view still holds"
                continue
            assert info["array"] is h.arr.ref(), "a held view lost its array"
            assert info["uses"] == self.uses(h.arr), f"held view: {info['uses']} uses"
            self.known(h.arr, info["array"].tolist(), "held view")
        # An array that neither the record nor a held view uses must be gone.
        still = []
        for arr in self.retired:
            if self.uses(arr):
                still.append(arr)
            elif arr.ref() is not None:
                gc.collect()
                assert arr.ref() is None, "an array nothing holds is still alive"
        self.retired = still


class RecordMachine(RuleBasedStateMachine):
    def __init__(self, probe):
        super().__init__()
        self.model = RecordModel(probe)

    caps = dict(node_cap=st.integers(0, 40), ef_cap=st.integers(0, 20), by_keyword=st.booleans())
    # Sizes are drawn outright or relative to the length the method tests,
    # so that equal and one-greater requests come up often.  With `fill`,
    # the groups the method grows are first filled with markers, so that
    # what growth carries over (or must not) is known in full.
    sizes = dict(size=st.integers(-5, 299), rel=st.sampled_from([None, None, None, 0, 1, -1]),
                 fill=st.booleans(), seed=st.integers(1, 10**6), data=st.data())

    @staticmethod
    def sized(size, rel, current):
        # Capped: a run of one-greater requests would otherwise double the
        # node-indexed arrays on every step.
        return size if rel is None else min(current + rel, 299)

    def fill(self, groups, seed, data):
        for group in groups:
            for i, name in enumerate(GROUPS[group]):
                if self.model.length(name):
                    self.model.write(name, 0, self.model.length(name), seed + i)
            if group == "harvest":
                # harvest_n says how much of the buffers growth carries.
                n = self.model.length("harvest_i")
                value = data.draw(st.sampled_from([n, n // 2, 0]) | st.integers(0, n), label="harvest_n")
                self.model.set_scalar("harvest_n", value)

    @initialize(**caps)
    def construct(self, node_cap, ef_cap, by_keyword):
        self.model.construct(node_cap, ef_cap, by_keyword)

    @rule(**caps)
    def new_record(self, node_cap, ef_cap, by_keyword):
        self.model.construct(node_cap, ef_cap, by_keyword)

    @rule(**sizes, opts=st.sampled_from(ENSURE_N_OPTS))
    def ensure_n(self, size, rel, fill, seed, data, opts):
        if fill:
            self.fill(("cand", "cache", "visit"), seed, data)
        self.model.ensure_n(self.sized(size, rel, self.model.length("visit_gen")), opts)

    @rule(**sizes)
    def ensure_ef(self, size, rel, fill, seed, data):
        if fill:
            self.fill(("search",), seed, data)
        self.model.ensure_ef(self.sized(size, rel, self.model.length("pool_d")))

    @rule(**sizes)
    def ensure_lvl(self, size, rel, fill, seed, data):
        if fill:
            self.fill(("lvl",), seed, data)
        self.model.ensure_lvl(self.sized(size, rel, self.model.scalars["lvl_stride"]))

    @rule(**sizes)
    def ensure_harvest(self, size, rel, fill, seed, data):
        if fill:
            self.fill(("harvest",), seed, data)
        self.model.ensure_harvest(self.sized(size, rel, self.model.length("harvest_i")))

    @rule(**sizes)
    def ensure_dominated(self, size, rel, fill, seed, data):
        if fill:
            self.fill(("dominated",), seed, data)
        self.model.ensure_dominated(self.sized(size, rel, self.model.length("dominated")))

    @rule(name=st.sampled_from(FIELDS), seed=st.integers(1, 10**6), data=st.data())
    def write(self, name, seed, data):
        n = self.model.length(name)
        if n:
            start = data.draw(st.integers(0, n - 1), label="start")
            stop = data.draw(st.integers(start + 1, n), label="stop")
            self.model.write(name, start, stop, seed)

    @rule(group=st.sampled_from(sorted(GROUPS)), seed=st.integers(1, 10**6), data=st.data())
    def fill_group(self, group, seed, data):
        self.fill((group,), seed, data)

    @rule(name=st.sampled_from(sorted(SCALAR_RANGE)), data=st.data())
    def set_scalar(self, name, data):
        self.model.set_scalar(name, data.draw(st.integers(*SCALAR_RANGE[name]), label="value"))

    @rule(name=st.sampled_from(FIELDS))
    def copy_view(self, name):
        self.model.copy_view(name)

    # Held views are drawn by index: a drawn object would be kept by the
    # draw's record, and a dropped handle must have no other holder.
    @precondition(lambda self: self.model.held)
    @rule(op=st.sampled_from(["copy", "release", "drop"]), data=st.data())
    def held_view(self, op, data):
        i = data.draw(st.integers(0, len(self.model.held) - 1), label="held")
        {"copy": self.model.copy_held, "release": self.model.release_held,
         "drop": self.model.drop_held}[op](i)

    @invariant()
    def matches_model(self):
        self.model.check()


def test_random_operation_sequences(probe):
    # derandomize: the same sequences every run, so that a failure seen once
    # is seen again; database=None keeps earlier runs from changing them.
    run_state_machine_as_test(
        lambda: RecordMachine(probe),
        settings=settings(max_examples=max(1, soak.STEPS // 30), stateful_step_count=30,
                          deadline=None,
                          derandomize=True, database=None,
                          suppress_health_check=[HealthCheck.too_slow]),
    )

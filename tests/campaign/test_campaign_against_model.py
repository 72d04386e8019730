"""The native nodes against the plain-Python model, on many generated jobs.

Both are driven with the same events (in lockstep, so both see the same log
file sizes and the same clock) and their mappings are compared in full.
"""

import datetime
import random

import pytest

import kivra.reporter.campaign as native
import pymodel
from conftest import StepClock
from kivra.results import ResultCounter, TestResult

RESULTS = ["passed", "failed", "skipped", "errored", "passx", "blocked", "aborted"]


def canon(x, seen_depth=0):
    """A comparable picture of a mapping value: nodes by class and path."""
    if isinstance(x, (native.ReportObjectBase, pymodel.ReportObjectBase)):
        return ("node", type(x).__name__, x.fullid)
    if isinstance(x, TestResult):
        return ("result", x.value, x.reason, repr(x.data))
    if isinstance(x, ResultCounter):
        return ("counter", list(x.data.items()), x.weight)
    if isinstance(x, dict):
        return ("dict", [(k, canon(v)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [canon(v) for v in x])
    return ("value", type(x).__name__, x)


class Pair:
    """One node of each implementation, driven together."""

    def __init__(self, a, b):
        self.a, self.b = a, b

    def call(self, method, *args, **kwargs):
        ea = eb = None
        ra = rb = None
        try:
            ra = getattr(self.a, method)(*args, **kwargs)
        except Exception as e:  # the two must fail alike
            ea = e
        try:
            rb = getattr(self.b, method)(*args, **kwargs)
        except Exception as e:
            eb = e
        assert type(ea) is type(eb), (method, ea, eb)
        if isinstance(ra, (native.ReportObjectBase,)):
            return Pair(ra, rb)
        return ra


def random_data(rng, depth=0):
    kind = rng.randrange(8 if depth < 2 else 5)
    if kind == 0:
        return rng.choice(["", "text", "multi\nline  \n", "ünïcode", None, 0, False])
    if kind == 1:
        return rng.randint(-5, 10**12)
    if kind == 2:
        return rng.choice([0.1, 2.675, -0.0, 1e16])
    if kind == 3:
        return rng.choice([True, None])
    if kind == 4:
        return [rng.randint(0, 3) for _ in range(rng.randrange(3))]
    return {f"k{i}": random_data(rng, depth + 1) for i in range(rng.randrange(3))}


def random_update(rng, allow):
    d = {}
    for _ in range(rng.randrange(4)):
        key = rng.choice(allow + ["colour", "nested", "health", "details", "extra_key"])
        if key == "health":
            d[key] = [{"result": rng.choice(RESULTS)} for _ in range(rng.randrange(3))]
        elif key == "details":
            d[key] = rng.choice([["d1", "d2"], "single"])
        elif key == "nested":
            d[key] = {"inner": [rng.randrange(5)], "x": rng.randrange(3)}
        else:
            d[key] = random_data(rng)
    return d


def stop_kwargs(rng):
    kw = {}
    r = rng.randrange(10)
    if r < 7:
        kw["result"] = TestResult.from_str(rng.choice(RESULTS))
    elif r == 7:
        kw["result"] = None
    f = rng.randrange(8)
    if f == 0:
        kw["result_rollup"] = False
    elif f == 1:
        kw["result_rollup"] = 0
    elif f == 2:
        kw["result_rollup"] = None
    return kw


def grow(log, rng):
    with open(log, "ab") as f:
        f.write(b"x" * rng.randrange(0, 200))


def run_sections(rng, parent, log, depth, add="add_section"):
    for i in range(rng.randrange(1, 4 if depth < 3 else 2)):
        stype = rng.choice(["CommonSetup", "Testcase", "DataProcessor", "Step", None])
        kw = {"id": f"s{depth}{i}" if rng.random() < 0.8 else i, "seq_num": i}
        if stype:
            kw["type"] = stype
        s = parent.call(add, **kw)
        start_kw = {"logfile": str(log)} if rng.random() < 0.8 else {}
        start_kw.update(random_update(rng, ["description", "xref", "parameters", "vesk_uid"]))
        s.call("start", **start_kw)
        grow(log, rng)
        if rng.random() < 0.5:
            s.call("update", random_update(rng, ["description", "name", "logs"]))
        if rng.random() < 0.3:
            s.call("add_detail", "detail")
        if depth < 4 and rng.random() < 0.5:
            run_sections(rng, s, log, depth + 1)
        grow(log, rng)
        s.call("stop", **stop_kwargs(rng))


def build_job(rng, tmp_path):
    ca = native.Campaign(id="job", seq_num=0)
    cb = pymodel.Campaign(id="job", seq_num=0)
    c = Pair(ca, cb)
    c.call("start", cli="run --fast", user="tester")
    ntasks = rng.randrange(1, 5)
    for ti in range(ntasks):
        log = tmp_path / f"task{ti}.log"
        log.write_bytes(b"")
        if rng.random() < 0.2:
            p = c.call("add_plugin", id=f"jp{ti}", seq_num=ti, type=rng.choice(["standalone", "Plugin"]))
            p.call("start", logfile=str(log))
            run_sections(rng, p, log, 1)
            p.call("stop", **{k: v for k, v in stop_kwargs(rng).items() if k != "result_rollup"})
            continue
        t = c.call("add_task", id=f"t{ti}", seq_num=ti)
        if rng.random() < 0.9:
            t.call("start", logfile=str(log), testscript=f"/srv/jobs/script{ti}.py", description="d")
        run_sections(rng, t, log, 1)
        if rng.random() < 0.5:
            p = t.call("add_plugin", id="plug", seq_num=99)
            p.call("start", logfile=str(log))
            run_sections(rng, p, log, 2)
            grow(log, rng)
            newlog = rng.choice([None, str(log), str(tmp_path / "other.log")])
            p.call("stop", logfile=newlog) if newlog else p.call("stop")
        if rng.random() < 0.2:
            t.call("update", {"result": TestResult.from_str(rng.choice(RESULTS))})
        t.call("stop")
    c.call("stop", num_tasks=ntasks + rng.randrange(2))
    return ca, cb


def walk(node):
    yield node
    for attr in ("tasks", "sections"):
        for child in getattr(node, attr, None) or []:
            yield from walk(child)


@pytest.mark.parametrize("seed", range(40))
def test_generated_jobs_match_the_model(seed, tmp_path, monkeypatch):
    rng = random.Random(seed)
    monkeypatch.setattr(native, "get_time", StepClock())
    monkeypatch.setattr(pymodel, "get_time", StepClock())
    ca, cb = build_job(rng, tmp_path)
    na, nb = list(walk(ca)), list(walk(cb))
    assert len(na) == len(nb)
    for a, b in zip(na, nb):
        assert canon(a.to_report_data()) == canon(b.to_report_data()), a.fullid
        assert canon(a.to_dict()) == canon(b.to_dict()), a.fullid
        assert canon(a.result_rollup) == canon(b.result_rollup)
        for attr in ("result", "health_result", "summary", "pluginsummary", "health_summary", "logfile"):
            assert canon(getattr(a, attr, "<absent>")) == canon(getattr(b, attr, "<absent>")), (a.fullid, attr)


def _milder_wins(self, other):
    import kivra.results as R

    if isinstance(other, R.TestResult):
        return other if other.severity < self.severity else self
    if type(other) is int and other == 0:
        return self
    return NotImplemented


# Changes to how the framework combines results, or to the names that code
# reads: the nodes must combine as the changed code does (the model runs it).
COMBINATION_CHANGES = {
    "__add__": lambda mp, R: mp.setattr(R.TestResult, "__add__", _milder_wins),
    "__add__ code": lambda mp, R: mp.setattr(R.TestResult.__add__, "__code__", _milder_wins.__code__),
    "__radd__": lambda mp, R: mp.setattr(R.TestResult, "__radd__",
                                         lambda self, other: R.Skipped if other == 0 else NotImplemented),
    "__iadd__ added": lambda mp, R: mp.setattr(R.TestResult, "__iadd__", lambda self, other: R.Aborted,
                                               raising=False),
    "severity": lambda mp, R: mp.setattr(R.TestResult, "severity", property(lambda self: -R._SEVERITY[self._value])),
    "_SEVERITY": lambda mp, R: mp.setattr(R, "_SEVERITY", {k: -v for k, v in R._SEVERITY.items()}),
    "isinstance": lambda mp, R: mp.setattr(
        R, "isinstance", lambda o, c, _isinstance=isinstance: _isinstance(o, c) and c is not R.TestResult,
        raising=False),
    "int": lambda mp, R: mp.setattr(R, "int", bool, raising=False),
}


def _get_or_ten(self, key):
    return self.data.get(key, 10)


class CountingDict(dict):
    def __setitem__(self, key, value):
        super().__setitem__(key, value + 1)


# Changes to the counters' item access: the nodes must count as the changed
# code does (the model runs it).
COUNTER_CHANGES = {
    "__getitem__": lambda mp, R: mp.setattr(R.ResultCounter, "__getitem__", _get_or_ten),
    "__getitem__ code": lambda mp, R: mp.setattr(R.ResultCounter.__getitem__, "__code__", _get_or_ten.__code__),
    "__setitem__": lambda mp, R: mp.setattr(
        R.ResultCounter, "__setitem__", lambda self, key, value: self.data.__setitem__(key, value * 2)),
    "data of another class": lambda mp, R: mp.setattr(
        R.ResultCounter, "__init__",
        lambda self, data=None: (setattr(self, "data", CountingDict(data or {})), setattr(self, "weight", 1.0))[0]),
}


def _read(node, attr):
    try:
        return canon(getattr(node, attr, "<absent>"))
    except Exception as e:  # a computed result may fail; the model's alike
        return type(e)


CHANGES = {**{("combination", k): v for k, v in COMBINATION_CHANGES.items()},
           **{("counters", k): v for k, v in COUNTER_CHANGES.items()}}
CHANGED_ATTRS = {"combination": ("result", "health_result"),
                 "counters": ("summary", "pluginsummary", "health_summary")}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("change", CHANGES, ids=lambda c: ": ".join(c))
def test_changed_framework_code_is_honoured(change, seed, tmp_path, monkeypatch):
    import kivra.results as R

    monkeypatch.setattr(native, "get_time", StepClock())
    monkeypatch.setattr(pymodel, "get_time", StepClock())
    CHANGES[change](monkeypatch, R)
    ca, cb = build_job(random.Random(seed), tmp_path)
    for a, b in zip(walk(ca), walk(cb)):
        for attr in CHANGED_ATTRS[change[0]]:
            assert _read(a, attr) == _read(b, attr), (change, a.fullid, attr)

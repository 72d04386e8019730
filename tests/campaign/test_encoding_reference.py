"""Whole documents against a plain-Python reference of the encoding rules.

The reference below is written from the rules of the results document alone
(a json.JSONEncoder subclass and a yaml.SafeDumper subclass with Python
representers). Generated job trees full of awkward values must come out of
dump_json and dump_yaml byte for byte as the reference writes them, and every
JSON document must pass the results schema.
"""

import collections
import datetime as dt
import json
import math
import random

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kivra.datastructures import AttrDict
from kivra.reporter import campaign
from kivra.reporter.schema import validate
from kivra.results import ResultCounter, TestResult
import generated
from yaml_checks import LooseKey, TextKey, counters_of, rounded, strict_load

TAG_STR = "tag:yaml.org,2002:str"
TAG_FLT = "tag:yaml.org,2002:float"
TAG_MAP = "tag:yaml.org,2002:map"


# --- the reference -------------------------------------------------------------


def ref_result(r):
    out = {"value": r.value}
    if r.reason:
        out["reason"] = r.reason
    if r.data:
        out["data"] = r.data
    return out


class RefEncoder(json.JSONEncoder):
    def default(self, obj):
        value = None
        if isinstance(obj, campaign.ReportObjectBase):
            value = obj.to_report_data()
        elif isinstance(obj, TestResult):
            value = ref_result(obj)
        elif isinstance(obj, ResultCounter):
            value = obj.data.copy()
            value["total"] = obj.total
            value["success_rate"] = obj.success_rate
        elif isinstance(obj, dt.datetime):
            value = str(obj)
        elif isinstance(obj, Exception):
            value = repr(obj)
        if value:
            return value
        return super().default(obj)


class RefDumper(yaml.SafeDumper):
    def increase_indent(self, flow=False, indentless=False):
        return super().increase_indent(flow, False)

    def ignore_aliases(self, data):
        return True


def _ref_str(dumper, data):
    if "\n" in data:
        text = "\n".join(line.rstrip() for line in data.split("\n"))
        return dumper.represent_scalar(TAG_STR, text, style="|")
    return dumper.represent_scalar(TAG_STR, data)


def ref_counter_entry(key):
    """The computed entry ("total" or "success_rate") a dict holding key
    would take it for, or None."""
    if type(key).__hash__ is None:
        return None
    names = ("total", "success_rate")
    for name in names:
        if key is name:  # a dict looks at identity first
            return name
    h = hash(key)
    for name in names:
        if h == hash(name) and key == name:
            return name
    return None


def ref_counter_pairs(counter):
    """The counter's items in their order, with "total" and "success_rate"
    read once each after them: each takes the place of an item held under
    its key, or is appended."""
    items = list(counter.items())
    computed = {"total": counter.total, "success_rate": counter.success_rate}
    pairs, held = [], set()
    for key, value in items:
        name = ref_counter_entry(key)
        if name is not None:
            held.add(name)
            value = computed[name]
        pairs.append((key, value))
    pairs.extend((name, value) for name, value in computed.items() if name not in held)
    return pairs


def _ref_node(dumper, data):
    return dumper.represent_mapping(TAG_MAP, data.to_report_data().items())


for _type, _func in [
    (str, _ref_str),
    (float, lambda d, x: d.represent_scalar(TAG_FLT, str(round(x, 2)))),
    (type, lambda d, x: d.represent_scalar(TAG_STR, repr(x))),
    (None, lambda d, x: d.represent_mapping(TAG_MAP, {"type": type(x), "repr": repr(x)})),
    (ResultCounter, lambda d, x: d.represent_mapping(TAG_MAP, ref_counter_pairs(x))),
    (TestResult, lambda d, x: d.represent_mapping(TAG_MAP, ref_result(x))),
    (AttrDict, lambda d, x: d.represent_mapping(TAG_MAP, x)),
    (campaign.Campaign, _ref_node),
    (campaign.Task, _ref_node),
    (campaign.Section, _ref_node),
    (campaign.Plugin, _ref_node),
]:
    RefDumper.add_representer(_type, _func)


def ref_json(node):
    return json.dumps({"version": "3.4", "report": node}, cls=RefEncoder)


def ref_yaml(node):
    return yaml.dump({"version": "3.4", "report": node}, Dumper=RefDumper, default_flow_style=False)


def outcome(func, node):
    """The text, or the error's type, message and notes (from 3.14 on the
    host's encoder notes where in the data it failed)."""
    try:
        return func(node)
    except (TypeError, ValueError, AttributeError) as exc:
        return (type(exc), str(exc), getattr(exc, "__notes__", None))


def check(node, json_ok=True):
    assert outcome(lambda n: n.dump_yaml(), node) == outcome(ref_yaml, node)
    got = outcome(lambda n: n.dump_json(), node)
    assert got == outcome(ref_json, node)
    if json_ok:
        assert isinstance(got, str), got
        assert validate(json.loads(got)) is None
    else:
        assert not isinstance(got, str)


def check_counters(node):
    """A strict reader takes the YAML document (no mapping holds a key twice),
    and its counters hold what the JSON text holds, in the same order."""
    ydoc = strict_load(node.dump_yaml())
    doc = json.loads(node.dump_json())
    # JSON keys are texts: a number as a key is written as its JSON text.
    assert {path: [(k if isinstance(k, str) else json.dumps(k), v) for k, v in c.items()]
            for path, c in counters_of(ydoc).items()} == {
        path: list(rounded(c).items()) for path, c in counters_of(doc).items()}


# --- a result counter's total and success_rate ------------------------------------


class ListedItems(dict):
    """A counter's data whose items() gives lists, not pairs."""

    def items(self):
        return [list(p) for p in super().items()]


def counter_of(data, items_as_lists=False):
    counter = ResultCounter(data)
    if items_as_lists:
        counter.data = ListedItems(counter.data)
    return counter


ROLLED_UP = {"passed": 3, "passx": 0, "failed": 1, "errored": 0, "aborted": 0, "blocked": 0, "skipped": 0,
             "total": 0, "success_rate": 0}

# (counter, whether a strict reader reads it: a key that is no exact str is
# written as a mapping, the library's way, by the library: by_library).
COUNTERS = {
    "held as a roll-up stores them": (lambda: counter_of(ROLLED_UP), True, False),
    "neither held": (lambda: counter_of({"failed": 2, "passed": 1}), True, False),
    "both held first, the other way round": (lambda: counter_of({"success_rate": "x", "total": 9, "passx": 1}), True, False),
    "only total held": (lambda: counter_of({"skipped": 1, "total": 5, "passed": 1}), True, False),
    "only success_rate held": (lambda: counter_of({"passed": 1, "success_rate": 7}), True, False),
    "empty": (lambda: counter_of({}), True, False),
    "a number among the keys": (lambda: counter_of({1: 2, "total": 1, "failed": 1}), True, False),
    "a str subclass equal to total": (lambda: counter_of({TextKey("total"): 4, "passed": 1}), False, True),
    "a key equal to anything": (lambda: counter_of({LooseKey(): 4, "passed": 1}), False, True),
    "items as lists": (lambda: counter_of(ROLLED_UP, items_as_lists=True), True, True),
}


def generic_yaml(node):
    return campaign.yaml.dump(campaign.ReportHeader(node).as_dict(), Dumper=campaign.YAMLDumper,
                              default_flow_style=False)


@pytest.mark.parametrize("make, readable, by_library", COUNTERS.values(), ids=COUNTERS.keys())
def test_a_counter_holds_total_and_success_rate_once(make, readable, by_library):
    job = campaign.Campaign(id="j", seq_num=0)
    task = job.add_task(id="t", seq_num=1)
    section = task.add_section(id="s", seq_num=1)
    section.update({"health_summary": make()})
    before = campaign.__routes__()
    text = job.dump_yaml()
    after = campaign.__routes__()
    # The native writer wrote it, never leaving it to the generic route.
    delta = {name: {k: after[name][k] - before[name][k] for k in ("native", "generic")}
             for name in ("dump_yaml", "dump_yaml_library_finish")}
    assert delta == {"dump_yaml": {"native": 1, "generic": 0},
                     "dump_yaml_library_finish": {"native": int(by_library), "generic": int(not by_library)}}
    assert text == generic_yaml(job) == ref_yaml(job)
    if readable:
        check_counters(job)


# --- awkward values ------------------------------------------------------------

TEXT_PIECES = [
    "", " ", "  ", "\t", "\n", "\r\n", "\r", "a", "word", "yes", "No", "null", "~",
    "1.0", "1e3", "0x1F", "0o17", "1_000", "- a", "a: b", "#x", "2001-12-14", "<<",
    "=", ":", "?", "a #b", "@x", "`x", "'", '"', "\\", "é", "中", "\U0001f600",
    "\x85", "\u2028", "\ufeff", "\x00", "\x07", "\x1b", "\udc80", "\u3000", "\x0b",
    "x" * 90, "many short words " * 8,
]
FLOATS = [2.675, 0.125, 0.375, 3.0, 1e16, 1e-7, -0.001, -0.0, math.inf, -math.inf,
          math.nan, 0.1 + 0.2, 123456789.98765, 5e-324, 1.7976931348623157e308]
INTS = [0, 1, -1, 2**63, -(2**70), 10**30]
TIMES = [
    dt.datetime(2026, 1, 2, 3, 4, 5),
    dt.datetime(2026, 1, 2, 3, 4, 5, 600),
    dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc),
    dt.datetime(2026, 1, 2, 3, 4, 5, 999999, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=45))),
]
RESULT_NAMES = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"]


class Opaque:
    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"Opaque({self.n})"


class TextSub(str):
    pass


class Gen:
    """Seeded generator of awkward values and job trees."""

    def __init__(self, seed, yaml_only):
        self.r = random.Random(seed)
        self.yaml_only = yaml_only  # also values JSON cannot encode
        self.seen = []

    def text(self):
        return "".join(self.r.choice(TEXT_PIECES) for _ in range(self.r.randint(0, 6)))

    def result(self):
        name = self.r.choice(RESULT_NAMES)
        return TestResult(name, reason=self.r.choice([None, "", self.text()]),
                          data=self.r.choice([None, {}, {"k": self.text()}, [1, 2.675]]))

    def counter(self):
        c = ResultCounter()
        for _ in range(self.r.randint(0, 4)):
            c[self.r.choice(RESULT_NAMES + ["none"])] += self.r.randint(1, 5)
        return c

    def scalar(self):
        pick = self.r.randrange(11 if self.yaml_only else 8)
        return [
            self.text, lambda: self.r.choice(FLOATS), lambda: self.r.choice(INTS),
            lambda: self.r.choice([True, False, None]), lambda: self.r.choice(TIMES),
            self.result, self.counter, lambda: ValueError(self.text()),
            # YAML only:
            lambda: self.r.choice([{1, 2}, dt.date(2026, 3, 4), b"\x00\xff", Opaque(1),
                                   TextSub("sub\n"), collections.OrderedDict(a=1), int, frozenset()]),
            lambda: (1, self.text()),
            lambda: self.r.choice([RuntimeError, str, object()]),
        ][pick]()

    def value(self, depth=0):
        if self.seen and self.r.random() < 0.1:
            return self.r.choice(self.seen)  # shared object, written twice
        kind = self.r.randrange(5) if depth < 3 else 0
        if kind <= 1:
            return self.scalar()
        if kind == 2:
            v = [self.value(depth + 1) for _ in range(self.r.randint(0, 3))]
        else:
            cls = AttrDict if kind == 4 else dict
            v = cls()
            for _ in range(self.r.randint(0, 3)):
                key = self.text() if self.r.random() < 0.9 else self.r.choice([1, 2.5, None, True])
                v[key] = self.value(depth + 1)
        self.seen.append(v)
        return v

    def data(self, keys):
        out = {}
        for key in self.r.sample(keys, self.r.randint(0, len(keys))):
            out[key] = self.value()
        for _ in range(self.r.randint(0, 2)):
            out["x_" + self.text()] = self.value()
        return out

    def sections(self, parent, logfile, depth):
        for i in range(self.r.randint(0, 3)):
            kind = self.r.choice(["Testcase", "Step", "TestSection", "SetupSection"])
            if depth == 0 and self.r.random() < 0.2:
                node = parent.add_plugin(id=f"p{i}", seq_num=i)
                node.start(logfile=str(logfile), description=self.text())
            else:
                node = parent.add_section(id=self.r.choice([f"s{i}", i, self.text() or "e"]),
                                          seq_num=i, type=kind)
                node.start(logfile=str(logfile), **self.data(["description", "xref", "parameters"]))
            with open(logfile, "a", encoding="utf-8", errors="replace") as f:
                f.write(self.text() * self.r.randint(0, 3))
            if depth < 2:
                self.sections(node, logfile, depth + 1)
            node.update(self.data(["details", "vesk_uid", "data_hash"]))
            if self.r.random() < 0.3:
                node.update({"health": [{"result": self.r.choice(RESULT_NAMES)}
                                        for _ in range(self.r.randint(1, 2))]})
            stop = {}
            if self.r.random() < 0.8:
                stop["result"] = self.result()
            if self.r.random() < 0.2:
                stop["result_rollup"] = False
            node.stop(**stop)

    def job(self, tmp_path):
        job = campaign.Campaign(id=self.r.choice(["job", 7, "j\u00e9"]), seq_num=0)
        job.start(**self.data(["job_type", "suite_name", "cli", "host", "submitter"]))
        for t in range(self.r.randint(1, 3)):
            if self.r.random() < 0.25:
                plugin = job.add_plugin(id=f"jp{t}", seq_num=t)
                plugin.start(logfile=str(tmp_path / f"jp{t}.log"))
                plugin.stop()
                continue
            logfile = tmp_path / f"t{t}.log"
            task = job.add_task(id=f"t{t}", seq_num=t)
            task.start(logfile=str(logfile), testscript="script.py",
                       **self.data(["description", "parameters", "xref"]))
            self.sections(task, logfile, 0)
            task.stop()
        job.update({"details": [self.value()]})
        job.stop(num_tasks=self.r.randint(0, 4))
        return job


@pytest.mark.parametrize("seed", range(30))
def test_generated_jobs_json_and_yaml(tmp_path, seed):
    job = Gen(seed, yaml_only=False).job(tmp_path)
    check(job)
    check_counters(job)
    # Any node writes a document of its own the same way.
    task = job.tasks[-1]
    check(task)
    if task.sections:
        check(task.sections[0])


@pytest.mark.parametrize("seed", range(30, 50))
def test_generated_jobs_with_yaml_only_values(tmp_path, seed):
    gen = Gen(seed, yaml_only=True)
    job = gen.job(tmp_path)
    # Make sure each tree holds at least one value JSON cannot encode.
    job.update({"opaque": Opaque(seed)})
    check(job, json_ok=False)
    strict_load(job.dump_yaml())


@pytest.mark.parametrize("seed", range(30))
def test_fuzz_harness_trees_hold_each_counter_key_once(tmp_path, seed):
    import _trees  # the fuzz harness's tree builder (generated.py finds it)

    check_counters(_trees.Gen(generated.RandomData(seed), json_only=True).tree(str(tmp_path)))


# --- the same on values drawn by hypothesis --------------------------------------

texts = st.text(st.characters(blacklist_categories=()), max_size=30) | st.sampled_from(TEXT_PIECES)
scalars = (
    texts
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.integers()
    | st.booleans()
    | st.none()
    | st.sampled_from(TIMES)
    | st.builds(TestResult, st.sampled_from(RESULT_NAMES), st.none() | texts, st.none() | st.integers())
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=4)
    | st.dictionaries(texts, inner, max_size=4)
    | st.dictionaries(texts, inner, max_size=3).map(AttrDict),
    max_leaves=20,
)


@pytest.mark.long
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(extra=st.dictionaries(texts, values, max_size=5), details=st.lists(values, max_size=3),
       description=texts)
def test_drawn_values(extra, details, description):
    task = campaign.Task(id="t", seq_num=1)
    sec = task.add_section(id="s", seq_num=1)
    sec.update({"description": description, "details": details})
    sec.extra = extra
    check(task)

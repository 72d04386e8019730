"""dump_yaml's native writer: byte-identical to the generic route, invisible.

The generic route is yaml.dump(ReportHeader(node).as_dict(), Dumper=YAMLDumper,
default_flow_style=False); every test compares dump_yaml() with it. Where the
native writer is expected to run, the tests also check that no frame of
PyYAML's own code ran during dump_yaml (the generic route runs hundreds).
"""

import collections
import copy
import datetime as dt
import gc
import math
import os
import random
import sys

import pytest
import yaml

from kivra.datastructures import AttrDict
from kivra.reporter import campaign as C
import kivra.results as R
from kivra.results import Failed, Passed, ResultCounter, TestResult

try:
    from hypothesis import given, settings
    from hypothesis import strategies as st
except ImportError:  # pragma: no cover
    given = None

YAML_DIR = os.path.dirname(yaml.__file__) + os.sep


def generic(node):
    return C.yaml.dump(C.ReportHeader(node).as_dict(), Dumper=C.YAMLDumper, default_flow_style=False)


def dump_counting_yaml_frames(node):
    """dump_yaml() and the number of PyYAML frames it entered."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(YAML_DIR):
            calls.append(frame.f_code.co_name)

    old = sys.getprofile()
    sys.setprofile(profile)
    try:
        text = node.dump_yaml()
    finally:
        sys.setprofile(old)
    return text, len(calls)


def check(node, native=True):
    """dump_yaml() equals the generic route. native True: no PyYAML code ran;
    False: the library wrote it; None: either."""
    text, frames = dump_counting_yaml_frames(node)
    assert text == generic(node)
    if native is True:
        assert frames == 0, "the native writer declined"
    elif native is False:
        assert frames > 0, "the native writer wrote what it should leave to the library"
    return text


def job_with_extra(extra):
    job = C.Campaign(id="j", seq_num=0)
    job.update({"extra": extra})
    return job


# ---------------------------------------------------------------------------
# Scalars

AWKWARD_TEXTS = [
    "", " ", "  ", "a", "yes", "No", "ON", "off", "true", "False", "null", "Null", "NULL", "~",
    "1.0", "1e3", "1.0e+3", "1.0e3", ".5", "-.inf", ".NaN", "+1", "-0", "0x1F", "0o17", "0b101", "017",
    "09", "1_000", "1:20", "1:20.5", "190:20:30", "0:30", "2001-12-14", "2001-12-14 21:59:43.10 -5",
    "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43", "2001-1-1 1:00:00Z", "2001-12-14 21:59:43 ",
    "<<", "<", "=", "==", "!", "&", "*", "*a", ":", "?", "-", "- a", "-a", "a: b", "a:b", "a :b", "#x",
    "a #b", "a#b", "@x", "`x", "%x", "'q'", '"q"', "a'b", 'a"b', "back\\slash", "[a]", "{a}", "a,b",
    "---", "...", "--- a", "... a", "a ", " a", "a  b", "\t", "a\tb", "tab\t", "\r", "cr\rlf", "bell\x07",
    "nul\x00", "esc\x1b", "\x7f", "é", "naïve", "中文", "emoji \U0001F600", "\x85", "nel\x85x", "\u2028",
    "\u2029", "\ufeff", "bom\ufeffx", "\xa0", "nb\xa0sp", "\ud800", "lone \udfff", "\U0010ffff", "\ufffd",
    "\ue000", "yes\n", "1.0\n", "~\n", "\n",
]

MULTILINE_TEXTS = [
    "two\nlines", "trailing blanks   \nand tabs\t\t\nend", "ends with break\n", "two breaks\n\n",
    "\nleading break", "  leading spaces\nsecond", "crlf\r\nlines\r\n", "inner\n\n\nempty lines",
    "a\n b\n  c", "x\n", "\n\n", " \n ", "non-ascii é\nline", "tab\tinside\nline", "nel\x85\nline",
    "line \nspace", "- a\n- b", "key: v\nk2: v2",
]

LONG_TEXTS = [
    "word " * 30,
    ("word " * 30).strip(),
    "x" * 200,
    "a " + "y" * 100 + " b " + "z" * 100,
    "quote's " * 20,
    "yes " * 40 + "end",
    "é " * 60,
    ("long line with accents é and more words " * 5).strip(),
    "tab\t" * 30,
    "  " + "spaced words " * 12,
    "a" * 79 + " " + "b" * 10,
    "a" * 80 + " " + "b" * 10,
    "a" * 81 + "  " + "b" * 10,
    ("z" * 40 + " ") * 5 + "\x07",
    "\\" * 90,
    ("line of text " * 10 + "\n") * 3,
]


@pytest.mark.parametrize("text", AWKWARD_TEXTS + MULTILINE_TEXTS + LONG_TEXTS)
def test_texts_as_values_keys_and_list_items(text):
    check(job_with_extra({"value": text, "items": [text, [text]], "nested": {"k": text}}))
    check(job_with_extra({text: 1, "z" + text: [text]}))


@pytest.mark.parametrize(
    "value",
    [
        0, 1, -1, 2**63, -(2**70), 10**300, True, False, None,
        2.675, 0.125, 0.375, 3.0, 1e16, 1e17, 1e22, 1.5e-7, -0.001, 0.0, -0.0, 0.1 + 0.2, 1e308,
        math.inf, -math.inf, math.nan, 123456.789, -5e-324,
        dt.datetime(2026, 3, 1, 10, 0, 0), dt.datetime(2026, 3, 1, 10, 0, 0, 1),
        dt.datetime(1, 1, 1), dt.datetime(999, 12, 31, 23, 59, 59, 999999),
        dt.datetime(2026, 3, 1, 10, 0, tzinfo=dt.timezone.utc),
        dt.datetime(2026, 3, 1, 10, 0, 0, 500, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))),
        dt.datetime(2026, 3, 1, 10, 0, tzinfo=dt.timezone(dt.timedelta(seconds=5))),
        dt.date(2026, 3, 1), dt.date(5, 1, 2),
        int, dict, ValueError, C.Task, AttrDict, yaml.SafeDumper,
        ValueError("bad value"), KeyError("k"), RuntimeError(), OSError(2, "No such file"),
        Exception("é\nnew line"), ValueError(1, 2.5, None, True),
        (), [], {}, set(), (1, "a"), {3, 1, 2}, {"b", "a"}, {None},
        AttrDict(), AttrDict(b=1, a=[AttrDict(c=None)]),
        Passed, TestResult("failed", reason="r", data={"k": [1]}), TestResult("skipped", reason="", data=0),
        ResultCounter(), ResultCounter({"passed": 3, "failed": 1, "total": 9}),
    ],
    ids=repr,
)
def test_values_of_every_known_type(value):
    check(job_with_extra({"v": value, "l": [value, value], "d": {"x": value}}))


@pytest.mark.parametrize("precision", [0, 1, 3, 5, 17])
def test_other_float_precisions_follow_the_module_constant(monkeypatch, precision):
    monkeypatch.setattr(C, "FLOAT_PRECISION", precision)
    check(job_with_extra({"f": [2.675, 1 / 3, 1e16, 12345.6789, -0.0005, math.inf]}))


def test_floats_round_like_the_host_at_every_precision(monkeypatch):
    rng = random.Random(7)
    floats = [rng.uniform(-1, 1) * 10 ** rng.uniform(-6, 12) for _ in range(3000)]
    floats += [k / 1000 + 0.0005 for k in range(-2000, 2000)]  # decimal ties
    floats += [k / 8 for k in range(-100, 100)] + [0.125, 0.375, 2.675, 1e9 - 0.005, 999999999.995]
    for precision in (0, 1, 2, 3, 4):
        monkeypatch.setattr(C, "FLOAT_PRECISION", precision)
        text = check(job_with_extra({"f": floats}))
        written = [line[8:] for line in text.splitlines() if line.startswith("      - ")]
        assert written == [str(round(x, precision)) for x in floats]


@pytest.mark.parametrize(
    "keys",
    [
        {"b": 1, "a": 2, "B": 3, "é": 4, "\ud800": 5, "": 6, " ": 7, "10": 8, "9": 9},
        {2: "two", 1: "one", -3.5: "f", True: "t"},
        {None: 1, "a": 2},  # None does not compare with str: insertion order
        {1: "a", "1": "b"},
        {dt.date(2026, 1, 2): 1, dt.date(2025, 1, 2): 2},
        {dt.datetime(2026, 1, 2): 1, dt.datetime(2026, 1, 2, tzinfo=dt.timezone.utc): 2},
        {math.nan: 1, 1.0: 2, 0.5: 3},
        {"x" * 122: 1, "y" * 123: 2, "z" * 200: 3},  # 128 with the tag: no longer a simple key
        {"multi\nline": 1, "trail\n": 2, "\n": 3, "a\x85b": 4},
        {False: 0, None: 1},
    ],
    ids=repr,
)
def test_mapping_keys_sort_like_the_representer(keys):
    check(job_with_extra({"m": keys, "s": set(k for k in keys if not isinstance(k, float))}))


def test_set_of_unorderable_members_keeps_iteration_order():
    check(job_with_extra({"s": {1, "a", None, 2.5}}))


# ---------------------------------------------------------------------------
# Report trees


def recorded_job(tasks=3, sections=3, clock=None):
    job = C.Campaign(id="job", seq_num=0)
    job.start(user="tester", host="h1", cli="kivra run job.py")
    plugin = job.add_plugin(id="pre", seq_num=1)
    plugin.start(description="setup plugin")
    plugin.stop(result=Passed)
    for t in range(tasks):
        task = job.add_task(id=f"script{t}", seq_num=t + 2)
        task.start(testscript=f"/x/script{t}.py", description=f"Script {t}\nsecond line  \n")
        for name in ("CommonSetup",) + tuple(f"tc{s}" for s in range(sections)) + ("CommonCleanup",):
            sec = task.add_section(id=name, seq_num=1, type="TestCase")
            sec.start(description="long " * 25, parameters={"b": [1, 2], "a": {"x": 1.005}})
            for step in range(2):
                st_ = sec.add_section(id=f"step{step}", seq_num=step, type="Step")
                st_.start()
                st_.stop(result=Failed if (t + step) % 5 == 0 else Passed, result_rollup=step != 1)
            sec.update({"extra": {"health": [{"result": "passed"}], "é": "ü", "n": None}})
            sec.stop(result=Passed)
        task.stop()
    job.stop(num_tasks=tasks + 1)
    return job


def test_a_recorded_job_is_written_natively():
    job = recorded_job()
    check(job)
    for child in job.tasks:
        check(child)
        for sec in getattr(child, "sections", []):
            check(sec)


# Around the size from which the text is cut to its length in the str it was
# written into, instead of copied into a new one (yaml/text_buffer.h).
@pytest.mark.parametrize("length", [(16 << 20) - 4096, (16 << 20) + 4096])
def test_a_big_document_is_the_text_of_a_small_one_grown(length):
    small = job_with_extra({"big": "x" * 8})
    expected = generic(small).replace("x" * 8, "x" * length)
    text = job_with_extra({"big": "x" * length}).dump_yaml()
    assert len(text) == len(expected) and text.isascii()
    assert text == expected


def test_shared_objects_are_written_in_full_at_each_place():
    shared = {"k": [1, 2, {"deep": "yes"}]}
    job = job_with_extra({"a": shared, "b": shared, "c": [shared, shared]})
    task = job.add_task(id="t", seq_num=1)
    task.update({"extra": shared})
    text = check(job)
    assert "&" not in text and "*" not in text


def test_empty_node_mapping_and_empty_collections_use_flow_style():
    job = job_with_extra({"e": {}, "l": [], "t": (), "s": set(), "nested": [[], {}, [[]]]})
    text = check(job)
    assert "e: {}" in text and "s: !!set {}" in text


@pytest.mark.parametrize("order", [[], ["extra", "id"], ["no_such_attribute", "type", "type"]])
def test_node_keys_follow_the_class_arg_order_as_it_is_now(monkeypatch, order):
    job = recorded_job(1, 1)
    monkeypatch.setattr(C.Task, "_ARG_ORDER", order)
    text = check(job)
    if not order:
        assert "- {}" in text


def test_a_rebound_version_is_written_as_any_value(monkeypatch):
    job = recorded_job(1, 1)
    for version in ["3.5", 4, 3.14159, None, "multi\nline\n\n", ["a"], {"b": 1}]:
        monkeypatch.setattr(C, "VERSION", version)
        check(job)


def test_deep_nesting_is_left_to_the_library_beyond_the_limit():
    shallow = deep = "leaf"
    for _ in range(20):
        shallow = [shallow]
    for _ in range(150):
        deep = {"k": [deep]}
    check(job_with_extra({"x": shallow}))
    check(job_with_extra({"x": deep}), native=False)


def test_a_self_containing_list_raises_the_library_recursion_error():
    loop = []
    loop.append(loop)
    job = job_with_extra({"loop": loop})
    with pytest.raises(RecursionError):
        generic(job)
    with pytest.raises(RecursionError):
        job.dump_yaml()


def test_repeated_dumps_leave_no_objects_behind():
    native = recorded_job(2, 2)
    declined = job_with_extra({"a": [1, {"b": "c"}], "z": MyStr("declines late")})
    for job in (native, declined):
        job.dump_yaml()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(300):
            job.dump_yaml()
        gc.collect()
        assert sys.getallocatedblocks() - before < 100


# ---------------------------------------------------------------------------
# Objects the native writer leaves to the library


class MyStr(str):
    pass


class MyDict(dict):
    pass


class Reprs:
    def __repr__(self):
        return "Reprs()"


@pytest.mark.parametrize(
    "value",
    [
        MyStr("sub"), MyDict(a=1), collections.OrderedDict(a=1), Reprs(), b"bytes\x00", frozenset({1}),
        complex(1, 2), ValueError(Reprs()), {(1, 2): "tuple key"}, {Reprs(): 1, Reprs(): 2},
    ],
    ids=repr,
)
def test_other_objects_give_the_generic_text(value):
    check(job_with_extra({"v": value, "w": [value]}), native=None)


def test_a_subclassed_node_gives_the_generic_text():
    class MyTask(C.Task):
        pass

    job = C.Campaign(id="j", seq_num=0)
    job.tasks.append(MyTask(id="t", seq_num=1, parent=job))
    # Either route: the native writer may write the fallback entry's mapping
    # itself once the job's own to_report_data has run.
    check(job, native=None)
    # The base class has no representer of its own either.
    check(C.ReportObjectBase(id="b", seq_num=2), native=None)


def test_an_int_too_long_for_str_raises_the_library_error():
    job = job_with_extra({"big": 10 ** 5000})
    with pytest.raises(ValueError, match="digits"):
        job.dump_yaml()


def test_an_interruption_is_passed_on_not_retried(monkeypatch):
    calls = []

    def items(self):
        calls.append(1)
        raise KeyboardInterrupt

    monkeypatch.setattr(ResultCounter, "items", items)
    job = job_with_extra({"c": ResultCounter()})
    with pytest.raises(KeyboardInterrupt):
        job.dump_yaml()
    assert len(calls) == 1


def test_an_error_in_the_data_reaches_the_caller_unchanged(monkeypatch):
    def total(self):
        raise LookupError("no total")

    monkeypatch.setattr(ResultCounter, "total", property(total))
    with pytest.raises(LookupError, match="no total"):
        job_with_extra({"c": ResultCounter()}).dump_yaml()


# ---------------------------------------------------------------------------
# Rebinding anything on the generic route is honoured; restoring it brings
# the native writer back.


def custom_int(dumper, data):
    return dumper.represent_scalar("tag:yaml.org,2002:str", f"int {data}")


REBINDINGS = {
    "yaml.dump": lambda mp: mp.setattr(yaml, "dump", lambda data, _dump=yaml.dump, **kw: _dump(data, **kw) + "#\n"),
    "yaml.dump_all defaults": lambda mp: mp.setattr(
        yaml.dump_all, "__defaults__", (None,) * 6 + (40,) + (None,) * 7 + (True,)
    ),
    "io.StringIO": lambda mp: mp.setattr(yaml.io, "StringIO", type("S", (yaml.io.StringIO,), {})),
    "module yaml": lambda mp: mp.setattr(C, "yaml", type(yaml)("fake")),
    "YAMLDumper": lambda mp: mp.setattr(C, "YAMLDumper", type("D", (C.YAMLDumper,), {})),
    "a representer": lambda mp: mp.setitem(C.YAMLDumper.yaml_representers, int, custom_int),
    "a new representer": lambda mp: mp.setitem(C.YAMLDumper.yaml_representers, ValueError, custom_int),
    "a multi representer": lambda mp: mp.setitem(C.YAMLDumper.yaml_multi_representers, object, custom_int),
    "a representer's code": lambda mp: mp.setattr(
        yaml.representer.SafeRepresenter.represent_int, "__code__", custom_int.__code__
    ),
    "an emitter method": lambda mp: mp.setattr(
        yaml.emitter.Emitter, "choose_scalar_style", lambda self: '"'
    ),
    "a dumper method": lambda mp: mp.setattr(C.YAMLDumper, "ignore_aliases", lambda self, data: False),
    "a writer method": lambda mp: mp.setattr(
        yaml.emitter.Emitter, "write_plain", yaml.emitter.Emitter.write_single_quoted
    ),
    "an escape": lambda mp: mp.setitem(yaml.emitter.Emitter.ESCAPE_REPLACEMENTS, "\xe9", "E"),
    "a tag prefix": lambda mp: mp.setitem(yaml.emitter.Emitter.DEFAULT_TAG_PREFIXES, "tag:x,1:", "!x!"),
    "an implicit resolver": lambda mp: mp.setitem(
        yaml.resolver.Resolver.yaml_implicit_resolvers,
        "w",
        [("tag:yaml.org,2002:bool", __import__("re").compile("^w$"))],
    ),
    "a resolver list": lambda mp: mp.setitem(
        yaml.resolver.Resolver.yaml_implicit_resolvers, "y", []
    ),
    "YAML_STR": lambda mp: mp.setattr(C, "YAML_STR", "tag:yaml.org,2002:binary"),
    "YAML_FLT": lambda mp: mp.setattr(C, "YAML_FLT", "tag:yaml.org,2002:str"),
    "YAML_MAP": lambda mp: mp.setattr(C, "YAML_MAP", "tag:yaml.org,2002:omap"),
    "FLOAT_PRECISION": lambda mp: mp.setattr(C, "FLOAT_PRECISION", None),
    "ReportHeader": lambda mp: mp.setattr(C, "ReportHeader", type("H", (C.ReportHeader,), {})),
    "to_report_data": lambda mp: mp.setattr(
        C.ReportObjectBase, "to_report_data", lambda self: {"only": "this"}
    ),
}


@pytest.mark.parametrize("name", sorted(REBINDINGS))
def test_rebinding_is_honoured_and_restoring_brings_the_native_writer_back(name):
    job = recorded_job(1, 1)
    job.update({"extra": {"y": "yes", "w": "w", "f": 2.675, "é": "é", "i": 7, "e": ValueError("v")}})
    check(job)
    with pytest.MonkeyPatch.context() as mp:
        try:
            REBINDINGS[name](mp)
        except (TypeError, AttributeError) as exc:  # a class that refuses the change
            pytest.skip(f"cannot rebind: {exc}")
        try:
            expected = generic(job)
        except Exception as exc:  # the generic route itself fails: so must dump_yaml
            with pytest.raises(type(exc)):
                job.dump_yaml()
        else:
            text, frames = dump_counting_yaml_frames(job)
            assert text == expected
            assert frames > 0, "the native writer ignored the change"
    check(job)


# ---------------------------------------------------------------------------
# Generated trees

POOL = AWKWARD_TEXTS + MULTILINE_TEXTS + LONG_TEXTS[:6] + [
    0, -7, 2**64, 3.14159, 2.675, 1e16, -0.001, math.inf, -math.inf, math.nan, True, False, None,
    dt.datetime(2026, 12, 18, 12, 0, 0, 123456), dt.datetime(2026, 12, 18, 12, 0, tzinfo=dt.timezone.utc),
    dt.date(2026, 12, 18), Passed, Failed, TestResult("errored", reason="trace\nback  ", data=[1]),
    ValueError("e"), int,
]


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 4 or roll < 0.55:
        return rng.choice(POOL)
    if roll < 0.65:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    if roll < 0.7:
        return tuple(random_value(rng, depth + 1) for _ in range(rng.randrange(3)))
    if roll < 0.85:
        keys = [k for k in POOL if isinstance(k, (str, int, float)) or k is None]
        return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}
    if roll < 0.9:
        return AttrDict({rng.choice(AWKWARD_TEXTS): random_value(rng, depth + 1) for _ in range(2)})
    if roll < 0.95:
        counter = ResultCounter()
        for key in rng.sample(["passed", "failed", "skipped", "x y"], 2):
            counter[key] = rng.randrange(5)
        return counter
    return {rng.choice(["a", "b", "c", 1, 2]) for _ in range(3)}


def random_tree(rng):
    job = C.Campaign(id=rng.choice(["job", "1", "yes", "é"]), seq_num=0)
    job.update({"extra": {rng.choice(AWKWARD_TEXTS): random_value(rng) for _ in range(3)}})
    for t in range(rng.randrange(1, 4)):
        task = job.add_task(id=rng.choice(POOL[:40]), seq_num=t)
        task.update({"description": random_value(rng), "extra": {"k": random_value(rng)}})
        parents = [task]
        for s in range(rng.randrange(5)):
            sec = rng.choice(parents).add_section(id=f"s{s}", seq_num=s, type=rng.choice(["TestCase", "Step"]))
            sec.update({"parameters": random_value(rng), "description": rng.choice(POOL)})
            sec.result = rng.choice([None, Passed, Failed])
            sec.result_rollup = rng.choice([None, True, False])
            parents.append(sec)
    return job


@pytest.mark.parametrize("seed", range(60))
def test_generated_trees(seed):
    check(random_tree(random.Random(seed)))


if given is not None:
    text_strategy = st.text(
        alphabet=st.one_of(
            st.sampled_from(list(" \t\n\r-:#'\"?{}[],&*!|>%@`~.0123456789eExyn")),
            st.characters(),
        ),
        max_size=120,
    )
    scalar_strategy = st.one_of(
        text_strategy, st.integers(), st.floats(allow_nan=True), st.booleans(), st.none(),
        st.datetimes(), st.dates(),
    )
    value_strategy = st.recursive(
        scalar_strategy,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.dictionaries(st.one_of(text_strategy, st.integers()), inner, max_size=4),
        ),
        max_leaves=20,
    )

    @pytest.mark.long
    @settings(max_examples=300, deadline=None)
    @given(value_strategy)
    def test_generated_values(value):
        check(job_with_extra({"v": value}))


# ---------------------------------------------------------------------------
# Result values and counters are read without their properties (and a counter
# without its items()) only while the framework's classes are as recorded at
# import.

def _property_frames(node):
    """dump_yaml() and the framework property (and items()) frames it entered."""
    names = {"value", "reason", "data", "total", "success_rate", "items"}
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in names:
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        text = node.dump_yaml()
    finally:
        sys.setprofile(None)
    return text, calls


def _results_job():
    job = job_with_extra({"r": TestResult("failed", "why", {"k": 1}), "c": ResultCounter({"passed": 2, "failed": 1})})
    job.health_summary["skipped"] = 3
    return job


READER_CHANGES = {
    "value property": lambda mp: mp.setattr(TestResult, "value", property(lambda self: "V")),
    "reason property's code": lambda mp: mp.setattr(
        TestResult.reason.fget, "__code__", (lambda self: "R").__code__),
    "total property": lambda mp: mp.setattr(ResultCounter, "total", property(lambda self: 42)),
    "counted keys": lambda mp: mp.setattr(R, "_COUNTED", ("passed",)),
    "sum": lambda mp: mp.setattr(R, "sum", lambda it: 7, raising=False),
}


def test_results_and_counters_are_read_without_their_properties():
    # Copying a counter caches __slotnames__ on its class: no real change.
    copy.copy(ResultCounter({"passed": 1}))
    job = _results_job()
    text, calls = _property_frames(job)
    assert text == generic(job)
    assert calls == []


@pytest.mark.parametrize("change", READER_CHANGES, ids=str)
def test_changed_result_readers_are_honoured(change, monkeypatch):
    job = _results_job()
    before = job.dump_yaml()
    READER_CHANGES[change](monkeypatch)
    after = job.dump_yaml()
    assert after == generic(job)
    assert after != before
    monkeypatch.undo()
    text, calls = _property_frames(job)
    assert text == before and calls == []


def test_a_counter_with_counts_beyond_exact_arithmetic_uses_its_properties():
    job = job_with_extra({"c": ResultCounter({"passed": 2 ** 60, "failed": 3.5})})
    text, calls = _property_frames(job)
    assert text == generic(job)
    assert "total" in calls

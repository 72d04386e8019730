"""dump_json's native writer against the generic route.

The generic route is ``json.dumps(ReportHeader(node).as_dict(),
cls=JSONDumper)``, computed here directly (that call never enters the native
writer). ``node.dump_json()`` must give the same text byte for byte, or raise
the same exception, and for ordinary documents it must do so without running
the host encoder at all.
"""

import ast
import datetime as dt
import enum
import json
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kivra.datastructures import AttrDict
from kivra.reporter import campaign as C
from kivra.results import Failed, Passed, ResultCounter, Skipped, TestResult


class Str(str):
    def __repr__(self):
        return "never used"


class Int(int):
    def __repr__(self):
        return "never used"


class Float(float):
    def __repr__(self):
        return "never used"


class Dict(dict):
    pass


class List(list):
    pass


class Tuple(tuple):
    pass


class Colour(enum.IntEnum):
    RED = 1


class ReversedList(list):
    """The host encoder reads a list subclass through its iterator."""

    def __iter__(self):
        return reversed(list(super().__iter__()))


class ItemsDict(dict):
    """... and a dict subclass through its items()."""

    def items(self):
        return [("replaced", True)]


class Custom(Exception):
    pass


def generic(node):
    return json.dumps(C.ReportHeader(node).as_dict(), cls=C.JSONDumper)


def host_encoder_calls(fn):
    """Runs fn and returns the host json package functions it entered."""
    seen = []

    def prof(frame, event, arg):
        if event == "call" and os.path.basename(os.path.dirname(frame.f_code.co_filename)) == "json":
            seen.append(frame.f_code.co_name)

    sys.setprofile(prof)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen


def _native_writer_runs():
    calls = host_encoder_calls(C.Section(id="probe", seq_num=0).dump_json)
    return not calls


# Whether the module set the native writer up at import. When it did not,
# every dump takes the generic route: the texts are still compared, and one
# test below reports the missing set-up.
NATIVE = _native_writer_runs()


def test_the_native_writer_is_set_up_at_import():
    assert NATIVE, (
        "dump_json never takes the native writer: the module's initialisation "
        "must end with fast::init_json(module)"
    )


def assert_same(node, fast=True):
    """dump_json equals the generic route; with fast, the encoder never ran."""
    expected = generic(node)
    if fast and NATIVE:
        text = []
        calls = host_encoder_calls(lambda: text.append(node.dump_json()))
        assert not calls, f"the native writer declined (host encoder ran: {calls[:3]})"
        got = text[0]
    else:
        got = node.dump_json()
    assert got == expected
    return got


def assert_same_error(node):
    with pytest.raises(Exception) as want:
        generic(node)
    with pytest.raises(want.type) as got:
        node.dump_json()
    assert str(got.value) == str(want.value)
    return got.value


AWKWARD_TEXT = [
    "",
    "plain",
    "two\nlines\n",
    "crlf\r\nline\r\n",
    "tab\tquote\"back\\slash/",
    "\x00\x01\x1f\x7f\x80\x9f",
    "\b\f\v",
    "héllo wörld ñ",
    "日本語テキスト",
    "emoji 😀 and 𝄞",
    "lone \ud800 and \udfff surrogates",
    "\u2028\u2029\ufeff",
    "\U0010ffff",
]

AWKWARD_NUMBERS = [
    0, -1, 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**200, -(10**50),
    0.0, -0.0, 2.675, 0.1, 1e16, 1e15, 9999999999999998.0, -0.001, 1e-7, 1e-5,
    0.0001, 123456789.125, 5e-324, 1.7976931348623157e308,
    float("inf"), float("-inf"), float("nan"),
    True, False, None,
]

TZ = dt.timezone(dt.timedelta(hours=5, minutes=30))
AWKWARD_OBJECTS = [
    dt.datetime(2026, 3, 1, 10, 0, 0),
    dt.datetime(2026, 3, 1, 10, 0, 0, 5),
    dt.datetime(1, 1, 1),
    dt.datetime(999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(2026, 3, 1, 10, 0, 0, tzinfo=dt.timezone.utc),
    dt.datetime(2026, 3, 1, 10, 0, 0, 250000, tzinfo=TZ),
    ValueError("bad", 3),
    Custom(),
    KeyError("k\u00e9y"),
    Passed,
    TestResult("failed", reason="it broke\nbadly", data={"line": 3}),
    TestResult("skipped", reason="", data={}),
    ResultCounter({"passed": 3, "failed": 1}),
    ResultCounter({"passed": 1, "total": 99, "success_rate": "old"}),
    ResultCounter(),
    AttrDict(a=1, b=AttrDict(c=[1, 2])),
    Str("str subclass"),
    Int(7),
    Colour.RED,
    Float(2.5),
    Dict(x=1),
    List([1, "two"]),
    Tuple((1, 2)),
    (1, (2, [3])),
    [],
    {},
    (),
]


def section_with(extra_value, **attrs):
    s = C.Section(id="s\u00e9", seq_num=1)
    s.update({"payload": extra_value, **attrs})
    return s


@pytest.mark.parametrize("value", AWKWARD_TEXT + AWKWARD_NUMBERS + AWKWARD_OBJECTS, ids=repr)
def test_awkward_values_are_written_like_the_host_encoder(value):
    assert_same(section_with(value, description=value))


@pytest.mark.parametrize("special", ["\x1f", " ", "~", "\x7f", "\x80", "\xff", '"', "!", "#", "\\", "[", "]", "\n"])
def test_a_special_character_is_written_alike_at_every_place_of_a_text(special):
    texts = ["abcdefghijklmnopqrstuvwx"[:i] + special + "ABCDEFGHIJKLMNOPQRSTUVWX"[i:] for i in range(25)]
    assert_same(section_with(texts))


@pytest.mark.parametrize(
    "mapping",
    [
        {1.5: "float", float("inf"): 1, float("nan"): 2, -0.0: 3, 1e16: 4},
        {True: "t", False: "f", None: "n"},
        {2**70: "big", -3: "neg", Int(4): "sub", Colour.RED: "enum"},
        {Str("k"): 1, "\ud800": 2, "\n": 3, "é": 4},
    ],
)
def test_non_string_keys_take_the_host_encoders_text(mapping):
    assert_same(section_with(mapping))


def test_shared_objects_are_written_at_each_place():
    shared = {"list": [1, 2], "result": Failed}
    s = section_with(shared, parameters=shared, details=[shared, shared])
    assert_same(s)


def build_tree(root_cls=C.Campaign):
    clock = iter(dt.datetime(2026, 3, 1, 10, 0, 0) + dt.timedelta(seconds=0.37 * i) for i in range(10**6))
    C.get_time, saved = (lambda: next(clock)), C.get_time
    try:
        c = root_cls(id="job", seq_num=0)
        c.start(job_type="nightly", suite_name="s\u00fcite", host="h")
        for i in range(3):
            t = c.add_task(id=f"t{i}", seq_num=i)
            t.start(testscript=f"/x/t{i}.py", description="multi\nline\r\n")
            for j in range(3):
                s = t.add_section(id=f"tc{j}", seq_num=j, type="Testcase")
                s.start()
                step = s.add_section(id="step", seq_num=0)
                step.start()
                step.update({"health": [{"result": "failed"}, {"result": "passed"}], "n": j})
                step.stop(result=[Passed, Failed, Skipped][j])
                s.update({"description": "d\u00e9j\u00e0 \U0001f600", "xref": AttrDict(id=j)})
                s.stop(result=Passed, result_rollup=j != 1)
            p = t.add_plugin(id="plug", seq_num=9)
            p.start()
            p.stop()
            t.stop()
        jp = c.add_plugin(id="jobplug", seq_num=99, type="Standalone")
        jp.start()
        jp.stop(result=Failed)
        c.stop(num_tasks=4)
        return c
    finally:
        C.get_time = saved


def test_a_recorded_job_is_written_natively_and_identically():
    c = build_tree()
    text = assert_same(c)
    assert json.loads(text)["report"]["tasks"][0]["sections"][1]["ignore"] is True


def test_writing_holds_on_to_nothing():
    c = build_tree()
    section = c.tasks[0].sections[0]
    probes = [Passed, Failed, section.starttime, section.extra, section.health_summary, c.summary, "description"]
    c.dump_json()
    before = [sys.getrefcount(p) for p in probes]
    texts = [c.dump_json() for _ in range(20)]
    assert [sys.getrefcount(p) for p in probes] == before
    # The text is held by its name only, like a string just made here.
    last = texts.pop()
    fresh = "".join(["{", "x" * 100])
    assert sys.getrefcount(last) == sys.getrefcount(fresh)


@pytest.mark.parametrize("cls", [C.Task, C.Section, C.Plugin])
def test_every_node_class_writes_its_own_document(cls):
    node = cls(id=3, seq_num=0)
    node.update({"extra": {"k": [1.25, None]}})
    assert_same(node)


@pytest.mark.parametrize("added", [["name"], ["id", "type"], ["ignore"], ["description"]])
def test_names_repeated_in_arg_order_collapse_as_in_the_mapping(added):
    order = C.Section._ARG_ORDER
    saved = list(order)
    order.extend(added)
    try:
        s = C.Section(id="s", seq_num=0)
        s.update({"description": "d"})
        s.stop(result=Passed, result_rollup=False)
        text = assert_same(s, fast=False)
        assert text.count('"id": ') == 1 and text.count('"ignore": ') == 1
    finally:
        order[:] = saved


def test_an_arg_order_set_on_the_node_is_honoured():
    s = C.Section(id="s", seq_num=0)
    s._ARG_ORDER = ["id", "name", "id", "logs"]
    assert json.loads(assert_same(s, fast=False))["report"] == {"id": "s", "name": "s"}


def test_a_rebound_version_is_written(monkeypatch):
    monkeypatch.setattr(C, "VERSION", Float(9.75))
    assert assert_same(C.Section(id="s", seq_num=0)).startswith('{"version": 9.75, ')


@pytest.mark.parametrize(
    "value",
    [
        {1, 2},
        dt.date(2026, 3, 1),
        dt.time(1, 2),
        b"bytes",
        object(),
        {("tuple", "key"): 1},
        {b"k": 1},
        ResultCounter({"passed": "three"}),
    ],
    ids=repr,
)
def test_values_the_encoder_refuses_raise_the_generic_error(value):
    err = assert_same_error(section_with(value))
    assert isinstance(err, TypeError)


def test_cycles_raise_the_generic_error():
    loop = []
    loop.append(loop)
    assert "Circular reference" in str(assert_same_error(section_with(loop)))


def test_a_node_inside_its_own_document_is_a_cycle():
    s = C.Section(id="s", seq_num=0)
    s.add_section(id="child", seq_num=1).update({"back": s})
    assert "Circular reference" in str(assert_same_error(s))


def test_depth_raises_recursion_error_not_a_crash():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        section_with(deep).dump_json()


def test_near_the_recursion_limit_the_native_writer_never_outlasts_the_generic_route():
    frames, f = 0, sys._getframe()
    while f:
        frames, f = frames + 1, f.f_back
    saved = sys.getrecursionlimit()
    native, generic_ok = [], []
    sys.setrecursionlimit(frames + 100)
    try:
        for depth in range(1, 120):
            v = []
            for _ in range(depth):
                v = [v]
            s = section_with(v)
            try:
                json.dumps(C.ReportHeader(s).as_dict(), cls=C.JSONDumper)
                generic_ok.append(depth)
            except RecursionError:
                pass
            try:
                if not host_encoder_calls(s.dump_json):
                    native.append(depth)
            except RecursionError:
                pass
    finally:
        sys.setrecursionlimit(saved)
    assert generic_ok and (native or not NATIVE)
    if sys.version_info < (3, 12):
        # The limit was reached (later versions bound native recursion by the
        # C stack instead, far beyond these depths).
        assert max(generic_ok) < 119
    # Wherever the native writer gave the text, the generic route would have too.
    assert set(native) <= set(generic_ok)


class EmptySection(C.Section):
    def to_report_data(self):
        return {}


class ListSection(C.Section):
    def to_report_data(self):
        return ["node", "as", "list", super().to_report_data()["id"]]


def test_node_subclasses_go_through_their_own_to_report_data():
    assert isinstance(assert_same_error(EmptySection(id="e", seq_num=0)), TypeError)
    parent = C.Section(id="p", seq_num=0)
    parent.update({"child": ListSection(id="l", seq_num=1)})
    assert '"child": ["node", "as", "list", "l"]' in assert_same(parent)


def test_subclasses_with_their_own_iteration_are_written_as_the_host_encoder_reads_them():
    s = section_with({"rev": ReversedList([1, 2, 3]), "items": ItemsDict(a=1)})
    text = assert_same(s, fast=False)
    assert '"rev": [3, 2, 1]' in text and '"items": {"replaced": true}' in text


def test_an_interruption_is_not_retried():
    calls = []

    class Interrupting(C.Section):
        def to_report_data(self):
            calls.append(1)
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupting(id="i", seq_num=0).dump_json()
    assert calls == [1]


def test_an_error_in_to_report_data_reaches_the_caller():
    class Failing(C.Section):
        def to_report_data(self):
            raise LookupError("from to_report_data")

    with pytest.raises(LookupError, match="from to_report_data"):
        Failing(id="f", seq_num=0).dump_json()


# Changes to the classes the generic route goes through, each in a fresh
# interpreter so that no change can reach other tests.
CLASS_CHANGES = {
    "default": (
        "C.JSONDumper.default = lambda self, o: 'X'",
        '{"version": "3.4", "report": "X"}',
    ),
    "separators": (
        "json.JSONEncoder.item_separator = ','",
        None,
    ),
    "kwdefaults": (
        "json.dumps.__kwdefaults__['sort_keys'] = True",
        None,
    ),
    "escaper": (
        "import json.encoder; json.encoder.encode_basestring_ascii = lambda s: '\"S\"'",
        None,
    ),
    "node method": (
        "C.Section.to_report_data = lambda self: {'swapped': 1}",
        '{"version": "3.4", "report": {"swapped": 1}}',
    ),
    "result property": (
        "import kivra.results as R; R.TestResult.value = property(lambda self: 'V')",
        None,
    ),
    "counter property": (
        "import kivra.results as R; R.ResultCounter.total = property(lambda self: 42)",
        None,
    ),
    "counted results": (
        "import kivra.results as R; R._COUNTED = ('passed',)",
        None,
    ),
}


@pytest.mark.parametrize("change", CLASS_CHANGES, ids=str)
def test_changed_classes_are_honoured(change):
    code, expected = CLASS_CHANGES[change]
    script = textwrap.dedent(
        f"""
        import json
        from kivra.reporter import campaign as C
        from kivra.results import Passed
        s = C.Section(id="s", seq_num=0)
        s.update({{"result": Passed, "z": 1, "a": [1, 2]}})
        s.health_summary["passed"] = 2
        s.health_summary["failed"] = 1
        before = s.dump_json()
        {code}
        print(repr([before, s.dump_json(),
                    json.dumps(C.ReportHeader(s).as_dict(), cls=C.JSONDumper)]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    before, got, want = ast.literal_eval(out.stdout)
    assert got == want
    assert got != before
    if expected is not None:
        assert got == expected


@pytest.mark.parametrize(
    "owner, name, replacement",
    [
        ("C.JSONDumper", "default", "lambda self, o: 'X'"),
        ("json.JSONEncoder", "item_separator", "','"),
        ("C.ReportHeader", "as_dict", "lambda self: {}"),
        ("R.TestResult", "value", "property(lambda self: 'V')"),
        ("R.ResultCounter", "total", "property(lambda self: 42)"),
    ],
)
def test_a_class_set_back_as_it_was_brings_the_native_writer_back(owner, name, replacement):
    script = textwrap.dedent(
        f"""
        import json, os, sys
        from kivra.reporter import campaign as C
        import kivra.results as R

        s = C.Section(id="s", seq_num=0)
        s.update({{"result": R.Passed}})
        s.health_summary["passed"] = 1

        def generic_parts_ran():
            seen = []
            def prof(frame, event, arg):
                code = frame.f_code
                if event == "call" and (os.path.basename(os.path.dirname(code.co_filename)) == "json"
                                        or code.co_name in ("value", "total", "success_rate", "<lambda>")):
                    seen.append(code.co_name)
            sys.setprofile(prof)
            try:
                s.dump_json()
            finally:
                sys.setprofile(None)
            return seen

        owner = {owner}
        had = {name!r} in vars(owner)
        saved = vars(owner).get({name!r})
        before = generic_parts_ran()
        setattr(owner, {name!r}, {replacement})
        changed = generic_parts_ran()
        if had:
            setattr(owner, {name!r}, saved)
        else:
            delattr(owner, {name!r})
        print(repr([before, bool(changed), generic_parts_ran()]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    before, changed, after = ast.literal_eval(out.stdout)
    assert before == [] and changed and after == []


# Generated documents: nested values of every kind the writer knows.
def text_st():
    return st.text(st.characters(blacklist_categories=()), max_size=12)


keys_st = st.one_of(
    text_st(),
    st.floats(),
    st.integers(),
    st.booleans(),
    st.none(),
    st.builds(Str, text_st()),
)
leaves = st.one_of(
    text_st(),
    st.builds(Str, text_st()),
    st.integers(),
    st.integers(min_value=-(2**80), max_value=2**80).map(Int),
    st.floats(),
    st.floats(allow_nan=False).map(Float),
    st.booleans(),
    st.none(),
    st.datetimes(timezones=st.none() | st.just(dt.timezone.utc) | st.just(TZ)),
    st.builds(ValueError, text_st()),
    st.sampled_from([Passed, Failed, Skipped]),
    st.builds(TestResult, st.sampled_from(["passed", "failed", "aborted"]), text_st(), st.none() | st.just({"k": 1})),
    st.builds(ResultCounter, st.dictionaries(st.sampled_from(["passed", "failed", "total", "x"]), st.integers(0, 9))),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.lists(children, max_size=4).map(List),
        st.dictionaries(keys_st, children, max_size=4),
        st.dictionaries(text_st(), children, max_size=4).map(AttrDict),
        st.dictionaries(text_st(), children, max_size=4).map(Dict),
    )


values = st.recursive(leaves, containers, max_leaves=25)


@pytest.mark.long
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(payload=values, description=text_st())
def test_generated_documents_match_the_generic_route(payload, description):
    s = C.Section(id="gen", seq_num=0)
    s.update({"payload": payload, "description": description})
    s.add_section(id="child", seq_num=1).update({"details": [payload]})
    assert_same(s)

"""The encoder classes and the YAML representers as the libraries call them.

A recording dumper stands in for PyYAML here, so each representer's exact
call (tag, text, style, mapping and its order) is seen directly.
"""

import inspect
import json
import math

import pytest
import yaml
from hypothesis import given
from hypothesis import strategies as st

from kivra.datastructures import AttrDict
from kivra.reporter import campaign
from kivra.results import Failed, Passed, ResultCounter, TestResult
from yaml_checks import LooseKey, TextKey

MODULE = "kivra.reporter.campaign"


class Recorder:
    """Returns the call a representer makes instead of building a node."""

    def represent_scalar(self, tag, value, style=None):
        return ("scalar", tag, value, style)

    def represent_mapping(self, tag, mapping, flow_style=None):
        # Keep what was passed: a dict (the dumper sorts it) or pairs.
        kind = "dict" if isinstance(mapping, dict) else "pairs"
        return ("mapping", tag, kind, list(mapping.items()) if kind == "dict" else list(mapping))


STR = "tag:yaml.org,2002:str"
FLT = "tag:yaml.org,2002:float"
MAP = "tag:yaml.org,2002:map"


# --- classes ----------------------------------------------------------------


def test_dumper_classes_derive_from_the_libraries_classes():
    assert campaign.JSONDumper.__bases__ == (json.JSONEncoder,)
    assert campaign.YAMLDumper.__bases__ == (yaml.SafeDumper,)
    for cls in (campaign.JSONDumper, campaign.YAMLDumper):
        assert cls.__module__ == MODULE
        assert cls.__doc__ is None
    assert campaign.JSONDumper.__qualname__ == "JSONDumper"
    assert campaign.YAMLDumper.__qualname__ == "YAMLDumper"
    own = {k for k in vars(campaign.JSONDumper) if not k.startswith("__")}
    assert own == {"default"}
    own = {k for k in vars(campaign.YAMLDumper) if not k.startswith("__")}
    assert own == {"increase_indent", "ignore_aliases", "yaml_representers"}


def test_methods_bind_to_instances_and_take_keywords():
    enc = campaign.JSONDumper()
    assert enc.default(Passed) == {"value": "passed"}
    assert enc.default(obj=Passed) == {"value": "passed"}
    assert campaign.JSONDumper.default(enc, Passed) == {"value": "passed"}
    assert campaign.JSONDumper.default(enc, obj=Passed) == {"value": "passed"}
    # The encoder given as json.dumps(cls=...) reaches the method through
    # the instance.
    assert json.dumps(Failed, cls=campaign.JSONDumper) == '{"value": "failed"}'

    dumper = campaign.YAMLDumper(None)
    assert dumper.ignore_aliases([]) is True
    assert dumper.ignore_aliases(data=None) is True
    assert str(inspect.signature(campaign.YAMLDumper.increase_indent)) == (
        "(self, flow=False, indentless=False)"
    )
    assert str(inspect.signature(campaign.JSONDumper.default)) == "(self, obj)"


@pytest.mark.parametrize(
    "flow, indentless, start, expected",
    [
        # indentless is always forced false: every nested level indents.
        (False, True, 0, 2),
        (False, False, 0, 2),
        (True, True, 4, 6),
        (False, True, None, 0),
        (True, False, None, 2),
    ],
)
def test_increase_indent_never_indentless(flow, indentless, start, expected):
    dumper = campaign.YAMLDumper(None)
    dumper.indent = start
    assert dumper.increase_indent(flow, indentless) is None
    assert dumper.indent == expected
    assert dumper.indents[-1] == start


def test_increase_indent_defaults_and_keywords():
    dumper = campaign.YAMLDumper(None)
    dumper.increase_indent()
    assert dumper.indent == 0
    dumper.increase_indent(indentless=True, flow=True)
    assert dumper.indent == 2


def test_increase_indent_reaches_the_next_class_in_a_subclass_mro():
    calls = []

    class Mixin(yaml.SafeDumper):
        def increase_indent(self, flow=False, indentless=False):
            calls.append((flow, indentless))
            return "mixin"

    class Sub(campaign.YAMLDumper, Mixin):
        pass

    assert Sub(None).increase_indent(True, True) == "mixin"
    assert calls == [(True, False)]


def ident(x):
    return x


ARITY_CASES = [
    (lambda: campaign.JSONDumper().default(), r"JSONDumper\.default\(\) missing 1 required positional argument: 'obj'"),
    (lambda: campaign.JSONDumper().default(1, 2), r"JSONDumper\.default\(\) takes 2 positional arguments but 3 were given"),
    (lambda: campaign.JSONDumper().default(ob=1), r"JSONDumper\.default\(\) got an unexpected keyword argument 'ob'"),
    (lambda: campaign.JSONDumper().default(1, obj=1), r"JSONDumper\.default\(\) got multiple values for argument 'obj'"),
    (lambda: campaign.YAMLDumper.increase_indent(), r"YAMLDumper\.increase_indent\(\) missing 1 required positional argument: 'self'"),
    (lambda: campaign.YAMLDumper(None).increase_indent(1, 2, 3), r"YAMLDumper\.increase_indent\(\) takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: campaign.YAMLDumper(None).ignore_aliases(), r"YAMLDumper\.ignore_aliases\(\) missing 1 required positional argument: 'data'"),
    (lambda: campaign.YAMLDumper.ignore_aliases(), r"YAMLDumper\.ignore_aliases\(\) missing 2 required positional arguments: 'self' and 'data'"),
    (lambda: campaign.str_representer(Recorder()), r"str_representer\(\) missing 1 required positional argument: 'data'"),
    (lambda: campaign.float_representer(), r"float_representer\(\) missing 2 required positional arguments: 'dumper' and 'data'"),
    (lambda: campaign.type_representer(1, 2, 3), r"type_representer\(\) takes 2 positional arguments but 3 were given"),
    (lambda: campaign.unknown_representer(Recorder(), data=1, extra=2), r"unknown_representer\(\) got an unexpected keyword argument 'extra'"),
    (lambda: campaign.TestResult_representer(Recorder(), Passed, dumper=1), r"TestResult_representer\(\) got multiple values for argument 'dumper'"),
    (lambda: campaign.ResultCounter_representer(data=ResultCounter()), r"ResultCounter_representer\(\) missing 1 required positional argument: 'dumper'"),
    (lambda: campaign.AttrDict_representer(Recorder()), r"AttrDict_representer\(\) missing 1 required positional argument: 'data'"),
]


@pytest.mark.parametrize("call, message", ARITY_CASES)
def test_argument_errors_read_like_the_hosts(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# --- representers ------------------------------------------------------------

REPRESENTERS = [
    ("str_representer", "x\ny"),
    ("float_representer", 1.005),
    ("type_representer", int),
    ("unknown_representer", object),
    ("ResultCounter_representer", ResultCounter()),
    ("TestResult_representer", Failed),
    ("AttrDict_representer", AttrDict(a=1)),
]


@pytest.mark.parametrize("name, sample", REPRESENTERS)
def test_representers_are_module_functions(name, sample):
    func = getattr(campaign, name)
    assert func.__module__ == MODULE
    assert func.__name__ == name
    assert str(inspect.signature(func)) == "(dumper, data)"
    # By keyword as well as by position.
    assert func(data=sample, dumper=Recorder()) == func(Recorder(), sample)


@pytest.mark.parametrize(
    "text, passed, style",
    [
        ("plain", "plain", None),
        ("ends in blanks  ", "ends in blanks  ", None),
        ("", "", None),
        ("a  \nb\t\n", "a\nb\n", "|"),
        ("a\r\nb\r\n", "a\nb\n", "|"),
        ("  lead\n\n  inner  space \t\n", "  lead\n\n  inner  space\n", "|"),
        ("x\x0b\x0c\x1c\x1d\x1e\x1f\x85\u2028\u3000\u00a0\nend", "x\nend", "|"),
        ("\n", "\n", "|"),
        ("a\rb\nc", "a\rb\nc", "|"),
        ("\u2028 line sep only", "\u2028 line sep only", None),
    ],
)
def test_str_representer(text, passed, style):
    assert campaign.str_representer(Recorder(), text) == ("scalar", STR, passed, style)


# Line ends and every kind of white space, mixed with ordinary text.
_awkward_text = st.text(st.sampled_from(
    list("ab \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2028\u2029\u202f\u3000\ufeff\u200b"))
) | st.text()


@given(_awkward_text)
def test_str_representer_matches_rstrip_of_every_line(text):
    if "\n" in text:
        expected = ("scalar", STR, "\n".join(line.rstrip() for line in text.split("\n")), "|")
    else:
        expected = ("scalar", STR, text, None)
    assert campaign.str_representer(Recorder(), text) == expected


def test_str_representer_on_a_str_subclass_uses_its_methods():
    class Loud(str):
        def split(self, sep=None, maxsplit=-1):
            return [Loud(p.upper()) for p in str.split(self, sep, maxsplit)]

    assert campaign.str_representer(Recorder(), Loud("a \nb")) == ("scalar", STR, "A\nB", "|")


@pytest.mark.parametrize(
    "value, text",
    [
        (2.675, "2.67"),  # stored just below the half
        (0.125, "0.12"),  # exact ties go to the even digit
        (0.375, "0.38"),
        (3.0, "3.0"),
        (1e16, "1e+16"),
        (123456.789, "123456.79"),
        (-0.001, "-0.0"),
        (0.1 + 0.2, "0.3"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "nan"),
    ],
)
def test_float_representer(value, text):
    assert campaign.float_representer(Recorder(), value) == ("scalar", FLT, text, None)


def test_type_and_unknown_representers():
    assert campaign.type_representer(Recorder(), int) == ("scalar", STR, "<class 'int'>", None)
    assert campaign.type_representer(Recorder(), AttrDict) == (
        "scalar", STR, "<class 'kivra.datastructures.AttrDict'>", None)
    obj = ValueError("bad", 2)
    assert campaign.unknown_representer(Recorder(), obj) == (
        "mapping", MAP, "dict", [("type", ValueError), ("repr", "ValueError('bad', 2)")])


@pytest.mark.parametrize(
    "result, pairs",
    [
        (Passed, [("value", "passed")]),
        (TestResult("failed", reason="", data={}), [("value", "failed")]),
        (TestResult("failed", reason="why"), [("value", "failed"), ("reason", "why")]),
        (TestResult("errored", data=[1]), [("value", "errored"), ("data", [1])]),
        (TestResult("aborted", "r", {"k": 1}), [("value", "aborted"), ("reason", "r"), ("data", {"k": 1})]),
    ],
)
def test_result_representer(result, pairs):
    assert campaign.TestResult_representer(Recorder(), result) == ("mapping", MAP, "dict", pairs)


class ItemsGiven(ResultCounter):
    """A counter whose items() gives the pairs it was made with."""

    def __init__(self, data, pairs):
        super().__init__(data)
        self.pairs = pairs

    def items(self):
        return self.pairs


TEXT_TOTAL, LOOSE = TextKey("total"), LooseKey()

# The counter's items in their order, "total" and "success_rate" holding the
# computed values where the items hold them and appended (in that order)
# where not: each once, as in the JSON text.
COUNTER_PAIRS = {
    "neither held": (
        ResultCounter({"failed": 1, "passed": 3}),
        [("failed", 1), ("passed", 3), ("total", 4), ("success_rate", 75.0)]),
    "both held, as a roll-up stores them": (
        ResultCounter({"passed": 3, "failed": 1, "total": 0, "success_rate": 0}),
        [("passed", 3), ("failed", 1), ("total", 4), ("success_rate", 75.0)]),
    "both held first, the other way round": (
        ResultCounter({"success_rate": "old", "total": 99, "passx": 1}),
        [("success_rate", 100.0), ("total", 1), ("passx", 1)]),
    "only total held": (
        ResultCounter({"skipped": 2, "total": 7, "other": 1}),
        [("skipped", 2), ("total", 2), ("other", 1), ("success_rate", 0.0)]),
    "only success_rate held": (
        ResultCounter({"success_rate": 1, "passed": 1, "failed": 1}),
        [("success_rate", 50.0), ("passed", 1), ("failed", 1), ("total", 2)]),
    "empty": (ResultCounter(), [("total", 0), ("success_rate", 0.0)]),
    "a str subclass equal to total": (
        ResultCounter({TEXT_TOTAL: 9, "passed": 1}),
        [(TEXT_TOTAL, 1), ("passed", 1), ("success_rate", 100.0)]),
    "a key equal to anything, of its own hash": (
        ResultCounter({LOOSE: 5, "passed": 1}),
        [(LOOSE, 5), ("passed", 1), ("total", 1), ("success_rate", 100.0)]),
}


@pytest.mark.parametrize("counter, pairs", COUNTER_PAIRS.values(), ids=COUNTER_PAIRS.keys())
def test_counter_representer_writes_total_and_rate_once(counter, pairs):
    got = campaign.ResultCounter_representer(Recorder(), counter)
    assert got == ("mapping", MAP, "pairs", pairs)
    # The held key object itself keeps its place, as in the JSON text.
    assert [type(k) for k, _ in got[3]] == [type(k) for k, _ in pairs]
    assert list(campaign.JSONDumper().default(counter).items()) == pairs


@pytest.mark.parametrize(
    "items, pairs",
    [
        # Unpacked as `key, value = item`: lists and iterables too.
        ([["passed", 1], iter(("total", 0))], [("passed", 1), ("total", 1), ("success_rate", 100.0)]),
        # A key held twice holds the computed value twice; no dict holds an
        # unhashable key, so it is neither.
        ([("total", 7), ("total", 8)], [("total", 1), ("total", 1), ("success_rate", 100.0)]),
        ([(["total"], 7)], [(["total"], 7), ("total", 1), ("success_rate", 100.0)]),
    ],
)
def test_counter_representer_takes_the_items_as_given(items, pairs):
    counter = ItemsGiven({"passed": 1}, items)
    assert campaign.ResultCounter_representer(Recorder(), counter) == ("mapping", MAP, "pairs", pairs)


def test_counter_representer_reads_items_then_total_then_rate_once():
    calls = []

    class Logged(ResultCounter):
        def items(self):
            calls.append("items")
            return super().items()

        @property
        def total(self):
            calls.append("total")
            return 5

        @property
        def success_rate(self):
            calls.append("success_rate")
            return 1.5

    counter = Logged({"total": 1, "success_rate": 2, "passed": 5})
    assert campaign.ResultCounter_representer(Recorder(), counter) == (
        "mapping", MAP, "pairs", [("total", 5), ("success_rate", 1.5), ("passed", 5)])
    assert calls == ["items", "total", "success_rate"]


class HashFails(str):
    def __hash__(self):
        raise LookupError("no hash")

    __eq__ = str.__eq__


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([("a", 1, 2)], ValueError, "too many values to unpack"),
        ([7], TypeError, "cannot unpack non-iterable int object"),
        ([(HashFails("total"), 1)], LookupError, "no hash"),
    ],
)
def test_counter_representer_passes_errors_of_the_items_on(items, error, message):
    with pytest.raises(error, match=message):
        campaign.ResultCounter_representer(Recorder(), ItemsGiven({}, items))


def test_attrdict_representer_passes_the_dict_itself():
    d = AttrDict(b=1, a=2)
    assert campaign.AttrDict_representer(Recorder(), d) == ("mapping", MAP, "dict", [("b", 1), ("a", 2)])


def test_representer_errors_propagate_unchanged():
    class Broken:
        def __repr__(self):
            raise err

    err = LookupError("no repr")
    with pytest.raises(LookupError) as info:
        campaign.unknown_representer(Recorder(), Broken())
    assert info.value is err
    with pytest.raises(AttributeError, match="represent_scalar"):
        campaign.str_representer(object(), "x")


# --- registration ----------------------------------------------------------------


def test_registration_table():
    table = campaign.YAMLDumper.yaml_representers
    assert table[str] is campaign.str_representer
    assert table[float] is campaign.float_representer
    assert table[type] is campaign.type_representer
    assert table[None] is campaign.unknown_representer
    nodes = [campaign.Campaign, campaign.Task, campaign.Section, campaign.Plugin]
    tail = [campaign.ResultCounter, campaign.TestResult, campaign.AttrDict] + nodes
    assert list(table)[-7:] == tail
    assert table[campaign.ResultCounter] is campaign.ResultCounter_representer
    assert table[campaign.TestResult] is campaign.TestResult_representer
    assert table[campaign.AttrDict] is campaign.AttrDict_representer
    for cls in nodes:
        assert table[cls] == cls.to_yaml
        assert table[cls].__self__ is cls
    # The base dumper keeps its own table.
    assert yaml.SafeDumper.yaml_representers[str] is yaml.representer.SafeRepresenter.represent_str
    assert campaign.ResultCounter not in yaml.SafeDumper.yaml_representers
    assert campaign.YAMLDumper.yaml_multi_representers == yaml.SafeDumper.yaml_multi_representers


def test_to_yaml_passes_report_data_pairs_in_order():
    task = campaign.Task(id="t", seq_num=1)
    task.update({"description": "d", "logfile": "l"})
    call = campaign.Task.to_yaml(Recorder(), task)
    assert call == ("mapping", MAP, "pairs", list(task.to_report_data().items()))
    assert [k for k, _ in call[3]] == ["type", "id", "fullid", "idlist", "name", "description",
                                       "logfile", "summary", "pluginsummary", "health_summary"]


# --- reference counts --------------------------------------------------------------


def test_encoding_keeps_reference_counts(tmp_path):
    """Repeated documents, representer calls and failures hold on to nothing."""
    import gc
    import sys

    text = "multi  \nline"
    value = 2.675
    result = TestResult("failed", reason="r", data={"k": 1})
    counter = ResultCounter()
    counter["passed"] += 1
    node = campaign.Task(id="t", seq_num=1)
    node.update({"a": text, "b": value, "c": result, "d": counter, "e": AttrDict(x=text),
                 "h": ValueError(text)})
    yaml_only = campaign.Task(id="y", seq_num=3)
    yaml_only.update({"f": Thing(), "g": int, "n": node})
    bad = campaign.Task(id="b", seq_num=2)
    bad.update({"s": {1}})
    watched = [text, value, result, counter, node, bad, Passed, campaign.JSONDumper,
               campaign.YAMLDumper, campaign.str_representer]

    def work():
        node.dump_json()
        yaml_only.dump_yaml()
        with pytest.raises(TypeError):
            bad.dump_json()
        with pytest.raises(TypeError):
            campaign.JSONDumper().default(1, 2)
        for name, sample in REPRESENTERS:
            getattr(campaign, name)(Recorder(), sample)
        campaign.str_representer(Recorder(), text)

    work()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    objects = len(gc.get_objects())
    for _ in range(50):
        work()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert len(gc.get_objects()) <= objects + 10


class Thing:
    def __repr__(self):
        return "Thing()"

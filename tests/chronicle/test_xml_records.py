"""The details text written straight from the builder's records: byte for
byte the files of the generic route (the builder's element tree, serialised,
parsed back and pretty-printed), which runs instead wherever anything the
builder's renderers use is not the builder's own, or a value would run
Python code on its way to text. The route is read from the module's counters
(chronicle.__routes__()["records"]), never from timing."""

import datetime
import os
import subprocess
import sys
import textwrap
import types
import xml.dom.minidom as real_minidom
import xml.etree.ElementTree as ET
from xml.etree.ElementTree import SubElement

import pytest
from hypothesis import HealthCheck, given, settings

import kivra.reporter.chronicle as chronicle
from kivra.dossil import dom, elements, records
from kivra.dossil.toplevel import dossil_top
from kivra.dossil.toplevel.dossil_top import Dossil
from kivra.reporter.campaign import Campaign
from kivra.reporter.chronicle import Chronicle
from kivra.results import Failed, Passed, Skipped
from test_xml_fast import JOB, build_job, read_files

def rich_campaign():
    """Every kind of record and field the builder renders, with awkward text."""
    c = Campaign(id="job &<>\"'", seq_num=0)
    c.start()
    c.update({"host": "lab-1", "image": "img\r\n\t\u00e9", "testbed": 7, "archivefile": "/a/j.zip",
              "details": ["d1 \"q\"", "d2\r\n"], "submitter": "s", "user": "u",
              "vesk": {"dnsname": "v.example", "attributes": {"a": [1, "x", None, {"n": True}]},
                       "status": "ok", "cmd": "run"}})
    seq = 0

    def section(parent, sid, kind, **data):
        nonlocal seq
        seq += 1
        s = parent.add_section(id=sid, seq_num=seq, type=kind)
        s.start()
        if data:
            s.update(data)
        return s

    for i in range(2):
        t = c.add_task(id=f"t{i}", seq_num=i)
        t.start(testscript=f"/srv/t{i}.py", description="about \"t\"\r\n", parameters={"p": i})
        setup = section(t, "common_setup", "CommonSetup", description="set\tup")
        section(setup, "sub", "Subsection", name="sub &").stop(result=Passed)
        section(setup, "p7", "LoadProcessor", name="loader").stop()
        setup.stop(result=Passed)
        tc = section(t, "tc\u20ac", "Testcase", description="case",
                     extra={"k": "v", "n": 3, "f": 1.5, "b": False, "none": None, "l": [1, [2, "3"]],
                            "d": {"x": {"y": ""}}, "e": "", "t": ("a", "b")})
        step = section(tc, "s1", "Step", name="one", extra={"index": 1, "continue_": True, "z": "&"})
        section(step, "s1a", "Step", name="nested\U0001f600").stop(result=Failed)
        step.stop(result=Passed)
        tc.stop(result=Skipped)
        section(t, "common_cleanup", "CommonCleanup").stop()
        t.stop()
    c.stop(num_tasks=2)
    return c


def empty_campaign():
    c = Campaign(id="bare", seq_num=0)
    c.start()
    c.stop(num_tasks=0)
    return c


def routes():
    return dict(chronicle.__routes__()["records"])


def outcome(logsdir, campaign, cls=Chronicle, prepare=None):
    """generate_xml's files, error and route (the records counter's change)."""
    os.makedirs(logsdir, exist_ok=True)
    ch = cls(str(logsdir), campaign)
    if prepare:
        prepare(ch)
    before = routes()
    error = None
    try:
        ch.generate_xml(None, None)
    except Exception as e:  # compared below, type and text (this run's folder left out)
        error = (type(e), str(e).replace(str(logsdir), "LOGS"))
    after = routes()
    return read_files(logsdir), error, {k: after[k] - before[k] for k in after}


def generic(monkeypatch, logsdir, campaign, cls=Chronicle, prepare=None):
    # An equivalent module object: neither native writer recognises it.
    with monkeypatch.context() as m:
        m.setattr(chronicle, "minidom", types.SimpleNamespace(parseString=real_minidom.parseString))
        return outcome(logsdir, campaign, cls, prepare)[:2]


NATIVE = {"native": 1, "generic": 0}
GENERIC = {"native": 0, "generic": 1}


# -- the records route --------------------------------------------------------------------------


@pytest.mark.parametrize("build", [rich_campaign, empty_campaign, lambda: build_job(
    {"id": "j", "extra": {}, "host": None, "archivefile": None, "details": [], "tasks": []})],
    ids=["rich", "empty", "no tasks"])
def test_records_give_the_files_of_the_generic_route(tmp_path, monkeypatch, build):
    c = build()
    files, error, route = outcome(tmp_path / "fast", c)
    assert error is None and route == NATIVE
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c)


def test_details_of_no_campaign_record(tmp_path, monkeypatch):
    class Dropping(Chronicle):
        def _handle_campaign(self, record, campaign):
            self.dossil.campaign = None

    files, error, route = outcome(tmp_path / "fast", empty_campaign(), Dropping)
    # the summary reads the campaign record: the details are written first
    assert route == NATIVE and error[0] is AttributeError
    assert files["ResultsDetails.xml"] == b'<?xml version="1.0" ?>\n<ResultsDetails/>\n'
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", empty_campaign(), Dropping)


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(shape=JOB)
def test_random_jobs(tmp_path_factory, monkeypatch, shape):
    c = build_job(shape)
    tmp = tmp_path_factory.mktemp("job")
    files, error, route = outcome(tmp / "fast", c)
    assert error is None and route == NATIVE
    assert (files, error) == generic(monkeypatch, tmp / "generic", c)


def test_write_failure_dumps_the_builder_tree_of_the_records(tmp_path, monkeypatch):
    c = rich_campaign()
    for sub in ("fast", "generic"):
        (tmp_path / sub / "ResultsDetails.xml").mkdir(parents=True)
    files, error, route = outcome(tmp_path / "fast", c)
    assert route == NATIVE and error[0] is IsADirectoryError
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c)
    assert set(files) == {"xml_rough_string"}


def test_renderer_cache_left_as_generate_dom_leaves_it():
    # In fresh processes: the builder's cache of renderers after the records
    # route, and after the generic route.
    code = textwrap.dedent("""
        import sys, tempfile, types
        sys.path.insert(0, sys.argv[2])
        import xml.dom.minidom as minidom
        import kivra.reporter.chronicle as chronicle
        from kivra.dossil import dom
        from test_xml_records import rich_campaign
        if sys.argv[1] == "generic":
            chronicle.minidom = types.SimpleNamespace(parseString=minidom.parseString)
        chronicle.Chronicle(tempfile.mkdtemp(), rich_campaign()).generate_xml(None, None)
        print(chronicle.__routes__()["records"])
        for cls, (attrs, fields, render, member) in dom._renderers.items():
            print(cls.__name__, attrs is cls._ATTRS, fields is cls._FIELDS, member,
                  render.__code__ == dom._make_renderer(attrs, fields).__code__)
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    out = {}
    for route in ("records", "generic"):
        proc = subprocess.run([sys.executable, "-c", code, route, here], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-2000:]
        out[route] = proc.stdout.splitlines()
    assert out["records"][0] == "{'native': 1, 'generic': 0}"
    assert out["generic"][0] == "{'native': 0, 'generic': 1}"
    assert out["records"][1:] == out["generic"][1:]
    assert "Step True True True True" in out["records"]


def test_stale_renderer_made_again(tmp_path, monkeypatch):
    c = rich_campaign()
    with monkeypatch.context() as m:
        m.setattr(records.Step, "_FIELDS", ("index", "description"))
        assert outcome(tmp_path / "changed", c)[2] == GENERIC
    assert dom._renderers[records.Step][1] is not records.Step._FIELDS
    files, error, route = outcome(tmp_path / "after", c)
    assert route == NATIVE and dom._renderers[records.Step][1] is records.Step._FIELDS
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c)


# -- what sends generate_xml to the generic route ----------------------------------------------


def marked_value(element, value):
    real_value(element, value)
    element.set("seen", "1")


real_value = dom._value


def shout_summary(root, record):
    element = SubElement(root, "summary")
    for name, count in record.counts.items():
        SubElement(element, "COUNT", name=name).text = count


def render_marked(parent, record, tag):
    ET.SubElement(parent, tag, marked="yes")


def foreign_renderer(m):
    Step = records.Step
    m.setitem(dom._renderers, Step, (Step._ATTRS, Step._FIELDS, render_marked, True))


def a_cached_renderer(m, change):
    XRef = records.XRef
    render = dom._renderer(XRef)[2]
    change(m, render)


class PlainDossil(Dossil):
    __slots__ = ()


class LogsdirProperty(Chronicle):
    reads = 0

    @property
    def logsdir(self):
        type(self).reads += 1
        return self.__dict__["logsdir"]

    @logsdir.setter
    def logsdir(self, value):
        self.__dict__["logsdir"] = value


def counting_open(*args, **kwargs):
    return open(*args, **kwargs)


CHANGES = [
    ("a record's field list", lambda m: m.setattr(records.Step, "_FIELDS", ("index", "description"))),
    ("a record's attribute list", lambda m: m.setattr(records.TestCase, "_ATTRS", ("tcid",))),
    ("a record's tag", lambda m: m.setattr(records.TestCase, "_TAG", "tc")),
    ("a renderer's global", lambda m: m.setattr(dom, "_value", marked_value)),
    ("a rebound helper", lambda m: m.setattr(dom, "summary", shout_summary)),
    ("a helper's code", lambda m: m.setattr(elements.summary, "__code__", shout_summary.__code__)),
    ("the builder's top level", lambda m: m.setattr(dossil_top, "details",
                                                    lambda c: ET.Element("Other"))),
    ("Dossil.generate_dom", lambda m: m.setattr(Dossil, "generate_dom", lambda self: ET.Element("Mine"))),
    ("attributes of every element", lambda m: m.setitem(dom._NO_ATTRIBUTES, "every", "1")),
    ("a foreign renderer in the cache", foreign_renderer),
    ("a renderer cached for the counts", lambda m: m.setitem(dom._renderers, records.Summary, (
        records.Summary._ATTRS, records.Summary._FIELDS, render_marked, True))),
    ("a cached renderer's namespace", lambda m: a_cached_renderer(
        m, lambda m, r: m.setitem(r.__globals__, "_make", lambda p, t, a: ET.Element(t.upper())))),
    ("a cached renderer's code", lambda m: a_cached_renderer(
        m, lambda m, r: m.setattr(r, "__code__", render_marked.__code__))),
    ("a cached renderer's builtins", lambda m: a_cached_renderer(
        m, lambda m, r: m.setitem(r.__globals__, "str", lambda v: "STR"))),
    ("a Dossil subclass", "dossil"),
    ("a logsdir property", "logsdir"),
    ("the module's open", lambda m: m.setattr(chronicle, "open", counting_open, raising=False)),
]


@pytest.mark.parametrize("change", [c[1] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_each_fact_of_the_records_route(tmp_path, monkeypatch, change):
    c = rich_campaign()
    files, error, route = outcome(tmp_path / "before", c)
    assert route == NATIVE and error is None
    cls, prepare = Chronicle, None
    with monkeypatch.context() as m:
        if change == "dossil":
            prepare = lambda ch: setattr(ch, "dossil", PlainDossil())  # noqa: E731
        elif change == "logsdir":
            cls = LogsdirProperty
        else:
            change(m)
        changed = outcome(tmp_path / "changed", c, cls, prepare)
        LogsdirProperty.reads = 0
        expected = generic(monkeypatch, tmp_path / "generic", c, cls, prepare)
        reads = LogsdirProperty.reads
        assert changed[2] == GENERIC
        assert changed[:2] == expected
        if change == "logsdir":
            LogsdirProperty.reads = 0
            outcome(tmp_path / "again", c, cls, prepare)
            assert LogsdirProperty.reads == reads
    # and the records route is back once the facts hold again
    assert outcome(tmp_path / "after", c) == (files, error, NATIVE)


def test_changes_reach_the_file(tmp_path, monkeypatch):
    c = rich_campaign()
    with monkeypatch.context() as m:
        foreign_renderer(m)
        m.setitem(dom._NO_ATTRIBUTES, "every", "1")
        files = outcome(tmp_path, c)[0]["ResultsDetails.xml"]
    assert b'<step marked="yes"/>' in files and b'<xref every="1">' in files


# -- values whose way to text runs Python code, or that the round trip refuses -----------------


class Loud:
    calls = 0

    def __str__(self):
        Loud.calls += 1
        return f"loud {Loud.calls}"


class Zone(datetime.tzinfo):
    calls = 0

    def utcoffset(self, dt):
        Zone.calls += 1
        return datetime.timedelta(hours=1)


class Mapping(dict):
    def items(self):
        return [("from", "items")]


class Seq(list):
    pass


class Number(int):
    def __str__(self):
        return "number"


class SubStep(records.Step):
    __slots__ = ()


def fill(change):
    """A Chronicle whose builder records are changed once they are filled."""

    class Changing(Chronicle):
        def _handle_campaign(self, record, campaign):
            super()._handle_campaign(record, campaign)
            change(record)

    return Changing


def first_testcase(record):
    return next(s for s in record.jobexecution.testscripts[0].sections if type(s) is records.TestCase)


def cycle(record):
    loop = {}
    loop["again"] = loop
    first_testcase(record).extra["loop"] = loop


def sub_step(record):
    section = first_testcase(record).sections[0]
    section.sections.append(SubStep("x", "y"))


VALUES = {
    "object made text by str()": lambda r: object.__setattr__(r.initinfo, "jobid", Loud()),
    "object in extra": lambda r: first_testcase(r).extra.update(o=Loud()),
    "object as a key": lambda r: first_testcase(r).extra.update({Loud(): "v"}),
    "aware start time": lambda r: object.__setattr__(
        r, "starttime", datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=Zone())),
    "dict subclass": lambda r: first_testcase(r).extra.update(m=Mapping(a=1)),
    "list subclass": lambda r: first_testcase(r).extra.update(s=Seq([1, 2])),
    "int subclass": lambda r: first_testcase(r).extra.update(n=Number(5)),
    "int too long for text": lambda r: first_testcase(r).extra.update(big=10 ** 5000),
    "forbidden character in a field": lambda r: object.__setattr__(r.initinfo, "user", "u\x1b"),
    "lone surrogate in a diag": lambda r: r.runinfo.diags.append("\ud800"),
    "a record subclass": sub_step,
    "not a record among sections": lambda r: first_testcase(r).sections.append("text"),
    "an unset slot": lambda r: delattr(first_testcase(r).xref, "file"),
    "a cycle": cycle,
    "attribute not text": lambda r: object.__setattr__(first_testcase(r), "tcid", 5),
    "count not text": lambda r: r.summary.counts.update(passed=1),
    "isset not a bool": lambda r: object.__setattr__(r.vesk, "isset", 1),
}


@pytest.mark.parametrize("change", VALUES.values(), ids=VALUES.keys())
def test_values_left_to_the_generic_route(tmp_path, monkeypatch, change):
    cls, c = fill(change), rich_campaign()
    Loud.calls = Zone.calls = 0
    files, error, route = outcome(tmp_path / "fast", c, cls)
    calls = (Loud.calls, Zone.calls)
    Loud.calls = Zone.calls = 0
    expected = generic(monkeypatch, tmp_path / "generic", c, cls)
    assert (files, error) == expected
    # their code ran exactly as often as on the generic route
    assert calls == (Loud.calls, Zone.calls) and route == GENERIC


# What the records route answers for itself: the builder's escapes of the code
# points XML cannot carry, and the C types' own text.
ANSWERED = {
    "forbidden character in a key": lambda r: first_testcase(r).extra.update({"k\x01\ud800": "v"}),
    "forbidden characters in values": lambda r: first_testcase(r).extra.update(
        v="a\x00b\x1f\ufffe\uffff\udfff", l=["\x0b", {"\x0c": "\x08"}]),
    "fixed-offset start time": lambda r: object.__setattr__(
        r, "starttime", datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))),
    "scalars of every kind": lambda r: first_testcase(r).extra.update(
        {1: 2.5, 2.5: True, True: -7, "f": float("inf"), "neg": -0.0}),
}


@pytest.mark.parametrize("change", ANSWERED.values(), ids=ANSWERED.keys())
def test_values_the_records_route_writes(tmp_path, monkeypatch, change):
    cls, c = fill(change), rich_campaign()
    files, error, route = outcome(tmp_path / "fast", c, cls)
    assert error is None and route == NATIVE
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c, cls)


def test_ids_with_forbidden_characters(tmp_path, monkeypatch):
    # the handlers keep a section's id raw in its record's id attributes
    c = Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t\x01", seq_num=1)
    t.start(testscript="/srv/t.py")
    t.add_section(id="\ud800 \x02", seq_num=1, type="Testcase").stop(result=Passed)
    t.stop()
    c.stop(num_tasks=1)
    files, error, route = outcome(tmp_path / "fast", c)
    assert error is None and route == NATIVE
    assert b'<entry key="name">\\ud800 \\x02</entry>' in files["ResultsDetails.xml"]
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c)


def test_deep_steps_near_the_recursion_limit(tmp_path, monkeypatch):
    limit = sys.getrecursionlimit()
    results = {}
    for depth in (30, limit // 4, limit // 3 - 10):
        c = Campaign(id="job", seq_num=0)
        c.start()
        t = c.add_task(id="T", seq_num=1)
        t.start(testscript="/srv/t.py")
        node = t.add_section(id="tc", seq_num=1, type="Testcase")
        for i in range(depth):
            node = node.add_section(id=f"s{i}", seq_num=i, type="Step")
        files, error, route = outcome(tmp_path / f"fast{depth}", c)
        assert error is None
        assert (files, error) == generic(monkeypatch, tmp_path / f"generic{depth}", c)
        results[depth] = route
    # the records route leaves a tree this deep to the generic route, which still writes it
    assert results[30] == NATIVE and results[limit // 3 - 10] == GENERIC


def test_keeps_no_references(tmp_path):
    c = rich_campaign()
    ch = Chronicle(str(tmp_path), c)
    ch.generate_xml(None, None)
    probes = [records.Step, records.Step._FIELDS, dom._renderers, "step", "entry", "key"]
    counts = [sys.getrefcount(o) for o in probes]
    for _ in range(10):
        assert outcome(tmp_path, c)[2] == NATIVE
    assert [sys.getrefcount(o) for o in probes] == counts


# -- the handlers' assignments to record fields ---------------------------------------------------


def fields_routes():
    return dict(chronicle.__routes__()["fields"])


def shouting_setattr(self, name, value):
    real_setattr(self, name, value.upper() if type(value) is str else value)


real_setattr = records._Record.__setattr__
_set = object.__setattr__  # the name the builder's own code stores with


def shouting_code(self, name, value):
    # run as the builder's __setattr__ (its code swapped in): the builder's globals
    _set(self, name, value.upper() if value.__class__ is str else value)


FIELD_CHANGES = [
    ("the records' __setattr__", lambda m: m.setattr(records._Record, "__setattr__", shouting_setattr)),
    ("its code", lambda m: m.setattr(real_setattr, "__code__", shouting_code.__code__)),
    ("its search", lambda m: (m.setattr(records, "_search", lambda v: True),
                              m.setattr(records, "text", lambda v: str(v).upper()))),
    ("its store", lambda m: m.setattr(records, "_set", lambda r, n, v: object.__setattr__(
        r, n, v.upper() if type(v) is str else v))),
    ("its time attributes", lambda m: (m.setattr(records, "_RAW", frozenset()),
                                       m.setattr(records, "text", lambda v: str(v).upper()))),
    ("a record class", lambda m: m.setattr(records.Script, "__setattr__", shouting_setattr, raising=False)),
]


@pytest.mark.parametrize("change", [c[1] for c in FIELD_CHANGES], ids=[c[0] for c in FIELD_CHANGES])
def test_each_fact_of_the_field_assignments(tmp_path, monkeypatch, change):
    c = rich_campaign()
    before = fields_routes()
    files, error, _ = outcome(tmp_path / "before", c)
    native = fields_routes()["native"] - before["native"]
    assert native > 100 and error is None
    with monkeypatch.context() as m:
        change(m)
        before = fields_routes()
        changed = outcome(tmp_path / "changed", c)[:2]
        assert fields_routes()["native"] - before["native"] < native
        assert changed == generic(monkeypatch, tmp_path / "generic", c)
        assert changed != (files, error)  # the change shows in the files
    before = fields_routes()
    assert outcome(tmp_path / "after", c)[:2] == (files, error)
    assert fields_routes()["native"] - before["native"] == native


@pytest.mark.parametrize("value", ["a\x01b", "\ud800", 7, 2.5, Loud()], ids=["control", "surrogate", "int", "float", "object"])
def test_values_made_text_by_the_builder(tmp_path, monkeypatch, value):
    c = rich_campaign()
    c.update({"submitter": value})
    Loud.calls = 0
    before = fields_routes()
    files, error, route = outcome(tmp_path / "fast", c)
    calls, generic_assignments = Loud.calls, fields_routes()["generic"] - before["generic"]
    Loud.calls = 0
    assert (files, error) == generic(monkeypatch, tmp_path / "generic", c)
    assert calls == Loud.calls and generic_assignments >= 1

"""The report texts that generate_xml makes straight from the element tree:
byte for byte what serialising with ElementTree, parsing back with minidom
and pretty-printing gives, and the generic route (with its errors and the
rough dump) wherever that is not certain."""

import os
import subprocess
import sys
import textwrap
import types
import xml.dom.minidom as real_minidom
import xml.etree.ElementTree as ET
from xml.parsers.expat import ExpatError

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kivra.reporter.chronicle as chronicle
from kivra.dossil.toplevel.dossil_top import Dossil
from kivra.reporter.campaign import Campaign
from kivra.reporter.chronicle import Chronicle
from kivra.results import Errored, Failed, Passed, Skipped

FILES = ("ResultsDetails.xml", "ResultsSummary.xml", "xml_rough_string")
PARSE_CODE = real_minidom.parseString.__code__
real_tostring, real_parse, real_escape = ET.tostring, real_minidom.parseString, ET._escape_cdata


def reference(element):
    return real_minidom.parseString(ET.tostring(element, encoding="utf-8")).toprettyxml(indent="  ")


class TreeDossil(Dossil):
    """A builder whose details document is a given element tree."""

    def __init__(self, tree):
        super().__init__()
        self.tree = tree

    def generate_dom(self):
        return self.tree


class ParseCalls:
    """Counts calls of minidom.parseString without rebinding anything."""

    def __init__(self):
        self.count = 0

    def __enter__(self):
        def prof(frame, event, arg):
            if event == "call" and frame.f_code is PARSE_CODE:
                self.count += 1

        sys.setprofile(prof)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


def outcome(logsdir, campaign, tree=None):
    """Runs generate_xml; returns the files it left and the error it raised."""
    os.makedirs(logsdir, exist_ok=True)
    ch = Chronicle(str(logsdir), campaign)
    if tree is not None:
        ch.dossil = TreeDossil(tree)
    error = None
    try:
        ch.generate_xml(None, None)
    except Exception as e:  # compared below, type and text
        error = (type(e), str(e))
    return read_files(logsdir), error


def read_files(logsdir):
    """The report files (and the rough dump) generate_xml left in logsdir."""
    files = {}
    for name in FILES:
        path = os.path.join(logsdir, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def generic_outcome(monkeypatch, logsdir, campaign, tree=None):
    # An equivalent module object: the native writer must not recognise it.
    with monkeypatch.context() as m:
        m.setattr(chronicle, "minidom", types.SimpleNamespace(parseString=real_minidom.parseString))
        return outcome(logsdir, campaign, tree)


def small_campaign():
    c = Campaign(id="job", seq_num=0)
    c.start()
    t = c.add_task(id="T1", seq_num=1)
    t.start(testscript="/srv/run.py")
    s = t.add_section(id="tc", seq_num=1, type="Testcase")
    s.start()
    s.stop(result=Passed)
    t.stop()
    c.stop(num_tasks=1)
    return c


def assert_same_as_generic(tmp_path, monkeypatch, tree, campaign=None):
    campaign = campaign or small_campaign()
    fast = outcome(tmp_path / "fast", campaign, tree)
    generic = generic_outcome(monkeypatch, tmp_path / "generic", campaign, tree)
    assert fast == generic
    return fast


# -- element trees full of awkward values ------------------------------------------------------

AWKWARD = "&<>\"' \r\n\r\t\n\u00e9\u20ac\U0001f600\u0085\u2028\x7f\ufffd"
NAMES = st.sampled_from(["a", "b_c", "D-1", "e.f", "_", "entry", "key", "xmlx", "Z9"])
TEXT = st.one_of(st.none(), st.just(""), st.text(alphabet=AWKWARD + "xy", max_size=12))
ATTRS = st.dictionaries(NAMES, st.text(alphabet=AWKWARD + "xy", max_size=10), max_size=4)


def make(shape):
    tag, attrs, text, tail, children = shape
    e = ET.Element(tag, attrs)
    e.text, e.tail = text, tail
    e.extend(make(c) for c in children)
    return e


SHAPE = st.recursive(
    st.tuples(NAMES, ATTRS, TEXT, TEXT, st.just([])),
    lambda kids: st.tuples(NAMES, ATTRS, TEXT, TEXT, st.lists(kids, max_size=4)),
    max_leaves=25,
)


@pytest.mark.long
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(shape=SHAPE)
def test_native_text_equals_the_round_trip(tmp_path_factory, monkeypatch, shape):
    tree = make(shape)
    tree.tail = None
    tmp = tmp_path_factory.mktemp("t")
    c = small_campaign()
    with ParseCalls() as calls:
        files, error = outcome(tmp / "fast", c, tree)
    assert error is None
    assert calls.count == 0, "the native writer declined a tree it answers for"
    assert files["ResultsDetails.xml"] == reference(tree).encode("utf-8")
    assert files == generic_outcome(monkeypatch, tmp / "generic", c, tree)[0]


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: ET.Element("a"), id="empty root"),
        pytest.param(lambda: ET.Element("a", text=""), id="attribute named text"),
        pytest.param(lambda: make(("a", {}, "", "", [])), id="empty strings"),
        pytest.param(lambda: make(("a", {}, "   \n\t ", None, [])), id="white space only"),
        pytest.param(lambda: make(("a", {}, "x\r\ny\rz\n\r", None, [])), id="line ends in text"),
        pytest.param(lambda: make(("a", {"k": "x\r\ny\rz\n\r\t"}, None, None, [])), id="line ends in attribute"),
        pytest.param(lambda: make(("a", {"q": "\"'", "a": "&amp;"}, "\"'&amp;", None, [])), id="quotes"),
        pytest.param(lambda: make(("a", {}, "lead", None, [("b", {}, None, "tail\r", []),
                                                          ("c", {}, "c", " ", [])])), id="mixed content"),
        pytest.param(lambda: make(("a", {}, None, None, [("b", {}, None, None, [])])), id="one empty child"),
        pytest.param(lambda: make(("a", {}, None, None, [("b", {}, "t", None, [])])), id="one text child"),
        pytest.param(lambda: make(("a", {f"k{i}": str(i) for i in range(40)}, None, None, [])),
                     id="many attributes in order"),
        pytest.param(lambda: make(("a", {"z": "1", "a": "2", "m": "3"}, None, None, [])), id="insertion order"),
        pytest.param(lambda: make(("r", {}, "\U0001f600\U0010fffd\U0001fffe", None, [])), id="astral"),
        pytest.param(lambda: make(("r", {}, "\u00ff\u0100\uffef", None, [])), id="string kinds"),
        pytest.param(lambda: make(("r", {"k": "v" * 70000}, "&" * 30000, None,
                                   [("c", {"i": str(i)}, "\u00e9\r\n" * 3, "\U0001f600", []) for i in range(5000)])),
                     id="large document"),
    ],
)
def test_edge_trees(tmp_path, monkeypatch, build):
    tree = build()
    files, error = assert_same_as_generic(tmp_path, monkeypatch, tree)
    assert error is None and files["ResultsDetails.xml"] == reference(tree).encode("utf-8")


def test_deep_nesting_near_and_past_the_recursion_limit(tmp_path, monkeypatch):
    def chain(depth):
        root = node = ET.Element("d", {"k": "v"})
        node.text = "t"
        for _ in range(depth):
            node = ET.SubElement(node, "d")
            node.tail = "\r\n"
        return root

    limit = sys.getrecursionlimit()
    results = []
    for depth in (50, limit - 200, limit - 60, limit - 20, limit + 50):
        files, error = assert_same_as_generic(tmp_path / str(depth), monkeypatch, chain(depth))
        results.append(error is None)
    assert results[0] and not results[-1]


def test_deep_nesting_under_a_raised_recursion_limit(tmp_path, monkeypatch):
    old = sys.getrecursionlimit()
    root = node = ET.Element("d")
    for i in range(4000):
        node = ET.SubElement(node, "d", {"i": str(i)})
    c = small_campaign()
    try:
        sys.setrecursionlimit(12000)
        with ParseCalls() as calls:
            fast = outcome(tmp_path / "fast", c, root)
        generic = generic_outcome(monkeypatch, tmp_path / "generic", c, root)
    finally:
        sys.setrecursionlimit(old)
    assert calls.count == 0 and fast[1] is None and fast == generic
    assert fast[0]["ResultsDetails.xml"].count(b"<d i=") == 4000


# -- what the native writer leaves to the generic route --------------------------------------------


class Text(str):
    pass


class SubElementType(ET.Element):
    pass


def with_child(**child):
    root = ET.Element("r")
    sub = ET.SubElement(root, "c")
    for key, value in child.items():
        if key == "attrib":
            sub.attrib.update(value)
        else:
            setattr(sub, key, value)
    return root


DECLINED = {
    # characters that the parser rejects: the rough dump and an ExpatError
    "NUL in text": lambda: with_child(text="a\x00"),
    "ESC in tail": lambda: with_child(tail="\x1b"),
    "vertical tab in attribute": lambda: with_child(attrib={"k": "\x0b"}),
    "lone surrogate": lambda: with_child(text="\ud800"),
    "U+FFFE": lambda: with_child(text="\ufffe"),
    "U+FFFF in attribute": lambda: with_child(attrib={"k": "\uffff"}),
    "bad tag": lambda: with_child(tag="1a"),
    "tag with blank": lambda: with_child(tag="a b"),
    "empty tag": lambda: with_child(tag=""),
    "bad attribute name": lambda: with_child(attrib={"a=b": "v"}),
    "undeclared prefix": lambda: with_child(tag="p:x"),
    "root tail text": lambda: make(("r", {}, None, "after", [])),
    "root tail blank": lambda: make(("r", {}, None, " \n", [])),
    # values ElementTree refuses or writes its own way
    "int attribute": lambda: with_child(attrib={"k": 1}),
    "int attribute name": lambda: with_child(attrib={1: "v"}),
    "int text": lambda: with_child(text=5),
    "false int text": lambda: with_child(text=0),
    "float tail": lambda: with_child(tail=1.5),
    "str subclass text": lambda: with_child(text=Text("sub&")),
    "str subclass attribute": lambda: with_child(attrib={"k": Text("v")}),
    "str subclass tag": lambda: with_child(tag=Text("t")),
    "bytes tag": lambda: with_child(tag=b"t"),
    "None tag": lambda: with_child(tag=None, text="bare"),
    "namespace": lambda: with_child(tag="{urn:x}t"),
    "namespaced attribute": lambda: with_child(attrib={"{urn:x}k": "v"}),
    "xmlns attribute": lambda: with_child(attrib={"xmlns": "urn:x"}),
    "qname value": lambda: with_child(attrib={"k": ET.QName("v")}),
    "comment": lambda: _with(ET.Comment("c -- c")),
    "processing instruction": lambda: _with(ET.PI("target", "data")),
    "python element root": lambda: ET._Element_Py("py"),
    "element subclass": lambda: _with(SubElementType("s")),
}


def _with(child):
    root = ET.Element("r")
    root.append(child)
    return root


@pytest.mark.parametrize("build", DECLINED.values(), ids=DECLINED.keys())
def test_declined_trees_behave_as_before(tmp_path, monkeypatch, build):
    c = small_campaign()
    with ParseCalls() as calls:
        fast = outcome(tmp_path / "fast", c, build())
    generic = generic_outcome(monkeypatch, tmp_path / "generic", c, build())
    assert fast == generic
    files, error = fast
    # the details went the generic way: parsed back, or failed before that
    assert calls.count >= 1 or error is not None


@pytest.mark.parametrize("text", ["a\x01b", "\x1b[0m", "x\ud83dy", "\uffff"])
def test_forbidden_characters_reach_the_rough_dump(tmp_path, text):
    tree = make(("r", {"k": "&\r\n"}, "lead", None, [("c", {}, text, None, [])]))
    files, error = outcome(tmp_path, small_campaign(), tree)
    assert error[0] is ExpatError
    assert files["xml_rough_string"] == ET.tostring(tree, encoding="utf-8")
    assert "ResultsSummary.xml" not in files


def test_write_failure_on_the_native_route_dumps_the_exact_rough_bytes(tmp_path):
    (tmp_path / "ResultsDetails.xml").mkdir()
    tree = make(("r", {"k": "\"\t\r\n&"}, "a\r\nb", None, [("c", {}, "\U0001f600<", "\r", [])]))
    with ParseCalls() as calls:
        files, error = outcome(tmp_path, small_campaign(), tree)
    assert calls.count == 0
    assert error[0] is IsADirectoryError
    assert files == {"xml_rough_string": ET.tostring(tree, encoding="utf-8")}


# -- rebound serialisers ---------------------------------------------------------------------


def shout_text(self, writer, indent="", addindent="", newl=""):
    writer.write(indent + self.data.upper() + newl)


def lower_declaration(self, writer, indent="", addindent="", newl="", encoding=None, standalone=None):
    writer.write("<?xml version='1.0'?>" + newl)
    for node in self.childNodes:
        node.writexml(writer, indent, addindent, newl)


REBINDINGS = [
    ("module ET", lambda m: m.setattr(chronicle, "ET", types.SimpleNamespace(
        tostring=ET.tostring, Element=ET.Element, SubElement=ET.SubElement))),
    ("ET.tostring", lambda m: m.setattr(ET, "tostring", lambda e, encoding: real_tostring(e, encoding=encoding)
                                        .replace(b"needle", b"NEEDLE"))),
    ("ET._escape_cdata", lambda m: m.setattr(ET, "_escape_cdata", lambda t: real_escape(t).replace("needle", "pin"))),
    ("ET.Element", lambda m: m.setattr(ET, "Element", SubElementType)),
    ("minidom.parseString", lambda m: m.setattr(real_minidom, "parseString",
                                                lambda s: real_parse(s.replace(b"needle", b"pin")))),
    ("Text.writexml", lambda m: m.setattr(real_minidom.Text, "writexml", shout_text)),
    ("Document.writexml", lambda m: m.setattr(real_minidom.Document, "writexml", lower_declaration)),
    ("_write_data", lambda m: m.setattr(real_minidom, "_write_data", lambda w, d, *a: w.write(d or ""))),
]


@pytest.mark.parametrize("rebind", [r[1] for r in REBINDINGS], ids=[r[0] for r in REBINDINGS])
def test_rebound_serialisers_take_effect(tmp_path, monkeypatch, rebind):
    tree = make(("r", {"k": "a&\"b"}, None, None, [("c", {}, "needle & thread", "tail", []),
                                                  ("d", {}, "x\ty", None, [])]))
    with monkeypatch.context() as m:
        rebind(m)
        expected = chronicle.minidom.parseString(
            chronicle.ET.tostring(tree, encoding="utf-8")).toprettyxml(indent="  ")
        with ParseCalls() as calls:
            files, error = outcome(tmp_path, small_campaign(), tree)
    assert error is None and calls.count == 2
    assert files["ResultsDetails.xml"] == expected.encode("utf-8")
    # and the native writer is back once the names are bound as before
    with ParseCalls() as calls:
        files, error = outcome(tmp_path / "after", small_campaign(), tree)
    assert calls.count == 0 and files["ResultsDetails.xml"] == reference(tree).encode("utf-8")


# -- real report trees ------------------------------------------------------------------------

WORD = st.text(alphabet=AWKWARD + "ab \x1b\x00\ud800", max_size=8)
VALUE = st.one_of(WORD, st.integers(), st.none(), st.booleans(), st.floats(allow_nan=False))
EXTRA = st.dictionaries(WORD, st.recursive(VALUE, lambda v: st.lists(v, max_size=2) | st.dictionaries(WORD, v, max_size=2),
                                           max_leaves=4), max_size=3)
SECTION = st.recursive(
    st.fixed_dictionaries({"type": st.sampled_from(["CommonSetup", "CommonCleanup", "Testcase", "Step", "LoadProcessor"]),
                           "id": WORD, "name": WORD, "description": st.one_of(st.none(), WORD), "extra": EXTRA,
                           "result": st.sampled_from([None, Passed, Failed, Skipped, Errored]), "children": st.just([])}),
    lambda kids: st.fixed_dictionaries({"type": st.sampled_from(["Testcase", "Step", "CommonSetup"]), "id": WORD,
                                        "name": WORD, "description": st.none(), "extra": EXTRA,
                                        "result": st.none(), "children": st.lists(kids, max_size=3)}),
    max_leaves=10,
)
JOB = st.fixed_dictionaries({
    "id": WORD, "extra": st.fixed_dictionaries({}, optional={"image": WORD, "testbed": VALUE, "release": WORD}),
    "host": st.one_of(st.none(), WORD), "archivefile": st.one_of(st.none(), WORD), "details": st.lists(WORD, max_size=2),
    "tasks": st.lists(st.fixed_dictionaries({"id": WORD, "description": st.one_of(st.none(), WORD),
                                             "parameters": EXTRA, "sections": st.lists(SECTION, max_size=3)}),
                      max_size=3),
})


def build_job(shape):
    c = Campaign(id=shape["id"], seq_num=0)
    c.start()
    c.update({k: v for k, v in (("host", shape["host"]), ("archivefile", shape["archivefile"])) if v is not None})
    c.update({"details": list(shape["details"]), **shape["extra"]})
    seq = 0

    def add(parent, s):
        nonlocal seq
        seq += 1
        node = parent.add_section(id=s["id"], seq_num=seq, type=s["type"])
        node.start()
        node.update({"name": s["name"], "extra": dict(s["extra"]),
                     **({} if s["description"] is None else {"description": s["description"]})})
        for kid in s["children"]:
            add(node, kid)
        node.stop(**({} if s["result"] is None else {"result": s["result"]}))

    for i, ts in enumerate(shape["tasks"]):
        t = c.add_task(id=ts["id"], seq_num=i)
        t.start(testscript="/srv/" + ts["id"] + ".py", parameters=ts["parameters"],
                **({} if ts["description"] is None else {"description": ts["description"]}))
        for s in ts["sections"]:
            add(t, s)
        t.stop()
    c.stop(num_tasks=len(shape["tasks"]))
    return c


@pytest.mark.long
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(shape=JOB)
def test_report_trees_give_the_same_files_as_the_generic_route(tmp_path_factory, monkeypatch, shape):
    c = build_job(shape)
    tmp = tmp_path_factory.mktemp("job")
    with ParseCalls() as calls:
        fast = outcome(tmp / "fast", c)
    # the builder keeps every value XML-safe, so the native writer answers for all of it
    assert fast[1] is None and calls.count == 0
    assert fast == generic_outcome(monkeypatch, tmp / "generic", c)


def test_the_same_on_a_fresh_interpreter(tmp_path):
    # Import and first use in a process of its own: the writer's import-time
    # probe must find the running minidom's escaping.
    code = textwrap.dedent(
        """
        import sys, types
        import xml.dom.minidom as minidom
        import kivra.reporter.chronicle as chronicle
        from kivra.reporter.campaign import Campaign
        from kivra.results import Passed
        c = Campaign(id="job &<>\\"'", seq_num=0)
        c.start()
        c.update({"image": "i\\r\\n\\t\\u00e9", "details": ["d\\r\\n\\"x\\""]})
        for i in range(3):
            t = c.add_task(id=f"t{i}", seq_num=i)
            t.start(testscript=f"/srv/t{i}.py", description="a \\"b\\"\\r\\nc")
            s = t.add_section(id="tc", seq_num=1, type="Testcase")
            s.start()
            s.update({"name": "n\\t", "extra": {"k\\"": ["v\\r", {"w": 1}]}})
            s.stop(result=Passed)
            t.stop()
        c.stop(num_tasks=3)
        chronicle.Chronicle(sys.argv[1] + "/fast", c).generate_xml(None, None)
        chronicle.minidom = types.SimpleNamespace(parseString=minidom.parseString)
        chronicle.Chronicle(sys.argv[1] + "/generic", c).generate_xml(None, None)
        """
    )
    for sub in ("fast", "generic"):
        (tmp_path / sub).mkdir()
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-2000:]
    for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
        assert (tmp_path / "fast" / name).read_bytes() == (tmp_path / "generic" / name).read_bytes()
    assert "\u00e9".encode() in (tmp_path / "fast" / "ResultsSummary.xml").read_bytes()


# -- the builder's renderers --------------------------------------------------------------------


def test_builder_follows_a_replaced_field_list(monkeypatch):
    from kivra.dossil.campaign import Campaign as Record
    from kivra.dossil.records import Step
    from kivra.dossil.testscript import TestScript

    def step_children():
        d = Dossil()
        d.campaign = Record()
        script = TestScript(None, None)
        d.campaign.jobexecution.add_testscript(script, "t")
        step = script.add_testcase(tcid="c").add_testsection(sectionid="s").add_teststep(id="i", name="n")
        step.description, step.index = "d", 3
        return [e.tag for e in d.generate_dom().find(".//step")]

    assert step_children()[:3] == ["description", "index", "xref"]
    monkeypatch.setattr(Step, "_FIELDS", ("index", "description"))
    assert step_children() == ["index", "description"]
    monkeypatch.setattr(Step, "_ATTRS", ("name",))
    assert step_children() == ["index", "description"]


def test_builder_renders_one_python_level_per_step():
    from kivra.dossil.campaign import Campaign as Record
    from kivra.dossil.testscript import TestScript

    d = Dossil()
    d.campaign = Record()
    script = TestScript(None, None)
    d.campaign.jobexecution.add_testscript(script, "t")
    node = script.add_testcase(tcid="c").add_testsection(sectionid="s")
    depth = sys.getrecursionlimit() - 100
    for i in range(depth):
        node = node.add_teststep(id=i, name="n")
    dom = d.generate_dom()
    assert sum(1 for e in dom.iter("step")) == depth


def plain_details(campaign):
    """The details layout by a plain walk over _ATTRS and _FIELDS: the oracle
    for the builder's per-class renderers."""
    from kivra.dossil import dom, records

    def value(element, v):
        if isinstance(v, dict):
            for key, item in v.items():
                value(ET.SubElement(element, "entry", key=records.text(key)), item)
        elif isinstance(v, (list, tuple)):
            for item in v:
                value(ET.SubElement(element, "item"), item)
        elif v is not None:
            element.text = records.text(v)

    def record(parent, r, tag):
        element = ET.SubElement(parent, tag)
        for name in r._ATTRS:
            if getattr(r, name) is not None:
                element.set(name, getattr(r, name))
        for name in r._FIELDS:
            v = getattr(r, name)
            if v is None:
                continue
            if type(v) is str:
                ET.SubElement(element, name).text = v
            elif type(v) is list:
                for child in v:
                    record(element, child, child._TAG)
            elif type(v) is dict:
                value(ET.SubElement(element, name), v)
            elif type(v) is records.Summary:
                dom.summary(element, v)
            elif type(v) is records.RunInfo:
                sub = ET.SubElement(element, "runinfo")
                for diag in v.diags:
                    ET.SubElement(sub, "diag").text = diag
                if v.args:
                    value(ET.SubElement(sub, "args"), v.args)
            elif type(v) is records.Vesk:
                if v.isset:
                    sub = ET.SubElement(element, "vesk")
                    if v.dnsname is not None:
                        ET.SubElement(sub, "dnsname").text = v.dnsname
                    for key in ("attributes", "post"):
                        if getattr(v, key) is not None:
                            value(ET.SubElement(sub, key), getattr(v, key))
            elif type(v) is records.Hosts:
                sub = ET.SubElement(element, name)
                for host in v.hosts:
                    ET.SubElement(sub, "host").text = host
            elif isinstance(v, records._Record):
                record(element, v, name)
            else:
                ET.SubElement(element, name).text = records.text(v)

    root = ET.Element("ResultsDetails")
    record(root, campaign, "campaign")
    return root


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(shape=JOB)
def test_builder_renders_what_a_plain_walk_renders(shape):
    ch = Chronicle("unused", build_job(shape))
    ch.dossil.campaign = chronicle.Campaign()
    ch._handle_campaign(ch.dossil.campaign, ch._campaign)
    ch.dossil.campaign.initinfo.params.cli = 5  # a value made text on assignment
    assert ET.tostring(ch.dossil.generate_dom()) == ET.tostring(plain_details(ch.dossil.campaign))


def test_native_writer_keeps_no_references(tmp_path):
    tag, key, value, text = "".join(["ta", "g"]), "".join(["k", "ey"]), "v" * 3, "t" * 3
    tree = ET.Element(tag, {key: value})
    for _ in range(50):
        ET.SubElement(tree, tag, {key: value}).text = text
    c = small_campaign()
    counts = [sys.getrefcount(o) for o in (tag, key, value, text, tree)]
    for _ in range(20):
        with ParseCalls() as calls:
            outcome(tmp_path, c, tree)
        assert calls.count == 0
    assert [sys.getrefcount(o) for o in (tag, key, value, text, tree)] == counts

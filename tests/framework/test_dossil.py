"""The legacy report builder, as far as the chronicle module relies on it:
values kept as XML-safe text, the details document and the summary helpers."""

import datetime
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

from kivra.dossil.campaign import Campaign
from kivra.dossil.records import text
from kivra.dossil.testscript import TestScript as ScriptRecord
from kivra.dossil.toplevel.dossil_top import Dossil
from kivra.results import ResultCounter


class StrSub(str):
    pass


class Weird:
    def __str__(self):
        return StrSub("w\x01")


@pytest.mark.parametrize(
    "value, expected",
    [
        ("plain", "plain"),
        (5, "5"),
        (1.5, "1.5"),
        (True, "True"),
        (b"\x01", "b'\\x01'"),
        ("\x00\x08\x0b\x0c\x0e\x1b\x1f", "\\x00\\x08\\x0b\\x0c\\x0e\\x1b\\x1f"),
        ("\t\n\r", "\t\n\r"),
        ("\ufffe\uffff", "\\xfffe\\xffff"),
        ("a\ud800b\udfff", "a\\ud800b\\udfff"),
        ("\U0001f600\u00e9", "\U0001f600\u00e9"),
        (StrSub("s\x02"), "s\\x02"),
        (Weird(), "w\\x01"),
    ],
)
def test_text(value, expected):
    out = text(value)
    assert type(out) is str and out == expected


def test_assigned_values_are_kept_as_text_and_times_as_they_are():
    c = Campaign()
    start = datetime.datetime(2026, 1, 1, 10, 0, 0, 900000)
    c.starttime = start
    c.runtime = datetime.timedelta(seconds=1)
    c.archivefile = 42
    c.initinfo.name = 7
    c.initinfo.image = "i\x1b"
    c.initinfo.testbed = None
    assert c.starttime is start and c.runtime == datetime.timedelta(seconds=1)
    assert (c.archivefile, c.initinfo.name, c.initinfo.image, c.initinfo.testbed) == ("42", "7", "i\\x1b", None)
    c.initinfo.hosts.append(3)
    assert list(c.initinfo.hosts) == ["3"] and len(c.initinfo.hosts) == 1


def test_records_are_slotted():
    script = ScriptRecord(None, None)
    step = script.add_testcase(tcid="t", logfilepath="").add_testsection(sectionid="s").add_teststep(id="a", name="b")
    for record in (Campaign(), script, step, step.xref, step.logfile):
        assert not hasattr(record, "__dict__")


def test_summary_update_from_a_result_counter():
    counter = ResultCounter()
    counter["passed"] += 3
    counter["failed"] += 1
    c = Campaign()
    c.summary.update(counter)
    counts = c.summary.counts
    assert (counts["passed"], counts["failed"], counts["skipped"]) == ("3", "1", "0")
    assert counts["total"] == str(counter.total) == "4"
    assert counts["success_rate"] == str(counter.success_rate)


def test_summary_update_from_a_mapping_and_none():
    c = Campaign()
    c.summary.update(None)
    assert c.summary.counts == {}
    c.summary.update({"passed": 2, "odd\x01": 1})
    assert c.summary.counts["passed"] == "2" and c.summary.counts["odd\\x01"] == "1"


def test_summary_helpers():
    c = Campaign()
    c.starttime = datetime.datetime(2026, 1, 1, 10, 0, 0)
    c.initinfo.testbed = 9
    c.initinfo.hosts.append("h1")
    c.initinfo.hosts.append("h\x012")
    c.summary.update({"passed": 1})
    root = ET.Element("jobSummary")
    c.summary.generate_resultsonly_dom(root)
    c.generate_simple_elt_dom(root, "starttime")
    c.generate_simple_elt_dom(root, "stoptime")
    c.initinfo.generate_simple_elt_dom(root, "testbed")
    c.initinfo.hosts.generate_dom(root)
    assert [e.tag for e in root] == ["summary", "starttime", "stoptime", "testbed", "host", "host"]
    assert [(e.get("name"), e.text) for e in root.find("summary")][0] == ("passed", "1")
    assert root.findtext("starttime") == "2026-01-01 10:00:00"
    assert root.find("stoptime").text is None
    assert root.findtext("testbed") == "9"
    assert [h.text for h in root.findall("host")] == ["h1", "h\\x012"]


def test_empty_builder_gives_an_empty_details_document():
    root = Dossil().generate_dom()
    assert root.tag == "ResultsDetails" and len(root) == 0


def filled():
    d = Dossil()
    c = d.campaign = Campaign()
    c.starttime = datetime.datetime(2026, 1, 1)
    c.initinfo.jobid = 1
    c.runinfo.set_args(diag="d\x00")
    c.vesk.set_args(dnsname=5, attributes=["a", {"b": b"\x02"}], post={"cmd": 3})
    script = ScriptRecord("/logs/t.log", None)
    c.jobexecution.add_testscript(script, 10)
    cs = script.add_testsection(sectionid="commonSetup")
    sub = cs.add_commonsubsection(name=11)
    sub.id.attrs["name"] = 12
    sub.add_teststep(id=13, name="\ud800").extra.update({"k": ("x", None, 1.0)})
    tc = script.add_testcase(tcid=14, logfilepath=None)
    tc.initinfo.id.attrs[15] = "\x1b"
    tc.logfile.attrs["begin"] = 16
    step = tc.add_testsection(sectionid=17).add_teststep(id="s", name="n")
    step.index = 18
    step.continue_ = False
    step.extra.update({"\x01": {"nested": ["\x02"]}})
    return d


def test_details_document_is_well_formed_whatever_the_values():
    dom = filled().generate_dom()
    rough = ET.tostring(dom, encoding="utf-8")
    xml.dom.minidom.parseString(rough)  # strict: raises on any character XML forbids
    root = ET.fromstring(rough)
    camp = root.find("campaign")
    assert camp.findtext("initinfo/jobid") == "1"
    assert camp.findtext("runinfo/diag") == "d\\x00"
    assert camp.findtext("vesk/dnsname") == "5"
    assert [e.tag for e in camp.find("vesk/attributes")] == ["item", "item"]
    assert camp.find("vesk/attributes/item/entry").text == "b'\\x02'"
    script = camp.find("jobexecution/testscript")
    assert script.get("id") == "10"
    assert script.findtext("initinfo/logfile/filepath") == "/logs/t.log"
    sub = script.find("commonsection/subsection")
    assert sub.get("name") == "11" and sub.find("id/attrs/entry").text == "12"
    step0 = sub.find("step")
    assert step0.get("name") == "\\ud800"
    assert [i.text for i in step0.find("extra/entry")] == ["x", None, "1.0"]
    tc = script.find("testcase")
    assert tc.get("tcid") == "14" and tc.get("logfilepath") is None
    assert tc.find("initinfo/id/attrs/entry").attrib == {"key": "15"}
    assert tc.findtext("initinfo/id/attrs/entry") == "\\x1b"
    assert tc.find("testsection").get("sectionid") == "17"
    step = tc.find("testsection/step")
    assert (step.findtext("index"), step.findtext("continue_")) == ("18", "False")
    nested = step.find("extra/entry")
    assert nested.get("key") == "\\x01"
    assert nested.find("entry").get("key") == "nested" and nested.findtext("entry/item") == "\\x02"


def test_deep_steps_in_the_builder_end_in_recursion_error():
    d = Dossil()
    d.campaign = Campaign()
    script = ScriptRecord(None, None)
    d.campaign.jobexecution.add_testscript(script, "t")
    node = script.add_testcase(tcid="t").add_testsection(sectionid="s")
    for i in range(20000):
        node = node.add_teststep(id=i, name=i)
    with pytest.raises(RecursionError):
        d.generate_dom()


def test_the_builder_modules_import_each_other_in_one_direction():
    # A circle of imports works only by the order modules happen to load in.
    import ast
    import pathlib

    import kivra.dossil

    root = pathlib.Path(kivra.dossil.__file__).parent
    graph = {}
    for path in root.rglob("*.py"):
        name = ".".join(("kivra.dossil",) + path.relative_to(root).with_suffix("").parts).removesuffix(".__init__")
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        deps = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    base = ".".join(package.split(".")[:len(package.split(".")) - node.level + 1] + ([base] if base else []))
                deps.add(base)
                deps.update(f"{base}.{a.name}" for a in node.names)
            elif isinstance(node, ast.Import):
                deps.update(a.name for a in node.names)
        graph[name] = deps
    graph = {m: {d for d in deps if d in graph and d != m} for m, deps in graph.items()}
    done, path = set(), []

    def visit(m):
        assert m not in path, "import circle: " + " -> ".join(path[path.index(m):] + [m])
        if m in done:
            return
        path.append(m)
        for d in sorted(graph[m]):
            visit(d)
        path.pop()
        done.add(m)

    for m in sorted(graph):
        visit(m)
    assert "kivra.dossil.records" in graph

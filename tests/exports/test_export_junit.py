"""JUnit XML export: schema validity, counts against the document, result
mapping, the step summary and its cap, escaping of what XML cannot hold."""

import os
import xml.etree.ElementTree as ET

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kivra.reporter import export

xmlschema = pytest.importorskip("xmlschema", reason="xmlschema is a test dependency (Makefile DEPS)")

HERE = os.path.dirname(os.path.abspath(__file__))

from generated import generated_document


@pytest.fixture(scope="module")
def schemas():
    return [xmlschema.XMLSchema(os.path.join(HERE, "..", "support", "schemas", name))
            for name in ("junit-strict.xsd", "junit-ci.xsd")]


def task_counts(task):
    """What the task's own counters say, as JUnit counts."""
    s = task.get("summary", {})
    return {"tests": s.get("total", 0), "failures": s.get("failed", 0),
            "errors": s.get("errored", 0) + s.get("aborted", 0) + s.get("blocked", 0),
            "skipped": s.get("skipped", 0)}


def file_counts(suite):
    return {k: int(suite.get(k)) for k in ("tests", "failures", "errors", "skipped")}


@pytest.mark.parametrize("seed", range(60))
def test_generated_jobs_are_valid_and_keep_the_counts(seed, tmp_path, schemas):
    doc = generated_document(seed, tmp_path)
    data = export.to_junit(doc)
    for schema in schemas:
        schema.validate(data.decode("utf-8"))
    root = ET.fromstring(data)
    tasks = [t for t in doc["report"]["tasks"] if t["type"] != "Plugin"]
    suites = root.findall("testsuite")
    assert len(suites) == len(tasks)
    for n, (task, suite) in enumerate(zip(tasks, suites)):
        assert suite.get("id") == str(n)
        assert file_counts(suite) == task_counts(task)
        cases = suite.findall("testcase")
        assert len(cases) == int(suite.get("tests"))
        assert len(suite.findall("testcase/failure")) == int(suite.get("failures"))
        assert len(suite.findall("testcase/error")) == int(suite.get("errors"))
        assert len(suite.findall("testcase/skipped")) == int(suite.get("skipped"))
        for case in cases:
            assert len(case) <= 1


def section(name, result=None, reason=None, runtime=0.25, **more):
    node = {"type": more.pop("type", "Testcase"), "id": name, "name": name, "runtime": runtime}
    if result is not None:
        node["result"] = {"value": result, **({"reason": reason} if reason else {})}
    node.update(more)
    return node


def document(*sections, **report):
    task = {"type": "Task", "id": "script", "name": "script", "starttime": "2026-03-01 10:00:00.250000",
            "runtime": 12.5, "summary": {}, "sections": list(sections)}
    base = {"id": "job-1", "name": "job-1", "starttime": "2026-03-01 10:00:00.000000", "host": "lab-host",
            "tasks": [task]}
    base.update(report)
    return {"version": "3.4", "report": base}


def only_suite(doc):
    return ET.fromstring(export.to_junit(doc)).find("testsuite")


@pytest.mark.parametrize("result,tag,attrs", [
    ("passed", None, None),
    ("passx", None, None),
    ("failed", "failure", {"type": "failed", "message": "expected 3"}),
    ("errored", "error", {"type": "errored", "message": "expected 3"}),
    ("aborted", "error", {"type": "aborted", "message": "expected 3"}),
    ("blocked", "error", {"type": "blocked", "message": "expected 3"}),
    ("skipped", "skipped", {"message": "expected 3"}),
])
def test_result_becomes_at_most_one_child(result, tag, attrs, schemas):
    doc = document(section("tc", result, reason="expected 3", logs={"file": "s.log", "begin": 10, "size": 5}))
    suite = only_suite(doc)
    case = suite.find("testcase")
    assert (case.get("classname"), case.get("name"), case.get("time")) == ("script", "tc", "0.250")
    assert [c.tag for c in case] == ([tag] if tag else [])
    if tag:
        assert case[0].attrib == attrs
    if tag in ("failure", "error"):
        assert "s.log bytes 10-15" in case[0].text
    for schema in schemas:
        schema.validate(export.to_junit(doc).decode())


def test_suite_attributes_and_properties():
    doc = document(section("a", "passed"), section("b", "failed"), host="runner-9", submitter="ci",
                   extra={"release": 4.2, "testbed": "lab-7"})
    suite = only_suite(doc)
    assert suite.attrib == {"name": "script", "package": "job-1", "id": "0", "hostname": "runner-9",
                            "timestamp": "2026-03-01T10:00:00", "tests": "2", "failures": "1", "errors": "0",
                            "skipped": "0", "time": "12.500"}
    props = {p.get("name"): p.get("value") for p in suite.iter("property")}
    assert props == {"job_id": "job-1", "release": "4.2", "testbed": "lab-7", "host": "runner-9",
                     "submitter": "ci"}


@pytest.mark.parametrize("task_start,job_start,expected", [
    ("2026-03-01 10:00:00.250000", None, "2026-03-01T10:00:00"),
    (None, "2025-12-31 23:59:59.999999", "2025-12-31T23:59:59"),
    ("2026-02-30 10:00:00", "2026-03-01 09:00:00", "2026-03-01T09:00:00"),  # no such day
    ("yesterday", 17, "1970-01-01T00:00:00"),
])
def test_timestamp_is_a_real_date_time_without_zone(task_start, job_start, expected):
    doc = document(section("a", "passed"), starttime=job_start)
    doc["report"]["tasks"][0]["starttime"] = task_start
    assert only_suite(doc).get("timestamp") == expected


def test_uncounted_children_are_listed_not_tested():
    doc = document(section("kept", "passed"), section("dropped", "failed", ignore=True),
                   section("plug", "failed", type="Plugin"), section("open"))
    suite = only_suite(doc)
    assert [c.get("name") for c in suite.iter("testcase")] == ["kept"]
    assert suite.get("tests") == "1" and suite.get("failures") == "0"
    out = suite.find("system-out").text
    assert "dropped: failed 0.250 s (not counted)" in out
    assert "plug: failed 0.250 s (plugin)" in out
    assert "open: no result 0.250 s (not counted)" in out


def test_steps_are_summarised_in_system_out_and_problems_in_system_err():
    step = section("step_1", "failed", reason="link down", type="Step", runtime=1.5,
                   logs={"file": "s.log", "begin": 100, "size": 20})
    inner = section("sub", "passed", type="Step", logs={"file": "s.log", "begin": 120, "size": -1})
    step["sections"] = [inner]
    doc = document(section("tc", "failed", sections=[step]))
    suite = only_suite(doc)
    assert suite.find("system-out").text.splitlines() == [
        "tc: failed 0.250 s",
        "  step_1: failed 1.500 s, log s.log bytes 100-120, reason: link down",
        "    sub: passed 0.250 s, log s.log from byte 120 (size unknown)",
    ]
    assert suite.find("system-err").text == "step_1: failed 1.500 s, log s.log bytes 100-120, reason: link down"


def test_system_out_is_capped_with_head_tail_and_what_was_cut():
    # Markup characters count as the entities the file holds.
    steps = [section("step_%05d_%s" % (i, "<&>" * 14), "passed", type="Step") for i in range(4000)]
    doc = document(section("tc", "passed", sections=steps))
    raw = export.to_junit(doc)
    written = raw[raw.index(b"<system-out>") + 12:raw.index(b"</system-out>")]
    assert len(written) <= export.SYSTEM_OUT_CAP
    text = ET.fromstring(raw).find("testsuite/system-out").text
    lines = text.splitlines()
    marker = [line for line in lines if line.startswith("[... ")]
    assert len(marker) == 1
    cut = int(marker[0].split()[1])
    head = lines[:lines.index(marker[0])]
    tail = lines[lines.index(marker[0]) + 1:]
    assert head[0] == "tc: passed 0.250 s" and head[1].startswith("  step_00000_")
    assert tail[-1].startswith("  step_03999_")
    assert len(head) + cut + len(tail) == 4001
    assert len(head) > 100 and len(tail) > 100


@pytest.mark.parametrize("raw,shown", [
    ("plain", "plain"),
    ("nul\x00bell\x07bs\x08", "nul\\x00bell\\x07bs\\x08"),
    ("colour \x1b[31mred", "colour \\x1b[31mred"),
    ("vt\x0bff\x0cso\x0eus\x1f", "vt\\x0bff\\x0cso\\x0eus\\x1f"),
    ("tab\tlf\ncr\r", "tab\tlf\ncr\r"),
    ("lone \ud800 and \udfff", "lone \\ud800 and \\udfff"),
    ("non-chars \ufffe\uffff", "non-chars \\xfffe\\xffff"),
    ("markup <a href=\"x\">&amp;</a> 'q'", "markup <a href=\"x\">&amp;</a> 'q'"),
    ("wide \u4e2d\U0001f600", "wide \u4e2d\U0001f600"),
])
def test_text_xml_cannot_hold_is_escaped_never_dropped(raw, shown, schemas):
    doc = document(section(raw or "x", "failed", reason=raw))
    data = export.to_junit(doc)
    for schema in schemas:
        schema.validate(data.decode("utf-8"))
    case = ET.fromstring(data).find("testsuite/testcase")
    assert case.get("name") == shown
    assert case.find("failure").get("message") == shown


@pytest.mark.parametrize("text", ["", "a\x00b", "\x1b[0m", "\ud83d", "x\ufffey", "\x0b\x0c\x0e\x1f", "é\U0001f600"])
def test_escape_agrees_with_the_legacy_report(text):
    chronicle = pytest.importorskip("kivra.reporter.chronicle")
    assert export.escape_text(text) == chronicle.escape(text)


@given(st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x10FFFF)))
@settings(max_examples=300, deadline=None)
def test_escape_agrees_with_the_legacy_report_on_any_text(text):
    chronicle = pytest.importorskip("kivra.reporter.chronicle")
    assert export.escape_text(text) == chronicle.escape(text)


@pytest.mark.parametrize("bad", [[], "text", {}, {"version": "3.4"}, {"report": ["x"]}])
def test_not_a_results_document(bad):
    with pytest.raises(export.DocumentError):
        export.to_junit(bad)


def test_odd_values_inside_a_document_are_shown_not_raised(schemas):
    huge = 10 ** 5000  # past the interpreter's digit limit for str()
    doc = document(section("", "failed", runtime=float("nan")), section(None, "failed", runtime=-3),
                   section("  ", "FAILED", runtime="soon", logs={"file": "f", "begin": huge, "size": huge},
                           data_hash=huge), 7, None)
    doc["report"]["tasks"] += ["not a task", {"type": "Task", "sections": "nope"}]
    doc["report"]["host"] = ""
    data = export.to_junit(doc)
    for schema in schemas:
        schema.validate(data.decode())
    suites = ET.fromstring(data).findall("testsuite")
    assert [s.get("tests") for s in suites] == ["3", "0"]
    assert {c.get("time") for c in suites[0].iter("testcase")} == {"0.000"}
    assert suites[0].get("hostname") == "localhost"
    assert suites[1].get("name") == "task1"


def test_a_mapping_that_holds_itself_is_read_once():
    loop = section("loop", "passed", type="Step")
    loop["sections"] = [loop, loop]
    doc = document(section("tc", "passed", sections=[loop]))
    assert only_suite(doc).find("system-out").text.splitlines() == ["tc: passed 0.250 s", "  loop: passed 0.250 s"]
    assert export.to_html(doc).count(b'"loop"') == 1


def test_deep_nesting_is_no_recursion_error():
    node = section("leaf", "passed", type="Step")
    for i in range(5000):
        node = section("s%d" % i, "passed", type="Step", sections=[node])
    doc = document(section("tc", "passed", sections=[node]))
    text = only_suite(doc).find("system-out").text
    assert "[... " in text and text.splitlines()[-1].strip().startswith("leaf:")

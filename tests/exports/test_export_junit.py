"""JUnit XML export: schema validity, counts against the document, result
mapping, the step summary and its cap, escaping of what XML cannot hold."""

import importlib
import io
import json
import os
import xml.etree.ElementTree as ET

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kivra.reporter import export

xmlschema = pytest.importorskip("xmlschema", reason="xmlschema is a test dependency (Makefile DEPS)")

HERE = os.path.dirname(os.path.abspath(__file__))

import published_schemas
from generated import generated_document
from small_documents import FAILING, document, retried, section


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


# -- merged testcases: attempts, flaky and rerun elements ---------------------

def junit_of(doc, reruns):
    out = io.BytesIO()
    export.write_junit(export.opener_of(doc), out, reruns=reruns)
    return out.getvalue()


@pytest.fixture(scope="module")
def junit_10(tmp_path_factory):
    """The published "junit-10" schema, with the rerun and flaky elements."""
    return xmlschema.XMLSchema(published_schemas.fetch(published_schemas.JUNIT_10, tmp_path_factory.mktemp("xsd")))


@pytest.mark.parametrize("results,plain,with_reruns", [
    (("failed", "passed"), [], ["flakyFailure"]),
    (("errored", "aborted", "passx"), [], ["flakyError", "flakyError"]),
    (("failed", "blocked", "passed"), [], ["flakyFailure", "flakyError"]),
    (("failed", "failed"), ["failure"], ["failure", "rerunFailure"]),
    (("errored", "failed", "failed"), ["failure"], ["failure", "rerunError", "rerunFailure"]),
    (("failed", "aborted"), ["error"], ["error", "rerunFailure"]),
    (("passed", "failed"), ["failure"], ["failure"]),
    (("failed", "skipped"), ["skipped"], ["skipped"]),
    (("skipped", "passed"), [], []),
], ids=lambda v: "-".join(v) if isinstance(v, tuple) else None)
def test_the_last_attempt_is_the_testcase_and_earlier_failures_are_reruns(results, plain, with_reruns):
    doc = document(retried("tc", *results))
    for reruns, tags in ((False, plain), (True, with_reruns)):
        suite = ET.fromstring(junit_of(doc, reruns)).find("testsuite")
        case = suite.find("testcase")
        assert [c.tag for c in case] == tags
        assert case.get("time") == "1.500"
        last = results[-1]
        assert file_counts(suite) == {"tests": 1, "failures": int(last == "failed"),
                                      "errors": int(last in FAILING[1:]), "skipped": int(last == "skipped")}
    # Each rerun element is the attempt of its own number, in start order.
    earlier = [(i, r) for i, r in enumerate(results[:-1]) if r in FAILING and results[-1] not in ("skipped",)]
    reruns = [c for c in case if c.tag.startswith(("flaky", "rerun"))]
    assert len(reruns) == len(earlier)
    for element, (i, result) in zip(reruns, earlier):
        assert element.attrib == {"type": result, "message": "why %d" % i}
        assert element.tag.endswith("Failure" if result == "failed" else "Error")
        out = element.find("system-out").text
        assert out.startswith("attempt %d of %d: %s 1.500 s, shard shard-%d, start 2026-03-01 10:0%d:00" % (
            i + 1, len(results), result, i, i))


def test_earlier_attempts_are_told_in_the_suite_and_the_failure():
    doc = document(retried("flaky", "failed", "passed"), retried("stubborn", "errored", "failed"),
                   retried("once", "passed"), section("plain", "failed", reason="no link"))
    suite = ET.fromstring(junit_of(doc, False)).find("testsuite")
    assert suite.find("system-out").text.splitlines() == [
        "Test cases run more than once (the last attempt counts):",
        "flaky: passed after 2 attempts, flaky",
        "  attempt 1 of 2: failed 1.500 s, shard shard-0, start 2026-03-01 10:00:00.000000, reason: why 0",
        "stubborn: failed after 2 attempts",
        "  attempt 1 of 2: errored 1.500 s, shard shard-0, start 2026-03-01 10:00:00.000000, reason: why 0",
    ]
    failures = {c.get("name"): c.find("failure").text for c in suite.iter("testcase") if c.find("failure") is not None}
    assert failures["stubborn"].splitlines() == [
        "why 1", "", "Earlier attempts:",
        "attempt 1 of 2: errored 1.500 s, shard shard-0, start 2026-03-01 10:00:00.000000, reason: why 0"]
    assert failures["plain"] == "no link"
    # With the rerun elements the failure's text is the last attempt's alone.
    rerun = ET.fromstring(junit_of(doc, True)).find("testsuite/testcase[@name='stubborn']/failure")
    assert rerun.text == "why 1"


@pytest.mark.parametrize("attempt,shown", [
    ({"shard": None, "start": 17, "runtime": float("nan"), "result": None, "reason": "\x00<&>\ud800"},
     "no result 0.000 s, shard ?, start 17, reason: \\x00<&>\\ud800"),
    ({"result": "FAILED", "runtime": True, "shard": ""}, "failed, shard ?, start unknown"),
    ("not a mapping", "no result, shard ?, start unknown"),
], ids=["odd", "bool", "text"])
def test_odd_attempts_are_shown_not_raised(attempt, shown, schemas, junit_10):
    node = retried("tc", "failed", "passed", device="r1")
    node["extra"]["attempts"][0] = attempt
    for reruns in (False, True):
        data = junit_of(document(node), reruns)
        junit_10.validate(data.decode())
        if not reruns:
            for schema in schemas:
                schema.validate(data.decode())
    assert ET.fromstring(data).find("testsuite/system-out").text.splitlines()[2] == "  attempt 1 of 2: " + shown


def test_merged_documents_are_valid_in_both_modes(schemas, junit_10):
    doc = document(*(retried("tc%d" % n, *rs) for n, rs in enumerate([
        ("failed", "passed"), ("errored", "failed"), ("failed", "blocked"), ("aborted", "passx"),
        ("failed", "skipped"), ("passed",)])), section("kept", "passed"))
    plain = junit_of(doc, False).decode()
    for schema in schemas + [junit_10]:
        schema.validate(plain)
    junit_10.validate(junit_of(doc, True).decode())
    # Without attempts both modes write the same file.
    doc = document(section("a", "failed"), section("b", "passed"))
    assert junit_of(doc, True) == junit_of(doc, False) == export.to_junit(doc)


@pytest.mark.parametrize("seed", range(0, 60, 6))
def test_generated_jobs_are_valid_under_the_published_schema(seed, tmp_path, junit_10):
    junit_10.validate(export.to_junit(generated_document(seed, tmp_path)).decode("utf-8"))


# -- streaming ----------------------------------------------------------------

def counting_opener(path):
    calls = []

    def opener():
        calls.append(1)
        return export.open_stream(path)
    return opener, calls


@pytest.mark.parametrize("order", ["head", "tail"])
def test_a_file_read_as_a_stream_gives_the_parsed_documents_output(order, tmp_path):
    doc = document(retried("tc", "failed", "passed"), section("b", "errored", reason="x"),
                   host="runner-2", submitter="ci", extra={"release": "4.2"})
    report = doc["report"]
    second = {"type": "Task", "id": "two", "name": "two", "sections": [section("c", "skipped")]}
    report["tasks"] += [{"type": "Plugin", "name": "p"}, second]
    tasks = report.pop("tasks")
    # The suites' shared fields after the tasks: the document is read twice.
    report = {"tasks": tasks, **report} if order == "tail" else {**report, "tasks": tasks}
    doc = {"version": "3.4", "report": report}
    path = tmp_path / "results.json"
    path.write_text(json.dumps(doc))
    opener, calls = counting_opener(str(path))
    for reruns in (False, True):
        calls.clear()
        out = io.BytesIO()
        export.write_junit(opener, out, reruns=reruns)
        assert out.getvalue() == junit_of(json.loads(path.read_text()), reruns)
        assert len(calls) == (2 if order == "tail" else 1)
    suites = ET.fromstring(out.getvalue()).findall("testsuite")
    assert [(s.get("name"), s.get("id"), s.get("hostname")) for s in suites] == [
        ("script", "0", "runner-2"), ("two", "1", "runner-2")]


def test_the_excerpts_cap_holds_for_the_whole_file(tmp_path, monkeypatch):
    # Two tasks, each with one failing testcase of 600 bytes of output: a
    # cap of 1,000 bytes leaves room for the first task's excerpt only.
    junit = importlib.import_module("kivra.reporter.export.junit")
    monkeypatch.setattr(junit, "TOTAL_BYTES", 1000)
    (tmp_path / "s.log").write_bytes(b"x" * 99 + b"\n" + b"y" * 599 + b"\n")
    doc = document(section("a", "failed", logs={"file": "s.log", "begin": 100, "size": 600}))
    doc["report"]["tasks"].append({"type": "Task", "name": "two", "sections": [
        section("b", "failed", logs={"file": "s.log", "begin": 0, "size": 600}),
        section("c", "failed", logs={"file": "gone.log", "begin": 0, "size": 10})]})
    cases = {c.get("name"): c.find("failure").text for c in ET.fromstring(export.to_junit(doc, str(tmp_path))).iter("testcase")}
    assert "y" * 599 in cases["a"]
    assert "reached their cap" in cases["b"] and "x" * 99 not in cases["b"]
    assert "gone.log: not found" in cases["c"]

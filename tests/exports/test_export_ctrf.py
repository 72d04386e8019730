"""CTRF export: validity under the published CTRF schema, counts against the
document, the status mapping, a merged testcase's attempts, times, odd
values, and the streaming writer against the parsed document's output."""

import io
import json

import pytest

from kivra.reporter import export

jsonschema = pytest.importorskip("jsonschema", reason="jsonschema is a build dependency (Makefile BUILD_DEPS)")

import published_schemas
from generated import generated_document
from small_documents import FAILING, document, retried, section


@pytest.fixture(scope="module")
def ctrf_schema(tmp_path_factory):
    path = published_schemas.fetch(published_schemas.CTRF, tmp_path_factory.mktemp("ctrf-schema"))
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    return jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())


def ctrf(doc, schema=None):
    """The parsed CTRF report of ``doc``, its bytes checked as strict UTF-8
    JSON (and against ``schema``)."""
    data = export.to_ctrf(doc)
    report = json.loads(data.decode("utf-8"), parse_constant=pytest.fail)
    if schema is not None:
        schema.validate(report)
    return report


def only_test(doc):
    [test] = ctrf(doc)["results"]["tests"]
    return test


def expected_counts(doc):
    """The CTRF counts the document's own task counters give (one "other"
    test for each section without one of the seven results, one test for
    a task without sections)."""
    want = dict.fromkeys(("tests", "passed", "failed", "skipped", "pending", "other"), 0)
    for task in doc["report"]["tasks"]:
        if not isinstance(task, dict) or task.get("type") == "Plugin":
            continue
        nodes = [s for s in task.get("sections") or [] if isinstance(s, dict)] \
            if isinstance(task.get("sections"), list) else []
        if not nodes:
            value = (task.get("result") or {}).get("value") if isinstance(task.get("result"), dict) else None
            status = export.ctrf.STATUS.get(value.lower() if isinstance(value, str) else "", "other")
            want["tests"] += 1
            want[status] += 1
            continue
        s = task.get("summary", {})
        want["passed"] += s.get("passed", 0) + s.get("passx", 0)
        want["failed"] += s.get("failed", 0) + s.get("errored", 0) + s.get("aborted", 0)
        want["skipped"] += s.get("skipped", 0)
        want["other"] += s.get("blocked", 0)
        want["tests"] += s.get("total", 0)
        open_ = sum(1 for n in nodes if n.get("type") != "Plugin" and n.get("ignore") is not True
                    and export.ctrf.result_name(n) not in export.RESULT_NAMES)
        want["other"] += open_
        want["tests"] += open_
    return want


@pytest.mark.parametrize("seed", range(0, 60, 3))
def test_generated_jobs_are_valid_and_keep_the_counts(seed, tmp_path, ctrf_schema):
    doc = generated_document(seed, tmp_path)
    results = ctrf(doc, ctrf_schema)["results"]
    summary = results["summary"]
    assert {k: summary[k] for k in expected_counts(doc)} == expected_counts(doc)
    assert summary["tests"] == len(results["tests"])
    for status in ("passed", "failed", "skipped", "pending", "other"):
        assert summary[status] == sum(1 for t in results["tests"] if t["status"] == status)
    assert sum(summary["extra"]["results"].values()) == summary["tests"]


@pytest.mark.parametrize("result,status", [
    ("passed", "passed"), ("passx", "passed"), ("failed", "failed"), ("errored", "failed"),
    ("aborted", "failed"), ("blocked", "other"), ("skipped", "skipped"), ("FAILED", "failed"),
    ("weird", "other"), (None, "other"),
])
def test_each_result_has_a_status_and_keeps_its_name(result, status, ctrf_schema):
    doc = document(section("tc", result, reason="why"), section("dropped", "failed", ignore=True),
                   section("plug", "failed", type="Plugin"))
    doc["report"]["tasks"].append({"type": "Plugin", "name": "archiver", "result": {"value": "failed"}})
    report = ctrf(doc, ctrf_schema)
    [test] = report["results"]["tests"]
    assert (test["name"], test["status"], test.get("rawStatus")) == ("tc", status, result and result.lower())
    assert test["message"] == "why" if result else "message" not in test
    counts = report["results"]["summary"]["extra"]["results"]
    assert counts[result.lower() if result in export.RESULT_NAMES or result == "FAILED" else "none"] == 1


def test_a_testcase_becomes_a_test_with_its_own_fields(ctrf_schema):
    node = section("tc", runtime=1.2346, fullid="script.tc",
                   starttime="2026-03-01 10:00:01.500000", stoptime="2026-03-01 10:00:02.734999",
                   logs={"file": "s.log", "begin": 10, "size": 5}, xref={"file": "/jobs/s.py", "line": 52})
    node["result"] = {"value": "errored", "reason": "link down", "data": {"traceback": ["Traceback:\n", "  boom\n"]}}
    test = only_test(document(node))
    assert test == {
        "name": "tc", "status": "failed", "duration": 1235, "start": 1772359201500, "stop": 1772359202734,
        "suite": ["script"], "message": "link down", "trace": "traceback:\nTraceback:\n  boom",
        "rawStatus": "errored", "testId": "script.tc", "filePath": "/jobs/s.py", "line": 52,
        "extra": {"id": "tc", "type": "Testcase", "log": "s.log bytes 10-15"}}


def test_a_task_without_sections_is_one_test_and_the_summary_has_the_jobs_times(ctrf_schema):
    doc = document(section("tc", "passed", starttime="2026-03-01 10:00:05", stoptime="2026-03-01 10:00:06"),
                   stoptime="2026-03-01 11:00:00.000000", health_result={"value": "passed"},
                   extra={"release": "4.2", "testbed": "lab-7"})
    doc["report"]["tasks"].append({"type": "Task", "name": "missing-shard", "testscript": "/jobs/m.py",
                                   "result": {"value": "errored", "reason": "did not report"}})
    results = ctrf(doc, ctrf_schema)["results"]
    lone = results["tests"][1]
    assert (lone["name"], lone["status"], lone["suite"], lone["filePath"]) == (
        "missing-shard", "failed", ["job-1"], "/jobs/m.py")
    summary = results["summary"]
    assert (summary["start"], summary["stop"], summary["duration"], summary["suites"]) == (
        1772359200000, 1772362800000, 3600000, 2)
    assert results["environment"] == {"reportName": "job-1", "appVersion": "4.2", "testEnvironment": "lab-7",
                                      "healthy": True, "extra": {"id": "job-1", "host": "lab-host"}}
    # Without the job's own times, the tests' span.
    del doc["report"]["starttime"], doc["report"]["stoptime"]
    summary = ctrf(doc, ctrf_schema)["results"]["summary"]
    assert (summary["start"], summary["stop"]) == (1772359205000, 1772359206000)


@pytest.mark.parametrize("text,ms", [
    ("2026-03-01 10:00:00.250000", 1772359200250),
    ("2026-03-01T10:00:00", 1772359200000),
    ("1969-12-31 23:59:59.999", -1),
    ("2026-02-30 10:00:00", None),
    ("yesterday", None),
    (17, None),
])
def test_wall_clock_times_are_read_as_utc_milliseconds(text, ms):
    assert export.ctrf.epoch_ms(text) == ms


@pytest.mark.parametrize("results,flaky", [
    (("failed", "passed"), True),
    (("errored", "blocked", "passx"), True),
    (("failed", "failed"), False),
    (("passed", "aborted"), False),
    (("skipped", "passed"), False),
], ids=lambda v: "-".join(v) if isinstance(v, tuple) else None)
def test_a_merged_testcase_has_its_retries_and_flaky_mark(results, flaky, ctrf_schema):
    doc = document(retried("tc", *results), section("once", "passed", extra={"attempts": [{"result": "passed"}]}))
    report = ctrf(doc, ctrf_schema)["results"]
    test, once = report["tests"]
    assert test["retries"] == len(results) - 1 and test["flaky"] is flaky
    assert test["extra"]["shard"] == "shard-%d" % (len(results) - 1)
    assert test["retryAttempts"] == [
        {"attempt": i + 1, "status": export.ctrf.STATUS[r], "duration": 1500,
         **({"message": "why %d" % i} if r in FAILING else {}),
         "start": 1772359200000 + i * 60000, "stop": 1772359201500 + i * 60000,
         "extra": {"shard": "shard-%d" % i, "result": r}} for i, r in enumerate(results[:-1])]
    assert not {"retries", "retryAttempts", "flaky"} & set(once)
    summary = report["summary"]
    assert (summary["flaky"], summary["extra"]["retried"]) == (int(flaky), 1)
    assert summary["tests"] == 2  # "flaky" is never a status of its own


def test_the_merge_summary_is_kept(ctrf_schema):
    merge = {"shards": [{"name": "a", "state": "complete", "inputs": ["a/results.json"]},
                        {"name": "b\ud800", "state": "missing", "inputs": []}, "junk"],
             "runtime_sum": float("inf"), "retried": 1, "flaky": 1}
    doc = document(retried("tc", "failed", "passed"), extra={"merge": merge})
    extra = ctrf(doc, ctrf_schema)["results"]["extra"]
    assert extra["merge"] == {"shards": [{"name": "a", "state": "complete", "inputs": ["a/results.json"]},
                                         {"name": "b\\ud800", "state": "missing", "inputs": []},
                                         {"name": "", "state": "", "inputs": []}],
                              "runtime_sum": 0.0, "retried": 1, "flaky": 1}


@pytest.mark.parametrize("raw,shown", [
    ("nul\x00esc\x1b[0m", "nul\\x00esc\\x1b[0m"),
    ("lone \ud800 and \udfff", "lone \\ud800 and \\udfff"),
    ("quote \" back \\ tab\t", "quote \" back \\ tab\t"),
    ("wide \u4e2d\U0001f600 \u2028", "wide \u4e2d\U0001f600 \u2028"),
], ids=["controls", "surrogates", "json", "wide"])
def test_any_text_gives_valid_utf8_json(raw, shown, ctrf_schema):
    node = retried(raw, "failed", "passed")
    node["extra"]["attempts"][0]["reason"] = raw
    node["extra"]["attempts"][0]["shard"] = raw
    test = only_test(document(node, name=raw, host=raw))
    assert test["name"] == shown
    assert test["retryAttempts"][0]["message"] == shown
    assert test["retryAttempts"][0]["extra"]["shard"] == shown
    ctrf_schema.validate(ctrf(document(node, name=raw, host=raw)))


def test_odd_values_inside_a_document_are_shown_not_raised(ctrf_schema):
    huge = 10 ** 5000
    doc = document(section("", "failed", runtime=float("nan")), section(None, "passed", runtime=float("inf")),
                   section("  ", "passed", runtime=-3, starttime="2026-13-01 00:00:00", xref={"line": huge}),
                   section("big", "passed", runtime=huge, stoptime=huge), section("open"), 7, None,
                   kivraversion=3.4, id=None)
    doc["report"]["tasks"] += ["not a task", {"type": "Task", "sections": "nope"}]
    report = ctrf(doc, ctrf_schema)
    tests = report["results"]["tests"]
    assert [(t["name"], t["status"], t["duration"]) for t in tests] == [
        ("unnamed", "failed", 0), ("unnamed", "passed", 0), ("unnamed", "passed", 0), ("big", "passed", 0),
        ("open", "other", 250), ("task1", "other", 0)]
    assert "start" not in tests[2] and "line" not in tests[2] and "stop" not in tests[3]
    assert report["results"]["tool"] == {"name": "kivra"} and "runId" not in report


@pytest.mark.parametrize("bad", [[], "text", {"report": ["x"]}])
def test_not_a_results_document(bad):
    with pytest.raises(export.DocumentError):
        export.to_ctrf(bad)


def test_a_file_read_as_a_stream_gives_the_parsed_documents_output(tmp_path, ctrf_schema):
    doc = document(retried("tc", "failed", "passed"), section("b", "errored", reason="x"))
    report = doc["report"]
    tasks = report.pop("tasks")
    # The keys after the tasks still reach the summary and the environment.
    doc["report"] = {"id": "job-1", "tasks": tasks, **report, "stoptime": "2026-03-01 10:00:20.000000",
                     "health_result": {"value": "failed"}, "extra": {"merge": {"retried": 1, "flaky": 1}}}
    path = tmp_path / "results.json"
    path.write_text(json.dumps(doc))
    calls = []

    def opener():
        calls.append(1)
        return export.open_stream(str(path))

    out = io.BytesIO()
    export.write_ctrf(opener, out, logs=str(tmp_path))
    assert out.getvalue() == export.to_ctrf(json.loads(path.read_text()))
    assert len(calls) == 1
    results = json.loads(out.getvalue())["results"]
    ctrf_schema.validate({"reportFormat": "CTRF", "specVersion": "1.0.0", "results": results})
    assert results["summary"]["stop"] == 1772359220000
    assert results["environment"]["healthy"] is False
    assert results["extra"]["merge"]["flaky"] == 1

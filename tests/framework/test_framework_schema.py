import copy
import json

import jsonschema
import pytest

from kivra.reporter import schema
from kivra.reporter.schema import SCHEMA, validate


def node(kind, ident, **keys):
    return {"type": kind, "id": ident, "fullid": ident, "idlist": [ident], **keys}


def counter(**counts):
    total = sum(counts.values())
    rate = 100.0 * (counts.get("passed", 0) + counts.get("passx", 0)) / total if total else 0.0
    return {**counts, "total": total, "success_rate": rate}


PASSED = {"value": "passed"}


@pytest.fixture
def full_document():
    """Every node kind at every place it can stand, with most keys set."""
    inner = node("Section", "inner", fullid="t1.s1.inner", idlist=["t1", "s1", "inner"], result=PASSED)
    section = node(
        "Section", "s1", fullid="t1.s1", idlist=["t1", "s1"], name="setup", vesk_uid="u-1",
        testcase_type="tc", testcase_signature="sig", data_hash="h", starttime="2026-01-02 03:04:05.000006",
        stoptime="2026-01-02 03:04:06", runtime=0.99, description="d", xref={"a": 1},
        logs={"file": "t1.log", "begin": 1000, "size": 500}, parameters={"p": 1},
        result={"value": "failed", "reason": "timeout", "data": {"step": 2}}, details=["x"],
        extra={"health": [{"result": "passed"}]}, sections=[inner], health_result=PASSED,
        health_summary=counter(passed=1), ignore=True,
    )
    # A subclass's own type text: checked against the keys possible there.
    testcase = node("Testcase", "tc1", fullid="t1.tc1", idlist=["t1", "tc1"], testcase_type="x")
    task_plugin = node(
        "Plugin", "p1", fullid="t1.p1", idlist=["t1", "p1"], logfile="t1.log",
        logs={"file": "t1.log", "begin": 0, "size": -1}, summary=counter(), result=PASSED,
        sections=[node("Section", "ps", fullid="t1.p1.ps", idlist=["t1", "p1", "ps"])],
    )
    task = node(
        "Task", "t1", name="script one", script_type="python", starttime="2026-01-02 03:04:05",
        stoptime="2026-01-02 03:05:05", runtime=60, description="", logfile="t1.log",
        testscript="/s/one.py", testscript_hash="abc", datafile=None, datafile_hash=0, xref=[1],
        parameters={"k": "v"}, summary=counter(failed=1, passed=1), pluginsummary=counter(passed=1),
        result={"value": "failed"}, details=[], extra={"a": {"b": 1}},
        sections=[section, testcase, task_plugin], health_result=PASSED,
        health_summary={**counter(passed=1), "none": 1},
    )
    job_plugin = node("Plugin", "jp", summary=counter(), logfile="jp.log", result=PASSED)
    standalone = node("standalone", "sa", summary=counter(passed=2), logs={"file": "sa.log"})
    campaign = node(
        "Campaign", "job-1", job_type="ci", suite_name="nightly", name="job", starttime="2026-01-02 03:00:00",
        stoptime="2026-01-02 04:00:00", runtime=3600.5, cli="kivra run job.py", jobfile="job.py",
        jobfile_hash="ff", xref={}, kivrapath="/opt/kivra", kivraversion="1.0", host="h", submitter="s",
        user="u", archivefile="a.zip", summary=counter(failed=1), pluginsummary=counter(passed=1),
        result={"value": "failed"}, details=[{"x": 1}], extra={"k": 1}, totaltasks=1,
        tasks=[task, job_plugin, standalone], health_result=PASSED, health_summary=counter(passed=1),
        source_id="src",
    )
    return {"version": "3.4", "report": campaign}


def by_whole_schema(document):
    """The findings of the published one-piece schema, worded as validate's."""
    found = []
    for error in jsonschema.Draft202012Validator(SCHEMA).iter_errors(document):
        found.extend(schema._findings(error))
    found.sort(key=lambda item: (schema._sort_key(item[0]), item[1]))
    return [f"{schema._path_text(path)}: {message}" for path, message in found] or None


def test_schema_is_valid_draft_2020_12():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)


def test_minimal_document_is_accepted():
    assert validate({"version": "3.4", "report": node("Campaign", "r")}) is None


def test_full_document_is_accepted(full_document):
    assert validate(full_document) is None
    assert by_whole_schema(full_document) is None
    # And after a trip through JSON text, as the checker sees files.
    assert validate(json.loads(json.dumps(full_document))) is None


@pytest.mark.parametrize("kind", ["Task", "Plugin", "Section", "Whatever"])
def test_any_node_kind_may_be_the_report(kind):
    assert validate({"version": "3.4", "report": node(kind, 7, name=None)}) is None


def test_root_fullid_may_be_a_number():
    assert validate({"version": "3.4", "report": node("Campaign", 12)}) is None


def _at(doc, path):
    for part in path:
        doc = doc[part]
    return doc


TASK = ("report", "tasks", 0)
SECTION = TASK + ("sections", 0)


@pytest.mark.parametrize(
    "where, change, finding",
    [
        ((), {"version": "3.3"}, "$.version: expected '3.4', found '3.3'"),
        ((), {"version": 3.4}, "$.version: expected '3.4', found 3.4"),
        ((), {"extra": 1}, "$.extra: unexpected key"),
        (TASK, {"bogus": 1}, "$.report.tasks[0].bogus: unexpected key"),
        (TASK, {"summary": {"passed": 1, "total": "x", "success_rate": 0.0}},
         "$.report.tasks[0].summary.total: 'x' is not of type 'integer'"),
        (TASK, {"summary": {"total": 1}}, "$.report.tasks[0].summary: 'success_rate' is a required property"),
        (TASK, {"pluginsummary": {"passed": True, "total": 0, "success_rate": 0}},
         "$.report.tasks[0].pluginsummary.passed: True is not of type 'number'"),
        (TASK, {"result": {"reason": "r"}}, "$.report.tasks[0].result: 'value' is a required property"),
        (TASK, {"result": {"value": "failed", "why": 1}}, "$.report.tasks[0].result.why: unexpected key"),
        (TASK, {"result": "passed"}, "$.report.tasks[0].result: 'passed' is not of type 'object'"),
        (TASK, {"idlist": "t1"}, "$.report.tasks[0].idlist: 't1' is not of type 'array'"),
        (TASK, {"runtime": "1s"}, "$.report.tasks[0].runtime: '1s' is not of type 'number'"),
        (TASK, {"sections": {}}, "$.report.tasks[0].sections: {} is not of type 'array'"),
        (TASK, {"extra": []}, "$.report.tasks[0].extra: [] is not of type 'object'"),
        (SECTION, {"logs": {"file": "f", "begin": "0"}},
         "$.report.tasks[0].sections[0].logs.begin: '0' is not of type 'integer'"),
        (SECTION, {"logs": {"offset": 1}}, "$.report.tasks[0].sections[0].logs.offset: unexpected key"),
        (SECTION, {"ignore": False}, "$.report.tasks[0].sections[0].ignore: expected True, found False"),
        # A section's type fixes its key set: task keys are not allowed.
        (SECTION, {"testscript": "x.py"}, "$.report.tasks[0].sections[0].testscript: unexpected key"),
        (SECTION, {"type": ""}, "$.report.tasks[0].sections[0].type: '' should be non-empty"),
        ("report", {"totaltasks": 1.5}, "$.report.totaltasks: 1.5 is not of type 'integer'"),
    ],
)
def test_rejections_name_the_wrong_path(full_document, where, change, finding):
    doc = copy.deepcopy(full_document)
    target = _at(doc, (where,) if isinstance(where, str) else where)
    target.update(change)
    assert validate(doc) == [finding] == by_whole_schema(doc)


@pytest.mark.parametrize(
    "where, key, finding",
    [
        ((), "report", "$: 'report' is a required property"),
        ((), "version", "$: 'version' is a required property"),
        (TASK, "id", "$.report.tasks[0]: 'id' is a required property"),
        (SECTION, "type", "$.report.tasks[0].sections[0]: 'type' is a required property"),
    ],
)
def test_missing_required_keys(full_document, where, key, finding):
    doc = copy.deepcopy(full_document)
    del _at(doc, where)[key]
    assert validate(doc) == [finding] == by_whole_schema(doc)


@pytest.mark.parametrize(
    "child, finding",
    [
        # Under "tasks" an unknown type may be a Task or a Plugin, not a Section.
        (node("custom", "c", vesk_uid="u"), "$.report.tasks[3].vesk_uid: unexpected key"),
        # A node named "Plugin" is checked as a plugin: no task keys.
        (node("Plugin", "c", testscript="x"), "$.report.tasks[3].testscript: unexpected key"),
        (5, "$.report.tasks[3]: 5 is not of type 'object'"),
    ],
)
def test_job_children_follow_their_place(full_document, child, finding):
    full_document["report"]["tasks"].append(child)
    assert validate(full_document) == [finding] == by_whole_schema(full_document)


def test_unknown_type_accepts_keys_of_any_kind_possible_there(full_document):
    tasks = full_document["report"]["tasks"]
    tasks.append(node("custom", "c1", testscript="x.py", logs={"file": "c1.log"}, pluginsummary=counter()))
    assert validate(full_document) is None


@pytest.mark.parametrize("document", [[], 3, "text", None])
def test_top_level_must_be_an_object(document):
    assert validate(document) == [f"$: {document!r} is not of type 'object'"]


def test_findings_are_sorted_by_path_and_print_one_per_line():
    tasks = [node("Task", f"t{i}") for i in range(12)]
    tasks[10]["bad"] = 1
    tasks[2]["bad"] = 1
    doc = {"version": "x", "report": node("Campaign", "r", tasks=tasks, zzz=1)}
    findings = validate(doc)
    expected = [
        "$.report.tasks[2].bad: unexpected key",
        "$.report.tasks[10].bad: unexpected key",
        "$.report.zzz: unexpected key",
        "$.version: expected '3.4', found 'x'",
    ]
    assert findings == expected == by_whole_schema(doc)
    assert str(findings) == "\n".join(expected)


def test_keys_of_the_wrong_place_are_not_followed(full_document):
    # A section has no "tasks": the key is reported, its content not examined.
    section = full_document["report"]["tasks"][0]["sections"][0]
    section["tasks"] = [{"nonsense": 1}]
    findings = ["$.report.tasks[0].sections[0].tasks: unexpected key"]
    assert validate(full_document) == findings == by_whole_schema(full_document)


def test_deep_nesting_is_checked_to_the_bottom():
    depth = 3000  # deeper than a recursive check could follow on the default stack
    report = node("Section", "s")
    bottom = report
    for _ in range(depth):
        child = node("Section", "s")
        bottom["sections"] = [child]
        bottom = child
    bottom["bogus"] = 1
    (finding,) = validate({"version": "3.4", "report": report})
    assert finding == "$.report" + ".sections[0]" * depth + ".bogus: unexpected key"


def test_odd_keys_are_quoted_in_paths(full_document):
    full_document["report"]["extra"] = {"a b": 1}
    full_document["report"]["summary"]["a b"] = "many"
    assert validate(full_document) == ["$.report.summary['a b']: 'many' is not of type 'number'"]


def test_long_values_are_shortened_to_one_line(full_document):
    full_document["report"]["details"] = {"text": "x\n" * 1000}
    (finding,) = validate(full_document)
    assert finding.startswith("$.report.details: {'text': ")
    assert len(finding) < 400 and "\n" not in finding


def test_document_written_by_the_report_model_is_accepted(tmp_path):
    campaign_module = pytest.importorskip("kivra.reporter.campaign")
    from kivra.results import Failed, Passed

    log = tmp_path / "t.log"
    log.write_text("x" * 10)
    camp = campaign_module.Campaign(id="job", seq_num=0)
    camp.start(job_type="ci")
    task = camp.add_task(id="t", seq_num=1)
    task.start(logfile=str(log), testscript="s.py", custom="into extra")
    sec = task.add_section(id="s", seq_num=1)
    sec.start(logfile=str(log))
    sub = sec.add_section(id="u", seq_num=1)
    sub.start()
    sub.stop(result=Failed, result_rollup=False)
    sec.stop(result=Passed)
    plug = task.add_plugin(id="p", seq_num=2)
    plug.start(logfile=str(log))
    plug.stop()
    task.stop()
    job_plugin = camp.add_plugin(id="jp", seq_num=3)
    job_plugin.start()
    job_plugin.stop()
    camp.stop(num_tasks=1)
    assert validate(json.loads(camp.dump_json())) is None
    assert validate(json.loads(task.dump_json())) is None


# The quick predicate compiled from each node schema must never call valid
# what jsonschema rejects, and on the values a parsed document holds it
# should agree both ways (or the quick route would not be quick).
# (value, whether the quick check leaves it to jsonschema although it may be
# valid: 1.0 counts as an integer there)
_NODE_VALUES = [
    (node("Section", "s"), False),
    (node("Section", "s", runtime=1.5, logs={"file": "f", "begin": 0, "size": -1}), False),
    (node("Section", "s", runtime=True), False),
    (node("Section", "s", runtime=2.0), False),
    (node("Section", "s", ignore=True), False),
    (node("Section", "s", ignore=1), False),
    (node("Section", "s", type=""), False),
    (node("Section", "s", idlist=[]), False),
    (node("Section", "s", fullid=None), False),
    (node("Section", "s", fullid=3), False),
    (node("Section", "s", result={"value": ""}), False),
    (node("Section", "s", result={"value": "passed", "odd": 1}), False),
    (node("Section", "s", health_summary={"total": 1, "success_rate": 100, "passed": "1"}), False),
    (node("Section", "s", health_summary={"total": 1.0, "success_rate": 100}), True),
    (node("Section", "s", health_summary={"total": 1, "success_rate": False}), False),
    (node("Section", "s", health_summary={"total": 1}), False),
    (node("Section", "s", sections={}), False),
    (node("Section", "s", logs={"file": 1}), False),
    (node("Section", "s", starttime=None), False),
    (node("Section", "s", unknown=None), False),
    (node("Campaign", "c", totaltasks=3, tasks=[], extra={"k": [1]}), False),
    (node("Campaign", "c", totaltasks=-0.0, extra=[]), False),
    ({"type": "Section", "id": 1}, False),
    ({"id": 1, "fullid": 1, "idlist": [1]}, False),
    ([], False),
    ("Section", False),
    (None, False),
]


def _errors(errors):
    return [(list(e.absolute_path), e.message) for e in errors]


@pytest.mark.parametrize("value, lenient", _NODE_VALUES, ids=range(len(_NODE_VALUES)))
@pytest.mark.parametrize("name", sorted(schema._NODE_KEYS))
def test_quick_node_check_agrees_with_jsonschema(name, value, lenient):
    quick = schema._compile(schema._node(schema._NODE_KEYS[name], deep=False))
    slow = schema._NODE[name]
    assert quick is not None
    if lenient:
        assert not quick(value)
    else:
        assert quick(value) == slow.is_valid(value)
    assert _errors(schema._NODE_ERRORS[name](value)) == _errors(slow.iter_errors(value))


@pytest.mark.parametrize(
    "document",
    [{"version": "3.4", "report": {}}, {"version": "3.5", "report": {}}, {"version": "3.4"},
     {"version": "3.4", "report": {}, "more": 1}, [], "3.4"],
)
def test_quick_header_check_agrees_with_jsonschema(document):
    assert schema._compile(schema._header({}))(document) == schema._HEADER.is_valid(document)


@pytest.mark.parametrize(
    "piece",
    [{"pattern": "x"}, {"type": "null"}, {"const": 3}, {"properties": {"a": {"$ref": "#"}}},
     {"additionalProperties": {"enum": [1]}}, {"items": {}}],
)
def test_unknown_keywords_leave_the_check_to_jsonschema(piece):
    assert schema._compile(piece) is None
    assert schema._compile({"type": "object", "properties": {"k": piece}}) is None


def test_big_documents_agree_with_the_whole_schema(full_document):
    # Many alike nodes, a few of them wrong deep down: the quick route must
    # not hide any of them.
    task = full_document["report"]["tasks"][0]
    task["sections"] = [copy.deepcopy(task["sections"][0]) for _ in range(200)]
    task["sections"][7]["sections"][0]["runtime"] = "slow"
    task["sections"][150]["logs"]["begin"] = 1.5
    task["sections"][199]["result"] = {"value": "passed", "why": None}
    findings = validate(full_document)
    assert len(findings) == 3
    assert findings == by_whole_schema(full_document)


def test_only_nodes_the_quick_check_rejects_reach_jsonschema():
    seen = []

    class Spy:
        def iter_errors(self, value):
            seen.append(value)
            return iter(["finding"])

    check = schema._quick(schema._node(schema._NODE_KEYS["Section"], deep=False), Spy())
    good, bad = node("Section", "s", runtime=1.5), node("Section", "s", runtime="slow")
    assert list(check(good)) == [] and seen == []
    assert list(check(bad)) == ["finding"] and seen == [bad]
    # A schema the compiler does not know always goes to jsonschema.
    seen.clear()
    assert list(schema._quick({"pattern": "x"}, Spy())("x")) == ["finding"] and seen == ["x"]

"""Properties of whole report trees drawn by hypothesis: the JSON document
parses back and passes the results schema, and a campaign's counters and
result add up to its children's."""

import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from kivra.reporter import campaign, schema
from kivra.results import RESULT_NAMES, ResultCounter, TestResult

COUNTER_KEYS = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total", "success_rate"]

texts = st.text(max_size=12)
scalars = (texts | st.integers() | st.floats(allow_nan=False) | st.booleans() | st.none()
           | st.builds(TestResult, st.sampled_from(RESULT_NAMES), st.none() | texts))
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3)
                      | st.dictionaries(texts, inner, max_size=3), max_leaves=8)

section = st.deferred(lambda: st.fixed_dictionaries({
    "type": st.sampled_from(["Testcase", "Step", "TestSection", "SetupSection", None]),
    "id": texts | st.integers(),
    "result": st.none() | st.sampled_from(RESULT_NAMES),
    "rollup": st.sampled_from([True, False, None]),
    "health": st.lists(st.sampled_from(RESULT_NAMES), max_size=2),
    "extra": st.dictionaries(texts.map(lambda t: "x_" + t), values, max_size=2),
    "children": st.lists(section, max_size=2),
}))
child = st.fixed_dictionaries({
    "plugin": st.sampled_from([None, "standalone", "STANDALONE", "other"]),
    "id": texts,
    "result": st.none() | st.sampled_from(RESULT_NAMES),
    "sections": st.lists(section, max_size=3),
})
job_shape = st.fixed_dictionaries({
    "id": texts | st.integers(),
    "children": st.lists(child, max_size=4),
    "num_tasks": st.integers(-1, 5),
    "details": st.lists(values, max_size=2),
})


def add_sections(parent, shapes, log):
    for i, shape in enumerate(shapes):
        sec = parent.add_section(id=shape["id"], seq_num=i, type=shape["type"])
        sec.start(logfile=log, **shape["extra"])
        add_sections(sec, shape["children"], log)
        if shape["health"]:
            sec.update({"health": [{"result": r} for r in shape["health"]]})
        stop = {}
        if shape["result"] is not None:
            stop["result"] = TestResult(shape["result"])
        if shape["rollup"] is not None:
            stop["result_rollup"] = shape["rollup"]
        sec.stop(**stop)


def build(shape, tmp_path):
    job = campaign.Campaign(id=shape["id"], seq_num=0)
    job.start()
    for i, c in enumerate(shape["children"]):
        log = str(tmp_path / f"c{i}.log")
        if c["plugin"] is not None:
            node = job.add_plugin(id=c["id"], seq_num=i, type=c["plugin"])
        else:
            node = job.add_task(id=c["id"], seq_num=i)
        node.start(logfile=log)
        add_sections(node, c["sections"], log)
        node.stop(**({"result": TestResult(c["result"])} if c["result"] else {}))
    job.update({"details": shape["details"]})
    job.stop(num_tasks=shape["num_tasks"])
    return job


SETTINGS = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])


@pytest.mark.long
@SETTINGS
@given(shape=job_shape)
def test_json_document_parses_back_and_passes_the_schema(tmp_path, shape):
    job = build(shape, tmp_path)
    for node in [job] + list(job.tasks):
        doc = json.loads(node.dump_json())
        assert list(doc) == ["version", "report"]
        assert schema.validate(doc) is None, schema.validate(doc)


def total(counters, key):
    out = 0
    for c in counters:
        out += c[key]
    return out


@pytest.mark.long
@SETTINGS
@given(shape=job_shape)
def test_campaign_counters_add_up_to_its_children(tmp_path, shape):
    job = build(shape, tmp_path)
    plugins = [n for n in job.tasks if isinstance(n, campaign.Plugin) and str(n.type).lower() != "standalone"]
    scripts = [n for n in job.tasks if n not in plugins]
    keys = set(RESULT_NAMES) | {"none"}
    for key in keys:
        assert job.summary[key] == total([n.summary for n in scripts], key), key
        assert job.pluginsummary[key] == total([n.summary for n in plugins], key), key
    healthy = [n for n in job.tasks if n.health_result is not None]
    for key in COUNTER_KEYS:
        assert job.health_summary[key] == total([n.health_summary for n in healthy], key), key
    results = [n.result for n in job.tasks if n.result is not None]
    expected = sum(results) if results else None
    assert job.result == expected
    assert job.totaltasks == shape["num_tasks"]
    if shape["num_tasks"] > 0:
        started = [n for n in job.tasks if n.starttime and not isinstance(n, campaign.Plugin)]
        assert job.summary.weight == len(started) / shape["num_tasks"]
    # The document says the same as the objects.
    report = json.loads(job.dump_json())["report"]
    summary = report["summary"]
    assert summary["total"] == job.summary.total
    assert {k: v for k, v in summary.items() if k in keys} == {k: job.summary[k] for k in keys if k in summary}


def test_counter_sum_helper_sees_a_difference():
    a, b = ResultCounter(), ResultCounter()
    a["passed"] += 2
    b["failed"] += 1
    assert total([a, b], "passed") == 2 and total([a, b], "failed") == 1

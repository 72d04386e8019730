"""The JSON results document: dump_json and JSONDumper.default."""

import datetime as dt
import json

import pytest

from kivra.datastructures import AttrDict
from kivra.reporter import campaign
from kivra.reporter.schema import validate
from kivra.results import Failed, Passed, ResultCounter, TestResult


def dump(node):
    """The node's JSON text, after checking it against the results schema."""
    text = node.dump_json()
    assert validate(json.loads(text)) is None
    return text


def small_job():
    job = campaign.Campaign(id="job-1", seq_num=0)
    job.start()
    task = job.add_task(id="t1", seq_num=1)
    task.start(testscript="s.py", description="x")
    sec = task.add_section(id="tc", seq_num=1, type="Testcase")
    sec.start()
    step = sec.add_section(id="step", seq_num=1, type="Step")
    step.start()
    step.stop(result=Failed)
    sec.stop()
    task.stop()
    job.stop(num_tasks=1)
    return job, task, sec, step


def test_document_is_one_line_with_header_first_and_default_separators():
    job, *_ = small_job()
    text = dump(job)
    assert "\n" not in text
    assert text.startswith('{"version": "3.4", "report": {"type": "Campaign", "id": "job-1", ')
    doc = json.loads(text)
    assert list(doc) == ["version", "report"]
    assert text == json.dumps(doc)  # ", " and ": ", no indentation, no sorting


def test_node_keys_follow_arg_order_of_each_class():
    job, task, sec, step = small_job()
    doc = json.loads(dump(job))["report"]
    for node, data in [(job, doc), (task, doc["tasks"][0]),
                       (sec, doc["tasks"][0]["sections"][0]),
                       (step, doc["tasks"][0]["sections"][0]["sections"][0])]:
        assert list(data) == list(node.to_report_data())
        order = type(node)._ARG_ORDER
        assert list(data) == sorted(data, key=order.index)
    assert doc["tasks"][0]["sections"][0]["sections"][0]["fullid"] == "t1.tc.step"


def test_any_node_writes_its_own_document():
    _, task, sec, _ = small_job()
    assert json.loads(dump(sec))["report"]["id"] == "tc"
    assert json.loads(dump(task))["report"]["sections"][0]["id"] == "tc"


@pytest.mark.parametrize(
    "value, encoded",
    [
        (Passed, {"value": "passed"}),
        (TestResult("failed", reason="", data={}), {"value": "failed"}),
        (TestResult("failed", reason="bad"), {"value": "failed", "reason": "bad"}),
        (TestResult("errored", data=[1, 2]), {"value": "errored", "data": [1, 2]}),
        (TestResult("blocked", "r", {"k": 1}), {"value": "blocked", "reason": "r", "data": {"k": 1}}),
        (dt.datetime(2024, 2, 29, 23, 59, 1), "2024-02-29 23:59:01"),
        (dt.datetime(2024, 2, 29, 23, 59, 1, 5), "2024-02-29 23:59:01.000005"),
        (dt.datetime(2024, 1, 1, 8, 0, tzinfo=dt.timezone.utc), "2024-01-01 08:00:00+00:00"),
        (dt.datetime(2024, 1, 1, 8, 0, 0, 120000, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))),
         "2024-01-01 08:00:00.120000-05:30"),
        (ValueError("no", 3), "ValueError('no', 3)"),
        (KeyError("k"), "KeyError('k')"),
        (AttrDict(b=1, a=2), {"b": 1, "a": 2}),  # a dict to the encoder
    ],
)
def test_default_values(value, encoded):
    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"value": value})
    text = dump(job)
    assert json.loads(text)["report"]["extra"]["value"] == encoded
    if isinstance(encoded, dict):
        # Key order as built, not sorted.
        assert list(json.loads(text)["report"]["extra"]["value"]) == list(encoded)


def test_counter_copies_data_then_total_and_rate_in_full_precision():
    counter = ResultCounter()
    counter["failed"] += 2
    counter["passed"] += 1
    counter["total"] = 7  # stored entry: keeps its place, takes the property's value
    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"c": counter})
    text = dump(job)
    assert '"c": {"failed": 2, "passed": 1, "total": 3, "success_rate": 33.333333333333336}' in text
    assert counter.data == {"failed": 2, "passed": 1, "total": 7}  # a copy was changed


def test_shared_objects_and_non_ascii():
    shared = {"k": ["é", "中", "\U0001f600"]}
    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"a": shared, "b": shared})
    text = dump(job)
    assert text.isascii()
    assert text.count('["\\u00e9", "\\u4e2d", "\\ud83d\\ude00"]') == 2


class EmptyNode(campaign.Section):
    def to_report_data(self):
        return {}


@pytest.mark.parametrize(
    "value, type_name",
    [
        ({1, 2}, "set"),
        (dt.date(2024, 1, 1), "date"),
        (dt.time(1, 2), "time"),
        (object(), "object"),
        (b"bytes", "bytes"),
        (EmptyNode(id="e", seq_num=1), "EmptyNode"),
    ],
)
def test_unencodable_values_raise_the_base_encoders_type_error(value, type_name):
    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"v": value})
    # (Newer hosts add notes naming where the value was met.)
    with pytest.raises(TypeError, match=f"^Object of type {type_name} is not JSON serializable"):
        job.dump_json()


def test_empty_report_data_of_the_node_itself():
    with pytest.raises(TypeError, match="Object of type EmptyNode is not JSON serializable"):
        EmptyNode(id="e", seq_num=1).dump_json()


def test_default_returns_value_or_defers_to_base():
    enc = campaign.JSONDumper()
    task = campaign.Task(id="t", seq_num=1)
    data = enc.default(task)
    assert data == task.to_report_data()
    assert data["summary"] is task.summary  # values are the node's own objects
    with pytest.raises(TypeError, match="Object of type int is not JSON serializable"):
        enc.default(0)


def test_errors_from_callees_propagate_unchanged():
    err = RuntimeError("from to_report_data")

    class Failing(campaign.Section):
        def to_report_data(self):
            raise err

    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"n": Failing(id="f", seq_num=1)})
    with pytest.raises(RuntimeError) as info:
        job.dump_json()
    assert info.value is err

    class NoRate(ResultCounter):
        __slots__ = ()

        @property
        def success_rate(self):
            raise AttributeError("success_rate")

    job.update({"n": NoRate()})
    with pytest.raises(AttributeError, match="success_rate"):
        job.dump_json()


def test_subclass_override_of_to_report_data_is_used():
    class Tagged(campaign.Section):
        def to_report_data(self):
            data = super().to_report_data()
            data["id"] = "tagged"
            return data

    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"n": Tagged(id="x", seq_num=1)})
    assert json.loads(dump(job))["report"]["extra"]["n"]["id"] == "tagged"


def test_deep_nesting_ends_in_recursion_error():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    job = campaign.Campaign(id="j", seq_num=0)
    job.update({"deep": deep})
    with pytest.raises(RecursionError):
        job.dump_json()


# --- names read from the module namespace at every call ----------------------


def test_rebinding_json_dumper_changes_later_documents(monkeypatch):
    class Other(campaign.JSONDumper):
        def default(self, obj):
            if isinstance(obj, dt.datetime):
                return "when"
            return super().default(obj)

    job = campaign.Campaign(id="j", seq_num=0)
    job.start()
    monkeypatch.setattr(campaign, "JSONDumper", Other)
    assert json.loads(job.dump_json())["report"]["starttime"] == "when"
    monkeypatch.undo()
    assert json.loads(job.dump_json())["report"]["starttime"] != "when"


@pytest.mark.parametrize(
    "name, match",
    [
        ("datetime", "Object of type datetime is not JSON serializable"),
        ("ReportObjectBase", "Object of type Campaign is not JSON serializable"),
        ("TestResult", "Object of type TestResult is not JSON serializable"),
    ],
)
def test_rebinding_a_class_name_changes_what_default_recognises(monkeypatch, name, match):
    job = campaign.Campaign(id="j", seq_num=0)
    job.start()
    job.update({"r": Failed})
    job.dump_json()
    monkeypatch.setattr(campaign, name, type("Unrelated", (), {}))
    with pytest.raises(TypeError, match=match):
        job.dump_json()


def test_missing_module_names_raise_name_error(monkeypatch):
    job = campaign.Campaign(id="j", seq_num=0)
    monkeypatch.delattr(campaign, "JSONDumper")
    with pytest.raises(NameError, match="JSONDumper"):
        job.dump_json()


def test_rebinding_json_and_report_header(monkeypatch):
    job = campaign.Campaign(id="j", seq_num=0)

    class Header:
        def __init__(self, report):
            self.report = report

        def as_dict(self):
            return {"wrapped": self.report}

    monkeypatch.setattr(campaign, "ReportHeader", Header)
    assert job.dump_json().startswith('{"wrapped": {"type": "Campaign"')

    class FakeJson:
        @staticmethod
        def dumps(obj, **kwargs):
            return ("dumps", sorted(kwargs), kwargs["cls"] is campaign.JSONDumper)

    monkeypatch.setattr(campaign, "json", FakeJson)
    assert job.dump_json() == ("dumps", ["cls"], True)

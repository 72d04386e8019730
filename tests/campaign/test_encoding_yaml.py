"""The YAML results document: dump_yaml through YAMLDumper and the representers."""

import collections
import datetime as dt
import json
import math

import pytest
import yaml

from kivra.datastructures import AttrDict
from kivra.reporter import campaign
from kivra.reporter.schema import validate
from kivra.results import Failed, Passed, ResultCounter, TestResult


def job_with(**extra):
    job = campaign.Campaign(id="j", seq_num=0)
    job.update(extra)
    return job


def extra_block(text):
    """The lines of the document below the campaign's "extra:" key."""
    lines = text.splitlines()
    start = lines.index("  extra:") + 1
    end = start
    while end < len(lines) and (lines[end].startswith("    ") or not lines[end]):
        end += 1
    return "\n".join(line[4:] for line in lines[start:end]) + "\n"


def test_header_order_report_then_version_and_node_keys_in_arg_order():
    job = campaign.Campaign(id="job", seq_num=0)
    job.start()
    task = job.add_task(id="t", seq_num=1)
    task.start(description="d", xref="x")
    sec = task.add_section(id="s", seq_num=1)
    sec.start()
    sec.stop(result=Passed, result_rollup=False)
    task.stop()
    job.stop(num_tasks=1)
    assert validate(json.loads(job.dump_json())) is None

    text = job.dump_yaml()
    assert text.startswith("report:\n  type: Campaign\n  id: job\n")
    assert text.endswith("version: '3.4'\n")
    doc = yaml.safe_load(text)
    assert list(doc) == ["report", "version"]
    report = doc["report"]
    for node, data in [(job, report), (task, report["tasks"][0]),
                       (sec, report["tasks"][0]["sections"][0])]:
        assert list(data) == list(node.to_report_data())
    assert list(report["tasks"][0]["sections"][0])[-1] == "ignore"


def test_block_sequences_are_indented_below_their_key():
    text = job_with(items=["a", ["b", "c"], {"k": [1]}]).dump_yaml()
    assert extra_block(text) == (
        "items:\n"
        "  - a\n"
        "  - - b\n"
        "    - c\n"
        "  - k:\n"
        "      - 1\n"
    )


@pytest.mark.parametrize(
    "value, block",
    [
        ("a  \nb\t\n", "v: |\n  a\n  b\n"),
        ("line one\r\nline two\r\n", "v: |\n  line one\n  line two\n"),
        ("no final break \t\nlast ", "v: |-\n  no final break\n  last\n"),
        ("  indented\n    more  \n", "v: |2\n    indented\n      more\n"),
        ("a\n\n\nb", "v: |-\n  a\n\n\n  b\n"),
        ("single line with blanks  ", "v: 'single line with blanks  '\n"),
        ("yes", "v: 'yes'\n"),
        ("1.0", "v: '1.0'\n"),
    ],
)
def test_strings(value, block):
    assert extra_block(job_with(v=value).dump_yaml()) == block


@pytest.mark.parametrize(
    "value, text",
    [
        (2.675, "2.67"),
        (0.125, "0.12"),
        (0.375, "0.38"),
        (3.0, "3.0"),
        (-0.001, "-0.0"),
        (1e16, "!!float '1e+16'"),
        (math.inf, "!!float 'inf'"),
        (-math.inf, "!!float '-inf'"),
        (math.nan, "!!float 'nan'"),
        (10**20, "100000000000000000000"),  # an int is not rounded
        (True, "true"),
    ],
)
def test_numbers(value, text):
    assert extra_block(job_with(v=value).dump_yaml()) == f"v: {text}\n"


def test_runtime_and_success_rate_are_rounded_in_yaml_only():
    job = campaign.Campaign(id="j", seq_num=0)
    job.start()
    job.stop(runtime=1.23456)
    counter = ResultCounter()
    counter["passed"] += 1
    counter["failed"] += 2
    job.update({"c": counter})
    text = job.dump_yaml()
    assert "  runtime: 1.23\n" in text
    assert extra_block(text) == (
        "c:\n  passed: 1\n  failed: 2\n  total: 3\n  success_rate: 33.33\n"
    )
    assert '"runtime": 1.23456' in job.dump_json()
    assert '"success_rate": 33.333333333333336' in job.dump_json()


def test_results_are_sorted_maps_and_counters_keep_their_order():
    counter = ResultCounter()
    counter["skipped"] += 1
    counter["aborted"] += 2
    text = job_with(
        r=TestResult("failed", reason="why", data={"z": 1, "a": 2}),
        p=Passed,
        c=counter,
    ).dump_yaml()
    assert extra_block(text) == (
        "c:\n  skipped: 1\n  aborted: 2\n  total: 3\n  success_rate: 0.0\n"
        "p:\n  value: passed\n"
        "r:\n  data:\n    a: 2\n    z: 1\n  reason: why\n  value: failed\n"
    )


@pytest.mark.parametrize(
    "value, text",
    [
        (dt.datetime(2024, 2, 29, 23, 59, 1), "2024-02-29 23:59:01"),
        (dt.datetime(2024, 2, 29, 23, 59, 1, 5), "2024-02-29 23:59:01.000005"),
        (dt.datetime(2024, 1, 1, 8, 0, tzinfo=dt.timezone.utc), "2024-01-01 08:00:00+00:00"),
        (dt.date(2024, 1, 1), "2024-01-01"),
    ],
)
def test_times_use_the_base_dumper(value, text):
    assert extra_block(job_with(v=value).dump_yaml()) == f"v: {text}\n"


class Thing:
    def __repr__(self):
        return "Thing(1)"


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "value, block",
    [
        (Thing(), "v:\n  repr: Thing(1)\n  type: <class 'test_encoding_yaml.Thing'>\n"),
        (ValueError("bad"), "v:\n  repr: ValueError('bad')\n  type: <class 'ValueError'>\n"),
        (MyStr("x"), "v:\n  repr: '''x'''\n  type: <class 'test_encoding_yaml.MyStr'>\n"),
        (collections.OrderedDict(a=1), "v:\n  repr: OrderedDict([('a', 1)])\n"
         "  type: <class 'collections.OrderedDict'>\n"),
        (int, "v: <class 'int'>\n"),
        (AttrDict(b=1, a=2), "v:\n  a: 2\n  b: 1\n"),
        ({3, 1, 2}, "v: !!set\n  1: null\n  2: null\n  3: null\n"),
        ((1, "x"), "v:\n  - 1\n  - x\n"),
        (b"\x00\x01", "v: !!binary |\n  AAE=\n"),
        (None, None),
        ([], None),
        ({}, None),
    ],
)
def test_other_objects(value, block):
    if isinstance(value, collections.OrderedDict) and repr(value) == "OrderedDict({'a': 1})":
        # Newer hosts write the items as a dict, whose ": " needs quoting.
        block = block.replace("OrderedDict([('a', 1)])", "'OrderedDict({''a'': 1})'")
    if block is None:
        # Left out of the node's mapping altogether (VALUE_IGNORE).
        job = campaign.Campaign(id="j", seq_num=0)
        job.extra = value
        assert "extra" not in job.dump_yaml()
        return
    assert extra_block(job_with(v=value).dump_yaml()) == block


def test_shared_objects_are_written_in_full_without_anchors():
    shared_list = [1, {"k": "v"}]
    shared_result = TestResult("failed", reason="same")
    job = campaign.Campaign(id="j", seq_num=0)
    job.start()
    for i in range(2):
        task = job.add_task(id=f"t{i}", seq_num=i)
        task.start(parameters={"list": shared_list})
        task.stop(result=shared_result)
    job.stop(num_tasks=2)
    text = job.dump_yaml()
    assert "&" not in text and "*" not in text
    assert text.count("      parameters:\n        list:\n          - 1\n          - k: v\n") == 2
    assert text.count("        reason: same\n") == 2


def test_deep_nodes_end_in_recursion_error():
    deep = AttrDict()
    for _ in range(100_000):
        deep = AttrDict(d=deep)
    with pytest.raises(RecursionError):
        job_with(deep=deep).dump_yaml()


def test_errors_from_callees_propagate_unchanged():
    err = RuntimeError("boom")

    class Failing(campaign.Section):
        def to_report_data(self):
            raise err

    # A subclass has no entry of its own: it is written as an unknown object.
    assert "type: <class 'test_encoding_yaml" in job_with(n=Failing(id="f", seq_num=1)).dump_yaml()

    task = campaign.Task(id="t", seq_num=1)
    task.to_report_data = lambda: (_ for _ in ()).throw(err)
    with pytest.raises(RuntimeError) as info:
        job_with(n=task).dump_yaml()
    assert info.value is err


# --- names read from the module namespace at every call ----------------------


@pytest.mark.parametrize(
    "name, value, value_in, expected",
    [
        ("FLOAT_PRECISION", 1, 2.675, "    v: 2.7\n"),
        ("FLOAT_PRECISION", 0, 2.5, "    v: 2.0\n"),
        ("FLOAT_PRECISION", None, 2.5, "    v: !!float '2'\n"),
        ("YAML_STR", "tag:example.com,2026:text", "x\ny",
         "    !<tag:example.com,2026:text> 'v': !<tag:example.com,2026:text> |-\n      x\n      y\n"),
        ("YAML_FLT", "tag:yaml.org,2002:str", 1.5, "    v: '1.5'\n"),
        ("YAML_MAP", "tag:example.com,2026:m", Failed,
         "    v: !<tag:example.com,2026:m>\n      value: failed\n"),
    ],
)
def test_rebinding_a_constant_changes_later_output(monkeypatch, name, value, value_in, expected):
    job = job_with(v=value_in)
    before = job.dump_yaml()
    monkeypatch.setattr(campaign, name, value)
    after = job.dump_yaml()
    assert expected in after
    assert expected not in before
    monkeypatch.undo()
    assert job.dump_yaml() == before


def test_rebinding_yaml_map_retags_the_nodes(monkeypatch):
    job = campaign.Campaign(id="j", seq_num=0)
    monkeypatch.setattr(campaign, "YAML_MAP", "tag:example.com,2026:node")
    assert job.dump_yaml().startswith("report: !<tag:example.com,2026:node>\n  type: Campaign\n")


def test_rebinding_yaml_dumper_and_yaml(monkeypatch):
    class Other(campaign.YAMLDumper):
        pass

    Other.add_representer(campaign.Campaign, lambda d, data: d.represent_scalar(
        "tag:yaml.org,2002:str", "a campaign"))
    job = campaign.Campaign(id="j", seq_num=0)
    monkeypatch.setattr(campaign, "YAMLDumper", Other)
    assert job.dump_yaml() == "report: a campaign\nversion: '3.4'\n"

    seen = {}

    class FakeYaml:
        @staticmethod
        def dump(doc, **kwargs):
            seen.update(kwargs)
            return "faked"

    monkeypatch.setattr(campaign, "yaml", FakeYaml)
    assert job.dump_yaml() == "faked"
    assert seen == {"Dumper": Other, "default_flow_style": False}


@pytest.mark.parametrize("make", [list, dict, AttrDict])
def test_cycles_end_in_recursion_error(make):
    # With aliases off, a cycle cannot be written: it must fail cleanly.
    cyclic = make()
    if isinstance(cyclic, list):
        cyclic.append(cyclic)
    else:
        cyclic["self"] = cyclic
    job = job_with(c=cyclic)
    with pytest.raises(RecursionError):
        job.dump_yaml()
    with pytest.raises(ValueError, match="Circular reference detected"):
        job.dump_json()


def test_node_cycle_ends_in_recursion_error():
    job = campaign.Campaign(id="j", seq_num=0)
    task = job.add_task(id="t", seq_num=1)
    task.update({"back": job})
    with pytest.raises(RecursionError):
        job.dump_yaml()
    with pytest.raises(ValueError, match="Circular reference detected"):
        job.dump_json()

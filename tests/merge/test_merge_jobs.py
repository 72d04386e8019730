"""kivra-report merge on the documents and journals of real sharded jobs
(tests/support/shard_runs.py): one shard killed, one missing, one run twice,
one rerunning a script inside its job."""

import collections
import datetime
import json
import os
import re
import shutil

import pytest

import shard_runs as shards
from kivra.reporter import campaign as model
from kivra.reporter import journal
from kivra.reporter.schema import validate
from kivra.results import TestResult

COUNTERS = ("total", "success_rate")


def when(text):
    return datetime.datetime.fromisoformat(text)


def counts(counter):
    """A counter's counts that are not zero, without its total and rate."""
    return {k: v for k, v in counter.items() if k not in COUNTERS and v}


def cases_of(task):
    return [s for s in task.get("sections", []) if s.get("type") != "Plugin"]


def key(task, node):
    return (task.get("testscript") or task["name"], node["id"])


def final_nodes(report):
    return [(key(task, node), node) for task in report["tasks"] for node in cases_of(task)]


def own(node):
    """The node as its run wrote it: without what the merge adds to extra."""
    node = dict(node)
    extra = {k: v for k, v in node.pop("extra", {}).items() if k not in ("attempts", "flaky")}
    if extra:
        node["extra"] = extra
    return node


def source_node(sources, attempt, sid):
    task = sources[attempt.run]["tasks"][attempt.task]
    return next(s for s in task["sections"] if s["id"] == sid)


def result_of(mapping):
    result = mapping["result"]
    return TestResult(result["value"], reason=result.get("reason"))


def shard_line(lines, name):
    """The lines of standard error that name the shard."""
    return [line for line in lines if re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", line)]


def expected_tasks(run, order):
    """(testscript, its testcase ids) of each task the merge keeps, the
    shards in `order`, or ("missing", name) for a shard that did not report."""
    placed = {(tries[-1].run, tries[-1].task, k[1]) for k, tries in run.attempts.items()}
    for shard in order:
        if shard == shards.MISSING:
            yield "missing", shard
        for plan in (p for p in run.runs if p["shard"] == shard):
            for t, script in enumerate(plan["scripts"]):
                ids = [c["id"] for c in script["cases"] if (plan["name"], t, c["id"]) in placed]
                if ids:
                    yield script["testscript"], ids


def merged_tasks(report):
    for task in report["tasks"]:
        if task.get("extra", {}).get("missing"):
            yield "missing", task["extra"]["shard"]
        else:
            yield task["testscript"], [s["id"] for s in cases_of(task)]


def live_rollup(report):
    """The report a live campaign makes of the same tasks and sections with
    the same results: what the merge's counters and results must equal."""
    job = model.Campaign(id=report["id"], seq_num=0)
    job.start()
    for n, task in enumerate(report["tasks"], 1):
        t = job.add_task(id=task["id"], seq_num=n)
        t.start(**({"testscript": task["testscript"]} if "testscript" in task else {}))
        for i, node in enumerate(task.get("sections", [])):
            add = t.add_plugin if node["type"] == "Plugin" else t.add_section
            s = add(id=node["id"], seq_num=i, type=node["type"])
            s.start()
            s.stop(result=result_of(node))
        if task.get("sections"):
            t.stop()
        else:
            t.stop(result=result_of(task))
    job.stop(num_tasks=len(report["tasks"]))
    return json.loads(job.dump_json())["report"]


def assert_health_rolled_up(report):
    for task in report["tasks"]:
        below = collections.Counter()
        for node in task.get("sections", []):
            below.update(counts(node.get("health_summary", {})))
        assert counts(task["health_summary"]) == dict(below), task["id"]
    total = collections.Counter()
    for task in report["tasks"]:
        total.update(counts(task.get("health_summary", {})))
    assert counts(report["health_summary"]) == dict(total)


# ---------------------------------------------------------------------------
# the whole set against its manifest

def test_planted_set(shard_run, sources):
    """The jobs recorded what the plan says (the other tests trust it)."""
    assert set(sources) == {p["name"] for p in shard_run.runs}
    assert shard_run.flaky and shard_run.kept_failing and shard_run.interrupted
    seen = collections.Counter()
    for name, report in sources.items():
        assert report["id"] == next(p["shard"] for p in shard_run.runs if p["name"] == name)
        for task in report["tasks"]:
            for node in cases_of(task):
                seen[key(task, node)] += 1
    assert seen == {k: len(tries) for k, tries in shard_run.attempts.items()}
    killed = sources[shards.KILLED]
    assert killed["extra"]["interrupted"] is True
    # A complete run's document and its journal disagree on one node, so a
    # merge shows which of them it took.
    for name, path in shard_run.documents.items():
        kept = json.loads(journal.recover(str(shard_run.journals[name])))["report"]
        first = [(d["tasks"][0]["sections"][1]["extra"]["notes"]) for d in (sources[name], kept)]
        assert first == [["read again after the stop"], []]
    # Live documents obey the roll-up rules the merge is checked against.
    for report in sources.values():
        assert_health_rolled_up(report)


def test_exit_and_errors(merged, shard_run):
    assert merged.status == 1
    assert not any("Traceback" in line for line in merged.err)
    for name in (shards.KILLED, shards.MISSING):
        assert len(shard_line(merged.err, name)) == 1, merged.err
    for name in set(shard_run.shards) - {shards.KILLED, shards.MISSING}:
        assert not shard_line(merged.err, name), merged.err


def test_accepted_by_checker(merged):
    assert validate(json.loads(merged.path.read_text(encoding="utf-8"))) is None


def test_root_times(merged, sources):
    report = merged.report
    assert (report["type"], report["id"]) == ("Campaign", "merged")
    start = min(when(r["starttime"]) for r in sources.values())
    stop = max(when(r["stoptime"]) for r in sources.values())
    assert when(report["starttime"]) == start
    assert when(report["stoptime"]) == stop
    assert report["runtime"] == pytest.approx((stop - start).total_seconds(), abs=1e-6)
    # Run one after another, the runs would have taken this long.
    runtime_sum = sum(r["runtime"] for r in sources.values())
    assert report["extra"]["merge"]["runtime_sum"] == pytest.approx(runtime_sum, abs=1e-6)
    assert runtime_sum < report["runtime"]  # the retry started an hour later


def test_shard_states(merged, shard_run):
    listed = merged.report["extra"]["merge"]["shards"]
    state = {shards.KILLED: "killed", shards.MISSING: "missing"}
    assert [(s["name"], s["state"]) for s in listed] == \
        [(n, state.get(n, "complete")) for n in shard_run.shards]
    for entry in listed:
        files = {os.path.basename(i["file"] if isinstance(i, dict) else i) for i in entry["inputs"]}
        assert files == {os.path.basename(shard_run.inputs(r["name"])[0])
                         for r in shard_run.runs if r["shard"] == entry["name"]}


def test_task_order(merged, shard_run):
    assert list(merged_tasks(merged.report)) == list(expected_tasks(shard_run, shard_run.shards))


def test_attempts_as_planted(merged, shard_run, sources):
    report = merged.report
    for k, node in final_nodes(report):
        tries = shard_run.attempts[k]
        extra = node.get("extra", {})
        assert own(node) == own(source_node(sources, tries[-1], k[1])), k
        assert bool(extra.get("flaky")) == (k in shard_run.flaky), k
        if len(tries) == 1:
            assert "attempts" not in extra, k
            continue
        listed = extra["attempts"]
        assert [a["shard"] for a in listed] == [t.shard for t in tries], k
        assert [(a["result"], a["reason"]) for a in listed] == [(t.result, t.reason) for t in tries], k
        for a, t in zip(listed, tries):
            src = source_node(sources, t, k[1])
            assert (a["start"], a["stop"], a["runtime"]) == (src["starttime"], src["stoptime"], src["runtime"])
    for k in shard_run.kept_failing:
        assert dict(final_nodes(report))[k]["result"]["value"] == "failed"
    figures = report["extra"]["merge"]
    assert (figures["retried"], figures["flaky"]) == (len(shard_run.retried), len(shard_run.flaky))
    assert report["summary"]["flaky"] == len(shard_run.flaky)


def test_killed_shard_as_recovered(merged, shard_run, sources):
    recovered = sources[shards.KILLED]["tasks"]
    scripts = {t["testscript"] for t in recovered}
    kept = [t for t in merged.report["tasks"] if t.get("testscript") in scripts]
    assert [t["sections"] for t in kept] == [t["sections"] for t in recovered]
    for task, rec in zip(kept, recovered):
        assert (task["result"], task["summary"], task.get("extra")) == \
            (rec["result"], rec["summary"], rec.get("extra"))
    nodes = dict(final_nodes(merged.report))
    for k in shard_run.interrupted:
        assert nodes[k]["result"]["value"] == "aborted"
        assert nodes[k]["extra"]["interrupted"] is True
    assert sum(t.get("extra", {}).get("interrupted") is True for t in kept) == len(shard_run.interrupted_tasks)


def test_missing_shard_task(merged):
    missing = [t for t in merged.report["tasks"] if t.get("extra", {}).get("missing")]
    assert len(missing) == 1
    task = missing[0]
    assert task["extra"] == {"shard": shards.MISSING, "missing": True}
    assert task["result"]["value"] == "errored"
    assert shards.MISSING in task["result"]["reason"] and "report" in task["result"]["reason"]
    assert not cases_of(task)


def test_counted_once(merged, shard_run):
    report = merged.report
    found = collections.Counter(k for k, _ in final_nodes(report))
    assert found == dict.fromkeys(shard_run.attempts, 1)
    summary = dict(report["summary"])
    assert summary.pop("flaky") == len(shard_run.flaky)
    assert counts(summary) == dict(shard_run.counts)
    assert summary["total"] == len(shard_run.attempts)
    for task in report["tasks"]:
        assert counts(task["summary"]) == collections.Counter(s["result"]["value"] for s in cases_of(task))


def test_rolled_up_as_live(merged):
    report = merged.report
    live = live_rollup(report)
    summary = dict(report["summary"])
    summary.pop("flaky")
    assert (summary, report["pluginsummary"], report["result"]) == \
        (live["summary"], live["pluginsummary"], live["result"])
    for task, expect in zip(report["tasks"], live["tasks"]):
        assert (task["summary"], task["pluginsummary"], task["result"]) == \
            (expect["summary"], expect["pluginsummary"], expect["result"]), task["id"]
    assert_health_rolled_up(report)


# ---------------------------------------------------------------------------
# other selections of the same set

COMPLETE = ["shard-4-retry", "shard-6", "shard-4", "shard-1", "shard-5"]


@pytest.mark.parametrize("manifest", [None, ["shard-5", "shard-1", "shard-6", "shard-4"]],
                         ids=["inputs", "manifest"])
def test_complete_set(shard_run, cli, tmp_path, manifest):
    out = tmp_path / "merged.json"
    argv = ["merge", *shard_run.inputs(*COMPLETE), "-o", out, "--id", "nightly"]
    if manifest:
        (tmp_path / "manifest").write_text("\n".join(manifest) + "\n", encoding="utf-8")
        argv += ["--manifest", tmp_path / "manifest"]
    status, stdout, err = cli(*argv)
    assert (status, err) == (0, [])
    report = json.loads(out.read_text(encoding="utf-8"))["report"]
    assert validate({"version": "3.4", "report": report}) is None
    assert report["id"] == "nightly"
    # Without a manifest the shards come in the order of their first input.
    order = manifest or list(dict.fromkeys(n.removesuffix("-retry") for n in COMPLETE))
    assert list(merged_tasks(report)) == list(expected_tasks(shard_run, order))
    assert {s["state"] for s in report["extra"]["merge"]["shards"]} == {"complete"}
    keys = {k for k, _ in final_nodes(report)}
    assert report["extra"]["merge"]["flaky"] == len(shard_run.flaky & keys)


def nested(run, where):
    """The set as a CI server collects it: a folder per run, each holding
    results.json and the job's journal, named by its process id."""
    for n, plan in enumerate(run.runs):
        folder = where / "out" / plan["name"]
        folder.mkdir(parents=True)
        if plan["name"] in run.documents:
            shutil.copy(run.documents[plan["name"]], folder / "results.json")
        shutil.copy(run.journals[plan["name"]], folder / f"job-{4000 + n}.journal")
    return where / "out"


@pytest.mark.parametrize("layout", ["flat", "nested"])
def test_folder_counts_each_run_once(shard_run, merged, cli, tmp_path, layout):
    """The folder holds every run's document and its own journal too: each
    run counts once, as its document tells it."""
    out = tmp_path / "merged.json"
    folder = shard_run.folder if layout == "flat" else nested(shard_run, tmp_path)
    status, _, err = cli("merge", folder, "-o", out, "--manifest", shard_run.manifest)
    assert (status, len(err)) == (1, 2)
    report = json.loads(out.read_text(encoding="utf-8"))["report"]
    assert report["tasks"] == merged.report["tasks"]
    assert report["summary"] == merged.report["summary"]


UNUSABLE = {
    "text": b"shard-1 passed\n",
    "empty": b"",
    "array": b"[1, 2]",
    "object": b'{"shard": "shard-1"}',
    "binary": bytes(range(256)) * 20,
}


@pytest.mark.parametrize("inside", [False, True], ids=["file", "folder"])
@pytest.mark.parametrize("content", UNUSABLE.values(), ids=UNUSABLE.keys())
def test_unusable_input(shard_run, tmp_path, capsys, content, inside):
    from cli_output import error_line
    from kivra.reporter import _cli

    where = tmp_path / "in"
    where.mkdir()
    bad = where / ("stray.json" if inside else "stray.dat")
    bad.write_bytes(content)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "merged.json"
    out.write_bytes(b"old")
    status = _cli.main(["merge", *shard_run.inputs("shard-1"), str(where if inside else bad), "-o", str(out)])
    line = error_line(capsys)
    assert status == 2
    assert bad.name in line
    assert [p.name for p in out_dir.iterdir()] == ["merged.json"] and out.read_bytes() == b"old"

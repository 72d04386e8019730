"""kivra-report merge: the figures it rolls up, the attempts it keeps and
the inputs it refuses, on documents of the library's own jobs."""

import datetime
import json
import os
import pathlib

import pytest
from generated import generated_document

from kivra.reporter import _cli, merge
from kivra.reporter.campaign import Campaign
from kivra.results import Errored, Failed, Passed, Passx, Skipped, TestResult

RESULTS = {"p": Passed, "x": Passx, "f": Failed, "e": Errored, "s": Skipped}
FIGURES = ("summary", "pluginsummary", "result", "health_result", "health_summary")


class Clock:
    """Times a quarter second apart, from a start of the test's choosing."""

    def __init__(self, start):
        self.now = start

    def __call__(self):
        self.now += datetime.timedelta(seconds=0.25)
        return self.now


@pytest.fixture
def clock(monkeypatch):
    import kivra.utils.utils as utils

    clock = Clock(datetime.datetime(2027, 1, 2, 8, 0, 0))
    monkeypatch.setattr(utils, "get_time", clock)
    return clock


def job(name, scripts, health=False):
    """A stopped campaign: scripts is [(testscript, "tc1:p tc2:f=why ...")]
    (a result's letter, and its reason after "=")."""
    c = Campaign(id=name, seq_num=0)
    c.start(job_type="ci", suite_name="suite", host=f"host-{name}")
    for n, (script, cases) in enumerate(scripts):
        t = c.add_task(id=os.path.basename(script), seq_num=n)
        t.start(testscript=script)
        for i, case in enumerate(cases.split()):
            cid, res = case.split(":")
            res, _, why = res.partition("=")
            result = TestResult(RESULTS[res].value, why) if why else RESULTS[res]
            s = t.add_section(id=cid, seq_num=i, type="Testcase")
            s.start(**({"health": [{"result": "failed" if res == "f" else "passed"}]} if health else {}))
            step = s.add_section(id="step", seq_num=0, type="Step")
            step.start()
            step.stop(result=result)
            s.stop(result=result)
        t.stop()
    c.stop(num_tasks=len(scripts))
    return c


def write(path, campaign):
    path.write_text(campaign.dump_json())
    return str(path)


def merged(tmp_path, *inputs, argv=()):
    out = tmp_path / "merged.json"
    status = _cli.main(["merge", *map(str, inputs), "-o", str(out), *argv])
    return status, (json.loads(out.read_text())["report"] if out.exists() else None)


def figures(node):
    return {k: v for k, v in node.items() if k in FIGURES}


def test_shards_roll_up_as_one_live_job_of_all_their_tasks(tmp_path, clock):
    # Two failures alike but for their reasons: the first one's stands for the job.
    scripts = [("s/a.py", "t1:p t2:f=first t3:s"), ("s/b.py", "t1:f=second t2:x"), ("s/c.py", "t1:p")]
    whole = job("whole", scripts, health=True)
    paths = [write(tmp_path / f"{i}.json", job(f"shard{i}", [s], health=True)) for i, s in enumerate(scripts)]
    status, report = merged(tmp_path, *paths)
    assert status == 0
    expected = json.loads(whole.dump_json())["report"]
    got = figures(report)
    assert got.pop("summary") == {**expected.pop("summary"), "flaky": 0} | {"total": 6, "success_rate": 50.0}
    assert got["result"] == {"value": "failed", "reason": "first"}
    assert got == {k: v for k, v in figures(expected).items() if k != "summary"}
    # The tasks themselves are the shards' own, byte for byte.
    assert [json.dumps(t) for t in report["tasks"]] == [
        json.dumps(json.loads(pathlib.Path(p).read_text())["report"]["tasks"][0]) for p in paths]


@pytest.mark.parametrize("seed", range(6))
def test_generated_jobs_split_into_shards_roll_up_to_the_whole(seed, tmp_path):
    document = generated_document(seed, tmp_path)
    report = document["report"]
    tasks = report.get("tasks") or []
    paths = []
    for i in range(3):
        part = dict(report, id=f"part{i}", tasks=[])
        for n, task in enumerate(tasks[i::3]):
            # Each its own script, so that no task is taken for another's retry.
            part["tasks"].append(dict(task, testscript=f"script-{i}-{n}"))
        path = tmp_path / f"part{i}.json"
        path.write_text(json.dumps(dict(document, report=part)))
        paths.append(path)
    status, got = merged(tmp_path, *paths)
    assert status == 0
    for key in ("pluginsummary", "result", "health_result", "health_summary"):
        assert got.get(key) == report.get(key), key
    summary = dict(got["summary"])
    assert summary.pop("flaky") == 0
    assert summary == report["summary"]
    assert len(got["tasks"]) == len(tasks)


def test_a_retried_shard_keeps_each_testcase_once_at_its_last_attempt(tmp_path, clock):
    first = write(tmp_path / "first.json", job("s1", [("s/a.py", "t1:p t2:f t3:e t4:f")]))
    retry = write(tmp_path / "retry.json", job("s1", [("s/a.py", "t2:p t3:f t4:f")]))
    # Given in either order, the later start is the last attempt.
    for order in ([first, retry], [retry, first]):
        status, report = merged(tmp_path, *order)
        assert status == 0
        kept = {(t["name"], s["id"]): s for t in report["tasks"] for s in t.get("sections", [])}
        assert sorted(kept) == [("a.py", "t1"), ("a.py", "t2"), ("a.py", "t3"), ("a.py", "t4")]
        results = {k[1]: s["result"]["value"] for k, s in kept.items()}
        assert results == {"t1": "passed", "t2": "passed", "t3": "failed", "t4": "failed"}
        attempts = {k[1]: [a["result"] for a in s.get("extra", {}).get("attempts", [])] for k, s in kept.items()}
        assert attempts == {"t1": [], "t2": ["failed", "passed"], "t3": ["errored", "failed"], "t4": ["failed", "failed"]}
        assert [k[1] for k, s in kept.items() if s.get("extra", {}).get("flaky")] == ["t2"]
        # No testcase counts twice; the first run's task counts what it keeps.
        summary = report["summary"]
        assert (summary["passed"], summary["failed"], summary.get("errored", 0), summary["total"]) == (2, 2, 0, 4)
        assert (summary["flaky"], report["extra"]["merge"]["retried"], report["extra"]["merge"]["flaky"]) == (1, 3, 1)
        first_task = report["tasks"][0]
        assert [s["id"] for s in first_task["sections"]] == ["t1"]
        live = job("live", [("s/a.py", "t1:p")])
        assert figures(first_task) == figures(json.loads(live.dump_json())["report"]["tasks"][0])


def test_a_script_rerun_inside_a_job_is_one_testcase_with_two_attempts(tmp_path, clock):
    path = write(tmp_path / "job.json", job("j", [("s/a.py", "t1:p t2:f"), ("s/b.py", "t1:f"), ("s/a.py", "t2:p")]))
    status, report = merged(tmp_path, path)
    assert status == 0
    cases = [(t["testscript"], s["id"], s["result"]["value"], len(s.get("extra", {}).get("attempts", [])))
             for t in report["tasks"] for s in t["sections"]]
    # b.py's t1 is another script's testcase, not an attempt of a.py's.
    assert cases == [("s/a.py", "t1", "passed", 0), ("s/b.py", "t1", "failed", 0), ("s/a.py", "t2", "passed", 2)]
    assert report["result"]["value"] == "failed"
    assert report["summary"]["flaky"] == 1


def test_a_task_whose_every_testcase_ran_again_is_left_out(tmp_path, clock):
    first = write(tmp_path / "a.json", job("s1", [("s/a.py", "t1:f t2:f")]))
    retry = write(tmp_path / "b.json", job("s1", [("s/a.py", "t1:p t2:p")]))
    status, report = merged(tmp_path, first, retry)
    assert status == 0
    assert len(report["tasks"]) == 1 and report["result"] == {"value": "passed"}
    assert report["summary"]["flaky"] == 2


def test_merging_a_merged_document_again_changes_nothing(tmp_path, clock):
    first = write(tmp_path / "a.json", job("s1", [("s/a.py", "t1:f t2:p")]))
    retry = write(tmp_path / "b.json", job("s1", [("s/a.py", "t1:p")]))
    assert merged(tmp_path, first, retry)[0] == 0
    once = (tmp_path / "merged.json").rename(tmp_path / "once.json")
    # Merged again with one of its own inputs: the attempts are not doubled.
    status, report = merged(tmp_path, once, retry)
    assert status == 0
    [case] = [s for t in report["tasks"] for s in t["sections"] if s["id"] == "t1"]
    assert [(a["shard"], a["result"]) for a in case["extra"]["attempts"]] == [("s1", "failed"), ("s1", "passed")]


def test_wall_clock_and_summed_run_times(tmp_path, clock):
    a = job("a", [("s/a.py", "t1:p")])
    clock.now += datetime.timedelta(hours=1)
    b = job("b", [("s/b.py", "t1:p")])
    status, report = merged(tmp_path, write(tmp_path / "a.json", a), write(tmp_path / "b.json", b))
    assert status == 0
    assert (report["starttime"], report["stoptime"]) == (str(a.starttime), str(b.stoptime))
    assert report["runtime"] == (b.stoptime - a.starttime).total_seconds()
    assert report["extra"]["merge"]["runtime_sum"] == pytest.approx(a.runtime + b.runtime)
    # What every shard shares stays; what differs (the host) does not.
    assert (report["job_type"], report["suite_name"], "host" in report) == ("ci", "suite", False)


def test_the_manifest_names_missing_and_killed_shards(tmp_path, clock, capsys):
    done = write(tmp_path / "a.json", job("a", [("s/a.py", "t1:p")]))
    killed = job("k", [("s/k.py", "t1:p")])
    killed.update_extra({"interrupted": True})  # as recovery marks a killed job
    killed_path = write(tmp_path / "k.json", killed)
    manifest = tmp_path / "manifest"
    manifest.write_text("# the shards of tonight's run\na\nk\n\nm\n")
    status, report = merged(tmp_path, done, killed_path, argv=["--manifest", str(manifest)])
    assert status == 1
    err = capsys.readouterr().err.splitlines()
    assert [line.split(":")[1].strip() for line in err] == ["shard k", "shard m"]
    states = [(s["name"], s["state"]) for s in report["extra"]["merge"]["shards"]]
    assert states == [("a", "complete"), ("k", "killed"), ("m", "missing")]
    missing = report["tasks"][-1]
    assert (missing["id"], missing["result"]["value"], missing["extra"]) == ("m", "errored", {"shard": "m", "missing": True})
    assert report["result"]["value"] == "errored"
    # The same shards, complete: exit 0.
    manifest.write_text("a\n")
    assert merged(tmp_path, done, argv=["--manifest", str(manifest)])[0] == 0


def test_a_document_and_its_own_journal_are_one_run(tmp_path, clock, monkeypatch):
    journal = tmp_path / "job.journal"
    monkeypatch.setenv("KIVRA_REPORTER_JOURNAL", str(journal))
    c = job("a", [("s/a.py", "t1:p t2:f")])
    monkeypatch.delenv("KIVRA_REPORTER_JOURNAL")
    write(tmp_path / "results.json", c)
    del c
    status, report = merged(tmp_path, tmp_path)
    assert status == 0
    assert report["summary"]["total"] == 2 and report["extra"]["merge"]["retried"] == 0
    [shard] = report["extra"]["merge"]["shards"]
    assert [i["kind"] for i in shard["inputs"]] == ["document"]


@pytest.mark.parametrize("content,says", [
    (b"", "empty file"),
    (b"  \n", "empty file (only white space)"),
    (b"[1, 2]", "not a results document (its top level is an array"),
    (b'{"version": "3.4"}', 'the document has no "report" mapping'),
    (b'{"report": {"tasks": [}', "not JSON"),
    (b"key: value\n", "not JSON"),
    (b'{"report": {"type": "Task", "id": "t"}}', "its report is not a job's"),
])
def test_unusable_input_exits_2_naming_it_and_writes_nothing(content, says, tmp_path, clock, capsys):
    good = write(tmp_path / "good.json", job("a", [("s/a.py", "t1:p")]))
    bad = tmp_path / "bad.json"
    bad.write_bytes(content)
    status, report = merged(tmp_path, good, bad)
    assert (status, report) == (2, None)
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith(f"kivra-report: {bad}: ") and says in line
    assert os.listdir(tmp_path) == ["good.json", "bad.json"] or sorted(os.listdir(tmp_path)) == ["bad.json", "good.json"]


def test_a_folder_gives_its_documents_and_journals_only(tmp_path, clock):
    shard = tmp_path / "shard"
    (shard / "logs").mkdir(parents=True)
    write(shard / "results.json", job("a", [("s/a.py", "t1:p")]))
    (shard / "results.yaml").write_text("version: '3.4'\n")
    (shard / "logs" / "a.log").write_text("log\n")
    (shard / "ResultsSummary.xml").write_text("<x/>")
    status, report = merged(tmp_path, shard)
    assert status == 0 and report["summary"]["total"] == 1
    assert merged(tmp_path, tmp_path / "logs-none")[0] == 2


def test_a_journal_that_recorded_nothing_is_a_problem_not_a_failure(tmp_path, clock, capsys):
    good = write(tmp_path / "good.json", job("a", [("s/a.py", "t1:p")]))
    empty = tmp_path / "dead.journal"
    empty.write_bytes(b'{"journal":"kivra-reporter","format":1}\n')
    status, report = merged(tmp_path, good, empty)
    assert status == 1 and report["summary"]["total"] == 1
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith(f"kivra-report: {empty}: ") and line.endswith("which shard it was is not known")


@pytest.mark.parametrize("text,when", [
    ("2027-01-02 09:00:00.123456", datetime.datetime(2027, 1, 2, 9, 0, 0, 123456)),
    ("2027-01-02 09:00:00", datetime.datetime(2027, 1, 2, 9, 0, 0)),
    # Read alike by every interpreter, as 3.11 reads them.
    ("2027-01-02 09:00:00.5", datetime.datetime(2027, 1, 2, 9, 0, 0, 500000)),
    ("2027-01-02T09:00:00Z", datetime.datetime(2027, 1, 2, 9, 0, 0)),
    ("2027-01-02T09:00:00+0200", datetime.datetime(2027, 1, 2, 7, 0, 0)),
    ("2027-01-02 09:00", datetime.datetime(2027, 1, 2, 9, 0, 0)),
    ("2027-13-02 09:00:00", None),
    ("yesterday", None),
    (1.5, None),
])
def test_times_are_read_alike_on_every_interpreter(text, when):
    from kivra.reporter.merge.inputs import moment

    assert moment(text) == when

"""Journals made by hand: what the reader takes from a header page, from the
bytes past the records and from each record of either format, and the
recoveries it refuses (times out of range, a tree too deep for its
documents) with one line naming why."""

import datetime
import json
import time

import pytest

from kivra.reporter import campaign as model
from kivra.reporter import journal
from kivra.reporter.journal import replay
from kivra.reporter.schema import validate
from kivra.results import Aborted, Failed

import journal_files
from journal_files import PAGE, micros
from test_journal import ENV, journal_path, clocked, own_mapping, preorder, run_cli, started_task, late_child  # noqa: F401

ADD_CAMPAIGN = {"e": "add", "n": 0, "p": None, "k": "Campaign", "a": {"id": "j", "seq_num": 0, "type": "Campaign"}}
ADD_TASK = {"e": "add", "n": 1, "p": 0, "k": "Task", "a": {"id": "t", "seq_num": 1, "type": None}}
T0 = micros(datetime.datetime(2026, 3, 1, 10, 0, 0))


def small(stop_task=True):
    """A campaign and a task, started (and the task stopped), in format 2."""
    recs = [ADD_CAMPAIGN, {"e": "start", "n": 0, "t": T0}, ADD_TASK, {"e": "start", "n": 1, "t": T0 + 1}]
    if stop_task:
        recs.append({"e": "stop", "n": 1, "t": T0 + 2, "r": "failed"})
    return recs


def one_line(run):
    assert run.stdout == "" and run.stderr.count("\n") == 1, run.stderr
    return run.stderr


# --- the header page and the bytes past the records --------------------------

@pytest.mark.parametrize("committed, why, kept", [
    (100, "its committed length 100 lies inside it", 5),
    (1 << 30, f"its committed length {1 << 30} lies past the end of the file", 5),
    (PAGE + 10, f"its committed length {PAGE + 10} does not end a record", 0),
    ("after the first record", "does not end a record", 1),
])
def test_a_damaged_header_page_is_named_and_salvage_keeps_the_whole_records(tmp_path, committed, why, kept):
    path = tmp_path / "job.journal"
    if committed == "after the first record":
        committed = PAGE + len(journal_files.line(ADD_CAMPAIGN)) + 1 + 7  # into the second
    journal_files.make(path, small(), committed=committed)
    with pytest.raises(journal.JournalError) as err:
        journal.rebuild(path)
    assert (err.value.status, err.value.line) == (1, 1)
    assert str(err.value).startswith(f"{path}:1: damaged header page: ") and why in str(err.value)
    run = run_cli(path)
    assert run.returncode == 1 and why in one_line(run)
    assert "--salvage keeps the complete records after it" in run.stderr
    if not kept:
        with pytest.raises(journal.JournalError, match="holds no campaign"):
            journal.rebuild(path, salvage=True)
        return
    rec = journal.rebuild(path, salvage=True)
    assert len(rec.nodes) == (2 if kept == 5 else 1)
    assert rec.notes[0] == f"line 1: damaged header page ({str(err.value).split(': ', 2)[2]}); " \
                           f"the {kept} complete records after it were kept"
    run = run_cli(path, "--salvage")
    assert run.returncode == 0 and "note: line 1: damaged header page" in run.stderr
    assert validate(json.loads((tmp_path / "results.json").read_text())) is None


STOP = journal_files.line({"e": "stop", "n": 0, "t": T0 + 3})


@pytest.mark.parametrize("committed, tail, note", [
    (None, bytes(1 << 16), None),  # the allocation ahead, zero-filled
    (None, STOP + b"\n" + bytes(100), f"line 7: {len(STOP) + 1} bytes past the committed length"),
    (None, STOP[:9] + bytes(100), "line 7: 9 bytes past the committed length"),
    (0, STOP[:9], "line 7: an incomplete last record (9 bytes) was dropped"),  # written with write()
    (0, bytes(100), None),
])
def test_what_lies_past_the_records_is_left_out(tmp_path, committed, tail, note):
    whole, cut = tmp_path / "whole.journal", tmp_path / "cut.journal"
    journal_files.make(whole, small(), committed=committed)
    raw = journal_files.make(cut, small(), committed=committed, tail=tail)
    if committed is None:
        assert int.from_bytes(raw[PAGE - 8:PAGE], "little") == len(raw) - len(tail)
    expected, rec = journal.rebuild(whole), journal.rebuild(cut)
    if note is None:
        assert rec.notes == []
    else:
        assert len(rec.notes) == 1 and rec.notes[0].startswith(note), rec.notes
    # The campaign's stop is not among the records: it is stopped as interrupted.
    assert rec.nodes[0].extra == {"interrupted": True}
    assert [own_mapping(n) for n in rec.nodes] == [own_mapping(n) for n in expected.nodes]


# --- a format 2 record a step -------------------------------------------------

def live_job(log):
    """A job made by its own operations, no journal kept, and the format 2
    records of each: times as "t", or as their text in "T"."""
    c = model.Campaign(id="j", seq_num=0)
    c.start(job_type="ci")
    t = c.add_task(id="t", seq_num=1)
    t.start(logfile=str(log), testscript="/scripts/t.py")
    s = t.add_section(id="s", seq_num=1, type="Testcase")
    s.start(logfile=str(log), description="first")
    with open(log, "a") as f:
        f.write("output of s\n")
    s.update({"owner": "team", "health": [{"result": "failed"}]})
    s.add_detail("a detail")
    inner = s.add_section(id="inner", seq_num=1)
    inner.start(logfile=str(log))
    inner.stop(result=Failed, result_rollup=True, runtime=1.5)  # a run time of its own
    s.stop(result=Failed)
    t.stop()
    open_ = t.add_section(id="open", seq_num=2)  # still open when the job ends
    open_.start()
    c.stop(num_tasks=1)
    return c, [
        {"e": "add", "n": 0, "p": None, "k": "Campaign", "a": {"id": "j", "seq_num": 0, "type": "Campaign"}},
        {"e": "start", "n": 0, "t": c.starttime, "w": {"job_type": "ci"}},
        {"e": "add", "n": 1, "p": 0, "k": "Task", "a": {"id": "t", "seq_num": 1, "type": None}},
        {"e": "start", "n": 1, "t": t.starttime, "l": str(log), "w": {"testscript": "/scripts/t.py"}},
        {"e": "add", "n": 2, "p": 1, "k": "Section", "a": {"id": "s", "seq_num": 1, "type": "Testcase"}},
        {"e": "start", "n": 2, "t": s.starttime, "l": True, "w": {"description": "first"},
         "b": s.logs["begin"]},
        {"e": "update", "n": 2, "d": {"owner": "team", "health": [{"result": "failed"}]}},
        {"e": "detail", "n": 2, "d": "a detail"},
        {"e": "add", "n": 3, "p": 2, "k": "Section", "a": {"id": "inner", "seq_num": 1, "type": None}},
        {"e": "start", "n": 3, "t": inner.starttime, "l": True, "b": inner.logs["begin"]},
        {"e": "stop", "n": 3, "t": inner.stoptime, "r": "failed", "w": {"result_rollup": True, "runtime": 1.5},
         "z": inner.logs["size"]},
        {"e": "stop", "n": 2, "t": s.stoptime, "r": "failed", "z": s.logs["size"]},
        {"e": "stop", "n": 1, "t": t.stoptime},
        {"e": "add", "n": 4, "p": 1, "k": "Section", "a": {"id": "open", "seq_num": 2, "type": None}},
        {"e": "start", "n": 4, "t": open_.starttime},
        {"e": "stop", "n": 0, "t": c.stoptime, "w": {"num_tasks": 1}},
    ]


@pytest.mark.parametrize("times", ["t", "T"])
def test_format_2_records_replay_the_operations_they_record(tmp_path, clocked, times):
    log = tmp_path / "t.log"
    log.write_text("before\n")
    c, recs = live_job(log)
    for rec in recs:
        if "t" in rec:
            when = rec.pop("t")
            rec[times] = micros(when) if times == "t" else str(when)
    path = tmp_path / "job.journal"
    journal_files.make(path, recs)
    log.write_text("changed since\n")  # the figures come from the records
    rec = journal.rebuild(path)
    assert rec.notes == []
    assert (rec.complete, rec.interrupted) == (4, 1)
    live = list(preorder(c))
    assert [own_mapping(n) for n in rec.nodes[:4]] == [own_mapping(n) for n in live[:4]]
    opened = rec.nodes[4]  # stopped at its own start, the latest time below it
    assert (opened.result, opened.stoptime, opened.extra) == (Aborted, live[4].starttime, {"interrupted": True})


@pytest.mark.parametrize("rec, note", [
    ({"e": "start", "n": 1, "t": T0, "l": True}, "line 4: node 1's start was given the log file of an earlier start"),
    ({"e": "stop", "n": 1, "t": T0, "r": "splendid"}, "line 4: node 1's stop could not be replayed (ValueError"),
    ({"e": "stop", "n": 1, "x": "TypeError: no"}, "line 4: node 1's stop record holds no state (TypeError: no)"),
    ({"e": "update", "n": 1}, "line 4: node 1's update record holds no state (no reason given)"),
])
def test_a_record_that_cannot_be_replayed_leaves_a_note(tmp_path, rec, note):
    path = tmp_path / "job.journal"
    journal_files.make(path, [ADD_CAMPAIGN, ADD_TASK, rec])
    notes = journal.rebuild(path).notes
    assert len(notes) == 1 and notes[0].startswith(note), notes


@pytest.mark.parametrize("health", [None, [{"result": "errored"}]])
def test_a_whole_state_stop_rolls_up_as_the_live_stop_did(journal_path, health):
    c, t = started_task()
    outer = t.add_section(id="outer", seq_num=1)
    outer.start()
    middle = outer.add_section(id="middle", seq_num=1)
    middle.start()
    if health:
        middle.update({"health": health})
    inner = middle.add_section(id="inner", seq_num=1)
    inner.start()
    inner.stop(result=Failed)  # gives middle its health result on the way up
    middle.description = "assigned"  # behind the journal's back: a whole state at its stop
    middle.stop()
    outer.stop()
    t.stop()
    c.stop(num_tasks=1)
    assert "s" in [r for _, _, r in journal_files.records(journal_path) if r["e"] == "stop"][1]
    rec = journal.rebuild(journal_path)
    assert rec.notes == []
    assert [own_mapping(n) for n in rec.nodes] == [own_mapping(n) for n in preorder(c)]


def test_an_open_node_below_a_stopped_one_leaves_it_as_it_was(journal_path):
    c, t = started_task()
    late, _ = late_child(t, result=Failed)  # its child is never stopped
    t.stop()
    as_stopped = [own_mapping(late), own_mapping(t)]
    rec = journal.rebuild(journal_path)
    assert rec.nodes[3].result == Aborted and rec.nodes[3].extra == {"interrupted": True}
    assert [own_mapping(rec.nodes[2]), own_mapping(rec.nodes[1])] == as_stopped


# --- times out of range ---------------------------------------------------

def out_of_range(fmt, t):
    """A journal whose fifth line, the task's start, is at time t."""
    recs = [dict(ADD_CAMPAIGN), {"e": "start", "n": 0, "t": T0}, dict(ADD_TASK), {"e": "start", "n": 1, "t": t},
            {"e": "add", "n": 2, "p": 1, "k": "Section", "a": {"id": "s", "seq_num": 1, "type": None}}]
    if fmt == 1:
        clock = 1_772_359_200_000_000
        for rec in recs:
            rec.setdefault("t", clock)
            if rec["e"] == "start":
                rec["d"] = ["2026-03-01 10:00:00", {}, None]
    return recs


YEAR_10000 = micros(datetime.datetime(9999, 12, 31)) + 2 * 86_400_000_000  # as format 1 counts too


@pytest.mark.parametrize("fmt, t", [
    (1, YEAR_10000), (1, -YEAR_10000), (1, 10 ** 30),
    (2, micros(datetime.datetime.max) + 1), (2, micros(datetime.datetime.min) - 1), (2, -(10 ** 30)),
])
def test_a_time_out_of_range_is_damage_of_its_record(tmp_path, fmt, t):
    path = tmp_path / "job.journal"
    journal_files.make(path, out_of_range(fmt, t), fmt)
    message = f"{path}:5: damaged record: time {t} is out of the years a date-time holds"
    with pytest.raises(journal.JournalError) as err:
        journal.rebuild(path)
    assert (str(err.value), err.value.status, err.value.line) == (message, 1, 5)
    run = run_cli(path)
    assert run.returncode == 1 and message in one_line(run)
    run = run_cli(path, "--salvage")
    assert run.returncode == 0, run.stderr
    assert "note: line 5: damaged record (time" in run.stderr
    doc = json.loads((tmp_path / "results.json").read_text())
    assert validate(doc) is None and [n["id"] for n in doc["report"]["tasks"]] == ["t"]
    assert "starttime" not in doc["report"]["tasks"][0]


@pytest.mark.parametrize("t", [datetime.datetime.min, datetime.datetime.max])
def test_format_2_times_reach_the_years_a_date_time_holds(tmp_path, t):
    path = tmp_path / "job.journal"
    journal_files.make(path, out_of_range(2, micros(t)))
    rec = journal.rebuild(path)
    assert rec.nodes[1].starttime == t and rec.nodes[1].stoptime == t


# --- a tree deeper than its documents go -------------------------------------

def deep_live_journal(path, monkeypatch, levels):
    """A journal the live library writes of sections nested to levels
    levels, none stopped: it makes them, but cannot write their documents
    (the YAML one) at the default recursion limit."""
    monkeypatch.setenv(ENV, str(path))
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    node = c.add_task(id="t", seq_num=1)
    node.start()
    for i in range(levels - 2):
        node = node.add_section(id=f"s{i}", seq_num=i)
        node.start()
    monkeypatch.delenv(ENV)
    with pytest.raises(RecursionError):
        c.dump_yaml()
    return c


@pytest.mark.parametrize("made", ["format 1", "format 2", "live"])
def test_a_tree_too_deep_for_its_documents_is_refused_in_one_line(tmp_path, monkeypatch, made):
    path = tmp_path / "job.journal"
    if made == "live":
        live = deep_live_journal(path, monkeypatch, 10_000)  # noqa: F841 (its journal stays open)
    else:
        fmt = int(made[-1])
        journal_files.make(path, journal_files.chain(10_000, fmt), fmt)
    message = f"{path}: the tree is 10,000 levels deep; the documents cannot be written deeper than 300"
    began = time.perf_counter()
    with pytest.raises(journal.JournalError) as err:
        journal.rebuild(path)
    assert time.perf_counter() - began < 5
    assert (str(err.value), err.value.status) == (message, 2)
    run = run_cli(path)
    assert run.returncode == 2 and one_line(run) == f"kivra-report: {message}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["job.journal"]


def test_a_very_deep_tree_is_measured_in_time_linear_in_its_journal(tmp_path):
    path = tmp_path / "job.journal"
    journal_files.make(path, journal_files.chain(100_000))
    began = time.perf_counter()
    with pytest.raises(journal.JournalError, match="the tree is 100,000 levels deep"):
        journal.rebuild(path)
    assert time.perf_counter() - began < 5


@pytest.mark.parametrize("fmt", [1, 2])
@pytest.mark.parametrize("levels", [replay.MAX_DEPTH, replay.MAX_DEPTH + 1])
def test_the_deepest_tree_recovered_is_written_whole(tmp_path, fmt, levels):
    path = tmp_path / "job.journal"
    journal_files.make(path, journal_files.chain(levels, fmt), fmt)
    run = run_cli(path, "--exports")
    if levels > replay.MAX_DEPTH:
        assert run.returncode == 2 and f"the tree is {levels} levels deep" in one_line(run)
        return
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert f"{levels} nodes recovered, 0 complete, {levels} interrupted" in run.stdout
    doc = json.loads((tmp_path / "results.json").read_text())
    node, depth = doc["report"], 1
    while node.get("tasks") or node.get("sections"):
        node, depth = (node.get("tasks") or node.get("sections"))[0], depth + 1
    assert depth == levels and node["result"] == {"value": "aborted"}
    assert node["idlist"] == [f"n{n}" for n in range(1, levels)]
    for name in ("results.yaml", "ResultsDetails.xml", "ResultsSummary.xml", "junit.xml", "report.html"):
        assert (tmp_path / name).stat().st_size > 0, name
    assert f"id: n{levels - 1}\n" in (tmp_path / "results.yaml").read_text()  # down to the deepest


def test_a_deep_job_that_ran_to_the_end_recovers_as_it_was(journal_path):
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    chain = [c.add_task(id="t", seq_num=1)]
    chain[0].start()
    for i in range(148):
        chain.append(chain[-1].add_section(id=f"s{i}", seq_num=i))
        chain[-1].start()
        chain[-1].update({"health": [{"result": "failed"}]} if i % 7 == 0 else {"n": i})
    for i, node in enumerate(reversed(chain)):
        node.stop(**({"result": Failed} if i % 3 == 0 else {}))
    c.stop(num_tasks=1)
    rec = journal.rebuild(journal_path)
    assert (rec.depth, rec.notes) == (150, [])
    assert rec.campaign.dump_json() == c.dump_json()

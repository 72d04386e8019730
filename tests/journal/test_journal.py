"""The crash-safe journal: what a tree writes with KIVRA_REPORTER_JOURNAL
set, and what kivra.reporter.journal rebuilds from it."""

import datetime
import importlib.metadata
import itertools
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import warnings

import pytest

from kivra.reporter import campaign as model
from kivra.reporter import journal
from kivra.reporter.schema import validate
from kivra.results import Aborted, Failed, Passed

import journal_files
import journal_jobs

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo_job.py"
ENV = "KIVRA_REPORTER_JOURNAL"
_runs = itertools.count()


def own_mapping(node):
    """A node's mapping without its children, as the document writes it."""
    data = {k: v for k, v in node.to_report_data().items() if k not in ("tasks", "sections")}
    return json.dumps(data, cls=model.JSONDumper)


def preorder(node):
    yield node
    for child in getattr(node, "tasks", None) or getattr(node, "sections", None) or ():
        yield from preorder(child)


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIVRA_REPORTER_JOURNAL")}
    env.update(extra)
    return env


@pytest.fixture
def clocked(monkeypatch):
    monkeypatch.setattr(model, "get_time", journal_jobs.Clock())


@pytest.fixture
def journal_path(tmp_path, monkeypatch, clocked):
    path = tmp_path / "job.journal"
    monkeypatch.setenv(ENV, str(path))
    monkeypatch.delenv("KIVRA_REPORTER_JOURNAL_SYNC", raising=False)
    return path


def record(seed, where, **kwargs):
    """Runs job seed with its log files in a new folder under where; returns
    the campaign and the RuntimeWarnings it gave."""
    logdir = pathlib.Path(where) / f"logs-{next(_runs)}"
    logdir.mkdir()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = journal_jobs.run_job(seed, str(logdir), **kwargs)
    return c, [w for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.fixture(params=[1, 2], ids=["format 1", "format 2"])
def recorded(request, tmp_path, journal_path):
    """recorded(seed): the journal of the finished job seed at journal_path,
    in the format the test runs for (format 1 as its writer left it in
    tests/journal/format1, format 2 recorded now), and the job's results
    JSON text."""
    def journal_of(seed):
        if request.param == 1:
            shutil.copyfile(journal_files.FORMAT1 / f"job-{seed}.journal", journal_path)
            return journal_path, (journal_files.FORMAT1 / f"job-{seed}.json").read_text()
        return journal_path, record(seed, tmp_path)[0].dump_json()
    return journal_of


# --- jobs that ran to the end ------------------------------------------------

def test_demo_job_documents_come_back_as_written(tmp_path):
    out, rec = tmp_path / "demo", tmp_path / "recovered"
    rec.mkdir()
    path = tmp_path / "demo.journal"
    run = subprocess.run([sys.executable, str(DEMO), "--out", str(out)], capture_output=True,
                         text=True, timeout=120, env=child_env(**{ENV: str(path)}))
    assert run.returncode == 0, run.stderr
    cli = subprocess.run([sys.executable, "-m", "kivra.reporter", "recover", str(path), "--out", str(rec)],
                         capture_output=True, text=True, timeout=120, env=child_env())
    assert cli.returncode == 0, cli.stderr
    assert cli.stderr == ""
    nodes = journal.rebuild(path).complete
    assert nodes == len([r for _, _, r in journal_files.records(path) if r["e"] == "add"]) > 0
    assert cli.stdout == f"{path}: {nodes} nodes recovered, {nodes} complete, 0 interrupted; documents in {rec}\n"
    for name in ("results.json", "ResultsDetails.xml", "ResultsSummary.xml"):
        assert (rec / name).read_bytes() == (out / name).read_bytes(), name
    assert journal.recover(path) == (out / "results.json").read_text()


@pytest.mark.parametrize("seed", range(16))
def test_generated_job_recovers_byte_identical(tmp_path, journal_path, monkeypatch, seed):
    c, warned = record(seed, tmp_path)
    assert warned == []
    # The journal changes nothing of the tree itself.
    monkeypatch.delenv(ENV)
    monkeypatch.setattr(model, "get_time", journal_jobs.Clock())
    assert record(seed, tmp_path)[0].dump_json() == c.dump_json()
    rec = journal.rebuild(journal_path)
    assert rec.notes == []
    assert (rec.complete, rec.interrupted) == (len(rec.nodes), 0)
    assert rec.campaign.dump_json() == c.dump_json()
    assert [own_mapping(n) for n in rec.nodes] == [own_mapping(n) for n in preorder(c)]


@pytest.mark.parametrize("seed", [6, 7])
def test_a_format_1_journal_recovers_byte_identical(seed):
    rec = journal.rebuild(journal_files.FORMAT1 / f"job-{seed}.journal")
    assert rec.notes == []
    assert (rec.complete, rec.interrupted) == (len(rec.nodes), 0)
    assert rec.campaign.dump_json() == (journal_files.FORMAT1 / f"job-{seed}.json").read_text()


@pytest.mark.parametrize("mode", ["none", "task", "always", ""])
def test_every_sync_mode_writes_the_same_journal(tmp_path, journal_path, monkeypatch, mode):
    monkeypatch.setenv("KIVRA_REPORTER_JOURNAL_SYNC", mode)
    c, warned = record(3, tmp_path)
    assert warned == []
    assert journal.recover(journal_path) == c.dump_json()


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to count the syncs")
@pytest.mark.parametrize("mode", ["none", "task", "always"])
def test_sync_modes_sync_where_they_say(tmp_path, mode):
    path, trace = tmp_path / "job.journal", tmp_path / "trace"
    logs = tmp_path / "logs"
    logs.mkdir()
    run = subprocess.run(
        ["strace", "-f", "-e", "trace=fsync,fdatasync,msync", "-o", str(trace), sys.executable,
         str(ROOT / "tests" / "support" / "journal_jobs.py"), "3", str(logs), "0"],
        capture_output=True, text=True, timeout=120,
        env=child_env(**{ENV: str(path), "KIVRA_REPORTER_JOURNAL_SYNC": mode}))
    if run.returncode != 0 and "ptrace" in run.stderr:
        pytest.skip("tracing is not allowed here")
    assert run.returncode == 0, run.stderr
    done = [line for line in trace.read_text().splitlines() if line.rstrip().endswith("= 0")]
    # Every sync point syncs the header page, which holds the committed
    # length: 4096 bytes at the start of the mapping, which the first names.
    pages = [re.search(r"msync\((0x[0-9a-f]+), 4096, MS_SYNC\)", line) for line in done]
    pages = [m.group(1) for m in pages if m]
    header_syncs = pages.count(pages[0]) if pages else 0
    fsyncs = sum("fsync(" in line for line in done)
    records = journal_jobs.header_and_records(path)[2]
    kinds = {r["n"]: r["k"] for r in records if r["e"] == "add"}
    task_stops = sum(1 for r in records if r["e"] == "stop" and kinds[r["n"]] in ("Task", "Campaign"))
    expected = {"none": 0, "task": 1 + task_stops, "always": 1 + len(records)}[mode]
    # The close, which cuts the file to its records, syncs it once more.
    assert (header_syncs, fsyncs) == (expected, 0 if mode == "none" else 1)


def test_unknown_sync_mode_warns_once_and_journals_anyway(tmp_path, journal_path, monkeypatch):
    monkeypatch.setenv("KIVRA_REPORTER_JOURNAL_SYNC", "sometimes")
    c, warned = record(4, tmp_path)
    assert len(warned) == 1 and "'sometimes'" in str(warned[0].message)
    assert journal.recover(journal_path) == c.dump_json()


def test_header_line(journal_path):
    before = datetime.datetime.now(datetime.timezone.utc)
    model.Campaign(id="j", seq_num=0)
    header = journal_jobs.header_and_records(journal_path)[0]
    assert list(header) == HEADER_KEYS
    assert header["journal"] == "kivra-reporter" and header["format"] == 2 and header["page"] == 4096
    assert header["module"] == importlib.metadata.version("kivra-reporter")
    assert header["pid"] == os.getpid()
    started = datetime.datetime.fromisoformat(header["started"].replace("Z", "+00:00"))
    assert before <= started <= datetime.datetime.now(datetime.timezone.utc)


@pytest.mark.parametrize("value", [None, ""])
def test_no_journal_without_the_variable(tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    if value is None:
        monkeypatch.delenv(ENV, raising=False)
    else:
        monkeypatch.setenv(ENV, value)
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    c.stop()
    assert list(tmp_path.iterdir()) == []


HEADER_KEYS = ["journal", "format", "module", "started", "pid", "page"]

# Makes its campaign (and so its journal) once its imports are done, then
# waits to be killed.
JOB_THAT_WAITS = """
import time
from kivra.reporter.campaign import Campaign
Campaign(id="j", seq_num=0)
time.sleep(60)
"""


def seen(path):
    """What tells a file at path from another, or from none."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_size, st.st_mtime_ns


def test_a_job_killed_as_its_journal_appears_leaves_the_header(tmp_path):
    # Each child is killed the moment its journal can be seen under its name
    # (or the older file there changes): that file must already hold the
    # whole header line, and nothing else may be left in the folder.
    children = []
    for i in range(4):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        path = folder / "job.journal"
        proc = subprocess.Popen([sys.executable, "-c", JOB_THAT_WAITS], env=child_env(**{ENV: str(path)}),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        children.append((proc, path, seen(path)))
    try:
        pending = list(children)
        deadline = time.monotonic() + 30
        while pending and time.monotonic() < deadline:
            for child in list(pending):
                proc, path, old = child
                if seen(path) != old:
                    proc.kill()
                    pending.remove(child)
                elif proc.poll() is not None:
                    pytest.fail(f"the job ended before its journal appeared: {proc.stderr.read()}")
        assert not pending, "no journal appeared"
    finally:
        for proc, _, _ in children:
            proc.kill()
            proc.wait()
            proc.stderr.close()
    for proc, path, _ in children:
        assert proc.returncode == -signal.SIGKILL
        assert list(path.parent.iterdir()) == [path]
        header = journal_jobs.header_and_records(path)[0]
        assert list(header) == HEADER_KEYS and header["pid"] == proc.pid


def test_value_changed_in_place_after_its_last_record_comes_back_as_it_was(journal_path):
    kept = {"n": 1}
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t", seq_num=1)
    t.start(parameters=kept)
    t.stop()
    c.stop(num_tasks=1)
    kept["n"] = 2  # after the task's and the campaign's last records
    recovered = journal.recover(journal_path)
    assert '"parameters": {"n": 1}' in recovered
    kept["n"] = 1
    assert recovered == c.dump_json()


def started_task():
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t", seq_num=1)
    t.start()
    return c, t


def late_child(t, **stop):
    """A section of t stopped before the section it holds, still open."""
    late = t.add_section(id="late", seq_num=1)
    inner = late.add_section(id="inner", seq_num=1)
    late.start()
    inner.start()
    late.stop(**stop)
    return late, inner


def test_a_stopped_node_changed_by_a_late_child_comes_back_with_its_roll_up(journal_path):
    c, t = started_task()
    late, inner = late_child(t)
    t.stop()  # before its section: its result is computed from it
    inner.stop(result=Failed)  # rolls up into late; t's result follows
    c.stop()
    rec = journal.rebuild(journal_path)
    assert [own_mapping(n) for n in rec.nodes] == [own_mapping(n) for n in preorder(c)]
    assert rec.nodes[1].result == Failed and rec.campaign.dump_json() == c.dump_json()


def test_a_value_json_cannot_hold_warns_once_and_its_record_says_why(journal_path):
    c, t = started_task()
    s = t.add_section(id="s", seq_num=1)
    s.start()
    with pytest.warns(RuntimeWarning, match=r"node 2 cannot be written as JSON \(TypeError: .*set") as w:
        # Not plain data: from here on the node's whole state is written, and
        # that state cannot be written either.
        s.update({"bad": {1, 2}})
        s.add_detail({3})
        s.stop(result=Passed)
        u = t.add_section(id="u", seq_num=2)
        u.start()
        u.update({"worse": {4}})
        u.stop()
    assert len(w) == 1
    t.stop()
    c.stop()
    failed = [r for r in journal_jobs.header_and_records(journal_path)[2] if "x" in r]
    assert [(r["e"], r["n"]) for r in failed] == [("update", 2), ("detail", 2), ("stop", 2),
                                                  ("update", 3), ("stop", 3)]
    assert all(r["x"].startswith("TypeError: ") for r in failed)
    rec = journal.rebuild(journal_path)
    assert any("node 2" in note for note in rec.notes)
    assert validate(json.loads(rec.campaign.dump_json())) is None


def test_recovery_keeps_no_journal_of_its_own(tmp_path, journal_path, monkeypatch):
    # The job's campaign is kept: once dropped, it closes its journal,
    # which cuts the file to its records.
    job, _ = record(5, tmp_path)
    before = journal_path.read_bytes()
    monkeypatch.setenv(ENV, str(journal_path))  # as in the job's own environment
    journal.rebuild(journal_path)
    assert journal_path.read_bytes() == before
    assert os.environ[ENV] == str(journal_path)
    assert job.stoptime is not None


# --- interrupted jobs -------------------------------------------------------

def test_open_nodes_are_stopped_as_aborted_at_their_last_record(journal_path):
    c, t = started_task()
    done = t.add_section(id="done", seq_num=1)
    done.start()
    done.stop(result=Failed)
    open_ = t.add_section(id="open", seq_num=2)
    open_.start()
    inner = open_.add_section(id="inner", seq_num=1)
    inner.start()
    inner.update({"note": "last words"})
    # The job is killed here: nothing is stopped any more. What was open
    # stops at the latest time recorded of it or below it: inner's start.
    last_t = [r["t"] for _, _, r in journal_files.records(journal_path) if "t" in r][-1]

    rec = journal.rebuild(journal_path)
    assert (rec.complete, rec.interrupted) == (1, 4)
    r_c, r_t, r_done, r_open, r_inner = rec.nodes
    assert own_mapping(r_done) == own_mapping(done)
    end = journal_files.EPOCH + datetime.timedelta(microseconds=last_t)
    assert end == inner.starttime
    for node in (r_inner, r_open, r_t, r_c):
        assert node.extra["interrupted"] is True
        assert node.stoptime == end
        assert node.runtime == (end - node.starttime).total_seconds()
    assert r_inner.extra["note"] == "last words"
    for node in (r_inner, r_open, r_t):
        assert node.result == Aborted
    assert r_c.result == Aborted  # the campaign's result comes from its tasks
    assert dict(r_t.summary.items()) == {"failed": 1, "aborted": 1}
    assert dict(r_c.summary.items()) == {"failed": 1, "aborted": 1}
    doc = json.loads(rec.campaign.dump_json())
    assert validate(doc) is None


def test_an_open_node_whose_stop_fails_is_still_aborted(journal_path):
    c, t = started_task()
    s = t.add_section(id="s", seq_num=1)
    s.start(starttime="not a time")  # a stop then cannot take the run time
    rec = journal.rebuild(journal_path)
    assert [n for n in rec.notes if "node 2: its stop failed (TypeError" in n]
    assert rec.nodes[2].result == Aborted and rec.nodes[2].extra == {"interrupted": True}
    assert rec.nodes[1].result == Aborted


@pytest.mark.long
def test_torn_last_line_at_every_byte(tmp_path, recorded):
    journal_path, _ = recorded(6)
    fmt, head, lines = journal_files.parts(journal_path)
    if fmt == 2:  # only a journal written with write() can end in a torn record
        head = journal_files.page(head[:head.index(b"\n") + 1], 0)
    raw = journal_files.put_together(journal_path, fmt, head, lines)
    last = len(raw) - len(lines[-1]) - 1  # start of the campaign's stop record
    full = journal.rebuild(journal_path)
    torn_line = len(lines) + 1  # the number of the last line, the header's being 1
    cut_path = tmp_path / "cut.journal"
    for size in range(last, len(raw)):
        cut_path.write_bytes(raw[:size])
        rec = journal.rebuild(cut_path)
        torn = size > last
        assert [n for n in rec.notes if "incomplete last record" in n] == (
            [f"line {torn_line}: an incomplete last record ({size - last} bytes) was dropped"]
            if torn else [])
        assert (rec.complete, rec.interrupted) == (full.complete - 1, 1)
        assert [own_mapping(n) for n in rec.nodes[1:]] == [own_mapping(n) for n in full.nodes[1:]]
        assert validate(json.loads(rec.campaign.dump_json())) is None


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "kivra.reporter", "recover", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=child_env())


@pytest.mark.parametrize("damage", [
    b'{"e": "update", "n": 1, "t": 1, "d": {"cut',  # not JSON
    b'{"e": "explode", "n": 1, "t": 1}',  # no such event
    b'{"e": "update", "n": 9999, "t": 1, "d": {}}',  # no such node
    b'{"e": "add", "n": 1, "p": 0, "t": 1, "k": "Task", "a": {}}',  # a number given twice
    b'[1, 2, 3]',  # not a record
    b'{"e": "update", "n": 1, "t": 1, "d": "\xff\xfe"}',  # not UTF-8
])
def test_damage_in_the_middle(tmp_path, recorded, damage):
    journal_path, _ = recorded(7)
    fmt, head, lines = journal_files.parts(journal_path)
    k = (len(lines) + 2) // 2  # a line number: the header's is 1, the first record's 2
    lines[k - 2] = damage
    journal_files.put_together(journal_path, fmt, head, lines)

    with pytest.raises(journal.JournalError, match=rf":{k}: damaged record") as err:
        journal.rebuild(journal_path)
    assert err.value.status == 1
    run = run_cli(journal_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and f"{journal_path}:{k}: damaged record" in run.stderr

    run = run_cli(journal_path, "--salvage")
    assert run.returncode == 0, run.stderr
    assert f"note: line {k}: damaged record" in run.stderr
    salvaged = journal.rebuild(journal_path, salvage=True)
    added = sum(b'"e":"add"' in line for line in lines[:k - 2])
    assert len(salvaged.nodes) == added
    doc = json.loads((tmp_path / "results.json").read_text())
    assert validate(doc) is None


@pytest.mark.parametrize("content, status, message", [
    (b"", 1, "empty file: the job stopped before it recorded anything"),
    (b"hello world\n", 2, "is not a kivra-reporter journal"),
    (b'{"version": "3.4", "report": {}}\n', 2, "is not a kivra-reporter journal"),
    (b"\x89PNG\r\n\x1a\n\x00\x00", 2, "is not a kivra-reporter journal"),
    (b'{"journal":"kivra-reporter","format":3,"module":null}\n', 2,
     "journal format 3 is not supported (this reader knows formats 1 and 2)"),
    (b'{"journal":"kivra-rep', 1, "the job stopped before it recorded anything (its header is incomplete)"),
    (b'{"journal":"kivra-reporter","format":1,"module":null,"started":"x","pid":1}\n', 1,
     "the job stopped before it recorded anything (it holds only its header)"),
    (b'{"journal":"kivra-reporter","format":1,"module":null,"started":"x","pid":1}\n{"e":"ad', 1,
     "the job stopped before it recorded anything (its first record is incomplete)"),
    # Format 2: a header page, then the records.
    (b'{"journal":"kivra-reporter","format":2,"module":null}\n', 1,
     "the job stopped before it recorded anything (its header page is incomplete)"),
    (journal_files.page(journal_files.header_line(2), 4096), 1,
     "the job stopped before it recorded anything (it holds only its header)"),
    (journal_files.page(journal_files.header_line(2), 4096) + bytes(1 << 16), 1,  # allocated ahead
     "the job stopped before it recorded anything (it holds only its header)"),
    (journal_files.page(journal_files.header_line(2), 0), 1,  # written with write()
     "the job stopped before it recorded anything (it holds only its header)"),
    (journal_files.page(journal_files.header_line(2), 0) + b'{"e":"ad', 1,
     "the job stopped before it recorded anything (its first record is incomplete)"),
    # Blocks allocated and never written, as a machine crash can leave them.
    (bytes(4096), 1, "the job stopped before it recorded anything (it holds only NUL bytes)"),
], ids=lambda v: f"{v[:24]!r}+{len(v)}B" if isinstance(v, bytes) else None)  # short: ids reach the environment
def test_not_a_journal(tmp_path, content, status, message):
    path = tmp_path / "file"
    path.write_bytes(content)
    with pytest.raises(journal.JournalError, match=re.escape(message)) as err:
        journal.recover(path)
    assert err.value.status == status
    run = run_cli(path)
    assert (run.returncode, run.stdout) == (status, "")
    assert run.stderr.count("\n") == 1 and message in run.stderr


def test_missing_journal_and_unusable_output(tmp_path, journal_path):
    run = run_cli(tmp_path / "missing")
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and "cannot read" in run.stderr
    record(8, tmp_path)
    run = run_cli(journal_path, "--out", tmp_path / "no" / "such" / "dir")
    assert run.returncode == 2 and run.stderr.count("\n") == 1 and "cannot write into" in run.stderr


def test_recover_writes_beside_the_journal_by_default(tmp_path, journal_path):
    c, _ = record(9, tmp_path)
    run = run_cli(journal_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "results.json").read_text() == c.dump_json()
    for name in ("results.yaml", "ResultsDetails.xml", "ResultsSummary.xml"):
        assert (tmp_path / name).stat().st_size > 0


# --- a journal that cannot be written ---------------------------------------

def unwritable_paths(tmp_path):
    yield "missing folder", tmp_path / "no-such-folder" / "job.journal", "No such file or directory"
    yield "a folder", tmp_path, "something is there already"
    yield "a device", pathlib.Path("/dev/full"), "something is there already"
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.mkdir(mode=0o500)
        yield "no permission", locked / "job.journal", "Permission denied"


def test_an_unwritable_journal_warns_once_and_the_tree_goes_on(tmp_path, monkeypatch, clocked):
    monkeypatch.delenv(ENV, raising=False)
    plain, warned = record(10, tmp_path)
    assert warned == []
    expected = plain.dump_json()
    for case, path, error in unwritable_paths(tmp_path):
        monkeypatch.setattr(model, "get_time", journal_jobs.Clock())
        monkeypatch.setenv(ENV, str(path))
        c, warned = record(10, tmp_path)
        assert len(warned) == 1, case
        assert str(path) in str(warned[0].message) and error in str(warned[0].message), case
        assert c.dump_json() == expected, case


def test_a_warning_made_an_error_does_not_fail_the_job(tmp_path, monkeypatch, clocked):
    monkeypatch.setenv(ENV, str(tmp_path / "missing" / "job.journal"))
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        c = journal_jobs.run_job(11, str(tmp_path))
    assert c.stoptime is not None
    assert [type(u.exc_value) for u in seen] == [RuntimeWarning]
    assert "cannot create" in str(seen[0].exc_value)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_a_full_small_file_system(tmp_path, monkeypatch, clocked):
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", str(small)],
                      capture_output=True).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        monkeypatch.delenv(ENV, raising=False)
        expected = record(12, tmp_path)[0].dump_json()
        monkeypatch.setattr(model, "get_time", journal_jobs.Clock())
        path = small / "job.journal"
        monkeypatch.setenv(ENV, str(path))
        c, warned = record(12, tmp_path)
        assert len(warned) == 1 and "No space left on device" in str(warned[0].message)
        assert c.dump_json() == expected
        rec = journal.rebuild(path)  # what reached the disk is a journal of its own
        assert rec.interrupted > 0
        assert validate(json.loads(rec.campaign.dump_json())) is None
    finally:
        subprocess.run(["umount", str(small)], check=True)

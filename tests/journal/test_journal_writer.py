"""What the journal writes, and where: one file of its own per campaign that
nothing else writes into (not a second campaign, not a forked child, not a
link or FIFO at its path), records of what is new in the order of the tree,
and the whole state of a node that changed behind the journal's back."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

from kivra.reporter import campaign as model
from kivra.reporter import journal
from kivra.results import Failed, Passed

from journal_jobs import header_and_records
from test_journal import ENV, child_env, journal_path, clocked, own_mapping, preorder  # noqa: F401

PAGE = 4096


def small_job(c=None, sections=2, result=Passed):
    c = c or model.Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t", seq_num=1)
    t.start()
    for i in range(sections):
        s = t.add_section(id=f"s{i}", seq_num=i)
        s.start()
        s.update({"description": f"section {i}", "owner": "team"})
        s.stop(result=result)
    t.stop()
    c.stop(num_tasks=1)
    return c


# --- the file ---------------------------------------------------------------

def test_a_clean_close_cuts_the_file_to_its_committed_records(tmp_path):
    path = tmp_path / "job.journal"
    run = subprocess.run(
        [sys.executable, "-c", "import test_journal_writer as t; t.small_job(sections=300)"],
        cwd=pathlib.Path(__file__).parent, capture_output=True, text=True, timeout=60,
        env=child_env(**{ENV: str(path), "PYTHONPATH": os.pathsep.join(sys.path)}))
    assert run.returncode == 0, run.stderr
    header, committed, records = header_and_records(path)
    assert header["format"] == 2 and header["page"] == PAGE and header["pid"] > 0
    assert committed == path.stat().st_size  # no allocated tail left
    assert [r["e"] for r in records[:4]] == ["add", "start", "add", "start"]
    assert sum(r["e"] == "stop" for r in records) == 302


def test_an_open_journal_commits_each_record_before_the_next(journal_path):
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    sizes = []
    for i in range(3):
        t = c.add_task(id=f"t{i}", seq_num=i)
        t.start()
        t.stop()
        sizes.append(header_and_records(journal_path)[1])
    # The file is allocated ahead in big steps; the committed length follows
    # the records, and every record below it is whole.
    assert journal_path.stat().st_size >= 1 << 20
    assert sizes == sorted(sizes) and len(set(sizes)) == 3
    assert len(header_and_records(journal_path)[2]) == 2 + 3 * 3


FALLBACK_JOB = """
import resource, sys
sys.path[:0] = {paths!r}
# An address-space limit leaves no room for the journal's reserved range.
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
import test_journal_writer as t
c = t.small_job(sections=50)
with open(sys.argv[1], "w") as f:
    f.write(c.dump_json())
"""


def test_without_room_to_map_the_file_it_is_written_with_write(tmp_path):
    path, doc = tmp_path / "job.journal", tmp_path / "live.json"
    run = subprocess.run([sys.executable, "-c", FALLBACK_JOB.format(paths=sys.path), str(doc)],
                         cwd=pathlib.Path(__file__).parent, capture_output=True, text=True,
                         timeout=60, env=child_env(**{ENV: str(path)}))
    assert run.returncode == 0, run.stderr
    assert "RuntimeWarning" not in run.stderr
    header, committed, records = header_and_records(path)
    assert committed == 0  # every complete line counts
    assert path.stat().st_size == PAGE + sum(len(json.dumps(r, separators=(",", ":"))) + 1
                                             for r in records)
    assert journal.recover(path) == doc.read_text()


# --- nothing else at the path is written, and nothing else writes into it ----

def make_fifo(p):
    os.mkfifo(p)


def make_link(p):
    victim = p.parent / "victim"
    victim.write_text("do not touch\n")
    p.symlink_to(victim)


def make_dangling_link(p):
    p.symlink_to(p.parent / "nowhere" / "job.journal")


def make_file(p):
    p.write_text("an older journal\n")


def make_folder(p):
    p.mkdir()


@pytest.mark.parametrize("make", [make_fifo, make_link, make_dangling_link, make_file, make_folder],
                         ids=lambda f: f.__name__[5:])
def test_something_at_the_path_is_left_as_it_is(tmp_path, make):
    path = tmp_path / "job.journal"
    make(path)
    before = {p.name: (p.lstat().st_mode, p.lstat().st_mtime_ns,
                       p.read_bytes() if p.is_file() and not p.is_symlink() else None)
              for p in tmp_path.iterdir()}
    # A child process: a FIFO opened for writing would hang the job.
    run = subprocess.run(
        [sys.executable, "-c", "import test_journal_writer as t; print(t.small_job().dump_json())"],
        cwd=pathlib.Path(__file__).parent, capture_output=True, text=True, timeout=60,
        env=child_env(**{ENV: str(path), "PYTHONPATH": os.pathsep.join(sys.path)}))
    assert run.returncode == 0, run.stderr
    assert run.stderr.count("RuntimeWarning") == 1
    assert f"'{path}': something is there already" in run.stderr
    assert json.loads(run.stdout)["report"]["result"] == {"value": "passed"}
    after = {p.name: (p.lstat().st_mode, p.lstat().st_mtime_ns,
                      p.read_bytes() if p.is_file() and not p.is_symlink() else None)
             for p in tmp_path.iterdir()}
    assert after == before


def test_a_second_campaign_never_writes_into_the_first_ones_journal(journal_path):
    first = small_job()
    expected = journal.recover(journal_path)
    with pytest.warns(RuntimeWarning, match="something is there already"):
        second = small_job(result=Failed)
    assert second.dump_json() != first.dump_json()
    assert journal.recover(journal_path) == expected == first.dump_json()


@pytest.mark.parametrize("pattern", ["job-{n}.journal", "job-{pid}-{n}.journal"])
def test_n_and_pid_give_each_campaign_a_journal_of_its_own(tmp_path, monkeypatch, clocked, pattern):
    monkeypatch.setenv(ENV, str(tmp_path / pattern))
    jobs = [small_job(result=r) for r in (Passed, Failed, Passed)]
    names = sorted(p.name for p in tmp_path.iterdir())
    assert len(names) == 3 and all(str(os.getpid()) in n for n in names) == ("{pid}" in pattern)
    recovered = sorted(journal.recover(tmp_path / n) for n in names)
    assert recovered == sorted(c.dump_json() for c in jobs)


def test_a_child_process_that_inherits_the_variable_writes_a_journal_of_its_own(tmp_path, monkeypatch, clocked):
    monkeypatch.setenv(ENV, str(tmp_path / "job-{pid}.journal"))
    parent = small_job()
    run = subprocess.run(
        [sys.executable, "-c", "import test_journal_writer as t; print(t.small_job(sections=5).dump_json())"],
        cwd=pathlib.Path(__file__).parent, capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.returncode == 0 and "RuntimeWarning" not in run.stderr, run.stderr
    mine = tmp_path / f"job-{os.getpid()}.journal"
    assert journal.recover(mine) == parent.dump_json()
    (theirs,) = set(tmp_path.iterdir()) - {mine}
    assert journal.recover(theirs) == run.stdout.rstrip("\n")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_writes_nothing_into_its_parents_journal(journal_path):
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t", seq_num=1)
    t.start()
    pid = os.fork()
    if pid == 0:  # the child records on its copy of the tree, then leaves at once
        try:
            for i in range(20):
                s = t.add_section(id=f"child{i}", seq_num=i)
                s.start()
                s.stop(result=Failed)
            t.stop()
            c.stop(num_tasks=1)
            del c, t, s
        finally:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    s = t.add_section(id="parent", seq_num=1)
    s.start()
    s.stop(result=Passed)
    t.stop()
    c.stop(num_tasks=1)
    assert journal.recover(journal_path) == c.dump_json()


def test_threads_recording_at_once_recover_in_the_trees_order(journal_path):
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    barrier = threading.Barrier(4)

    def script(i):
        barrier.wait()
        t = c.add_task(id=f"t{i}", seq_num=i)
        t.start()
        for j in range(150):
            s = t.add_section(id=f"s{j}", seq_num=j)
            s.start()
            s.update({"n": j})
            s.stop(result=Passed if j % 5 else Failed)
        t.stop()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as they can
    try:
        threads = [threading.Thread(target=script, args=(i,)) for i in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(old)
    c.stop(num_tasks=4)
    rec = journal.rebuild(journal_path)
    # The nodes are numbered in the order they entered their lists, which
    # the threads interleave; each list keeps its own order.
    assert [own_mapping(n) for n in preorder(rec.campaign)] == [own_mapping(n) for n in preorder(c)]
    assert rec.campaign.dump_json() == c.dump_json()


# --- a node's records -------------------------------------------------------

def changed_by_assignment(s):
    s.description = "assigned"


def changed_in_extra(s):
    s.extra["owner"] = "someone else"


def changed_in_logs(s):
    s.logs["begin"] = 99


def changed_through_vars(s):
    vars(s)["xref"] = "through vars"


def changed_list_given_before(s):
    s.parameters.append("late")


def given_a_tuple(s):
    s.update({"pair": (1, 2)})


@pytest.mark.parametrize("change", [changed_by_assignment, changed_in_extra, changed_in_logs,
                                    changed_through_vars, changed_list_given_before, given_a_tuple],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("when", ["before its update", "before its stop"])
def test_a_node_changed_behind_the_journals_back_gets_its_whole_state(tmp_path, journal_path, change, when):
    log = tmp_path / "s.log"
    log.write_text("x\n")
    c = model.Campaign(id="j", seq_num=0)
    c.start()
    t = c.add_task(id="t", seq_num=1)
    t.start()
    plain = t.add_section(id="plain", seq_num=1)
    s = t.add_section(id="changed", seq_num=2)
    for node in (plain, s):
        node.start(logfile=str(log))
        node.update({"parameters": ["given"]})
        if node is s and when == "before its update":
            change(s)
        node.update({"owner": "team"})
        if node is s and when == "before its stop":
            change(s)
        node.stop(result=Passed)
    t.stop()
    c.stop(num_tasks=1)
    stops = {r["n"]: r for r in header_and_records(journal_path)[2] if r["e"] == "stop"}
    assert "s" not in stops[2] and stops[2]["r"] == "passed"  # plain: a delta
    assert "s" in stops[3]  # changed: its whole state
    rec = journal.rebuild(journal_path)
    assert [own_mapping(n) for n in rec.nodes] == [own_mapping(n) for n in preorder(c)]
    assert rec.campaign.dump_json() == c.dump_json()


def test_records_carry_only_what_is_new(journal_path, tmp_path):
    log = tmp_path / "script.log"
    log.write_text("")
    c = model.Campaign(id="j", seq_num=0)
    c.start(job_type="ci")
    t = c.add_task(id="t", seq_num=1)
    t.start(logfile=str(log))
    for i in range(2):
        s = t.add_section(id=f"s{i}", seq_num=i)
        s.start(logfile=str(log))
        with open(log, "a") as f:
            f.write("y" * (10 + i))
        s.stop(result=Failed)
    records = header_and_records(journal_path)[2]
    assert records[4:] == [
        {"e": "add", "n": 2, "p": 1, "k": "Section", "a": {"id": "s0", "seq_num": 0, "type": None}},
        {"e": "start", "n": 2, "t": records[5]["t"], "l": True, "b": 0},
        {"e": "stop", "n": 2, "t": records[6]["t"], "r": "failed", "z": 10},
        {"e": "add", "n": 3, "p": 1, "k": "Section", "a": {"id": "s1", "seq_num": 1, "type": None}},
        {"e": "start", "n": 3, "t": records[8]["t"], "l": True, "b": 10},
        {"e": "stop", "n": 3, "t": records[9]["t"], "r": "failed", "z": 11},
    ]
    assert records[3]["l"] == str(log)

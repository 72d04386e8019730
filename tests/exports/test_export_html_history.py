"""HTML export with a run history: each failure labelled new, flaky or a
known failure from the job's earlier runs, with a strip of its last
results; on stores the history package made of jobs the library recorded
on earlier days, and the page of the next run."""

import datetime
import functools
import io
import itertools
import json
import os
import shutil
import sys

import pytest

from kivra.reporter import export
from kivra.reporter.campaign import Campaign
from kivra.reporter.export import page_history
from kivra.results import Errored, Failed, Passed, Skipped

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_export_html import chromium, load, page_data  # noqa: E402,F401  (chromium: the browser fixture)

JOB = "nightly"
THIS = 7  # the run whose page is made; the store holds runs 1..6
# Each testcase's letter in runs 1..7 ("-": not in that run) and the label
# of its failure on the page of run 7.
PLAN = {
    ("s/a.py", "steady"): ("ppppppp", None),
    ("s/a.py", "fresh"): ("ppppppf", "new"),
    ("s/a.py", "added"): ("------f", "new"),
    ("s/a.py", "shaky"): ("pfpfppf", "flaky"),
    ("s/a.py", "broken"): ("ppffffe", "known"),
    ("s/b.py", "gappy"): ("pppfs-f", "known"),  # skipped, then absent, since it failed
    ("s/b.py", "back"): ("ffppppf", "flaky"),  # new over the last three runs only
    ("s/b.py", "quiet"): ("pppppfk", None),  # its step failed, kept out of its passing result: not its failure
}
# Another job of the store fails what this one passes: none of it may show.
OTHER = {("s/a.py", "fresh"): "fffffff", ("s/a.py", "steady"): "fffffff"}
LETTERS = {"p": Passed, "f": Failed, "e": Errored, "s": Skipped, "k": Passed}
NAMES = {"p": "passed", "f": "failed", "e": "errored", "s": "skipped", "-": ""}


@pytest.fixture(scope="module")
def clock():
    """Sets the library's clock: clock(start) makes its times a quarter
    second apart from start on."""
    import kivra.reporter.campaign as campaign
    import kivra.utils.utils as utils

    with pytest.MonkeyPatch.context() as mp:
        def start_at(start):
            ticks = (start + datetime.timedelta(seconds=n / 4) for n in itertools.count(1))
            for module in (utils, campaign):  # the module reads it from its own namespace too
                mp.setattr(module, "get_time", lambda: next(ticks))

        yield start_at


def record(clock, name, day, cases, hour=8, minute=0):
    """The document of a job started on day `day` of 2027-01: cases are
    [(script, testcase, letter)], each testcase's result set by a step of
    it (so its failure begins in the step)."""
    clock(datetime.datetime(2027, 1, day, hour, minute))
    c = Campaign(id=name, seq_num=0)
    c.start(job_type="ci", host="lab-1")
    scripts = list(dict.fromkeys(s for s, _, _ in cases))
    for n, script in enumerate(scripts):
        t = c.add_task(id=script.split("/")[-1].removesuffix(".py"), seq_num=n)
        t.start(testscript=script)
        for i, (_, tc, letter) in enumerate(c for c in cases if c[0] == script):
            s = t.add_section(id=tc, seq_num=i, type="Testcase")
            s.start()
            step = s.add_section(id="step", seq_num=0, type="Step")
            step.start()
            if letter == "k":
                step.stop(result=Failed, result_rollup=False)
            else:
                step.stop(result=LETTERS[letter])
            s.stop(result=LETTERS[letter])
        t.stop()
    c.stop(num_tasks=len(scripts))
    return c.dump_json()


def cases_of(plan, run):
    return [(s, tc, letters[run - 1]) for (s, tc), letters in plan.items() if letters[run - 1] != "-"]


def add(store, *documents):
    from kivra.reporter.history.writer import add_documents

    add_documents([str(d) for d in documents], str(store))


@pytest.fixture(scope="module")
def recorded(tmp_path_factory, clock):
    """The documents of runs 1..7 of the job and of the other job (an hour
    later each day), and a store of runs 1..6 of both."""
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")
    where = tmp_path_factory.mktemp("history")
    plan = {k: letters for k, (letters, _) in PLAN.items()}
    docs = {}
    for run in range(1, THIS + 1):
        for job, letters, hour in ((JOB, plan, 8), ("other", OTHER, 9)):
            docs[job, run] = where / f"{job}-{run}.json"
            docs[job, run].write_text(record(clock, job, run, cases_of(letters, run), hour))
    store = where / "store"
    add(store, *(p for (_, run), p in docs.items() if run < THIS))
    return where, store, docs


def store_copy(recorded, tmp_path, state):
    """The store as the test wants it: as added, with this run added too,
    or compacted (a file a day, each holding both jobs' runs)."""
    _, store, docs = recorded
    copy = tmp_path / "store"
    shutil.copytree(store, copy)
    if state == "with-this":
        add(copy, docs[JOB, THIS])
    elif state == "compacted":
        from kivra.reporter.history.compact import compact

        compact(str(copy), today=datetime.date(2027, 2, 1))
        assert all(len(os.listdir(copy / d)) == 1 for d in os.listdir(copy) if d.startswith("day="))
    return copy


def page_of(document, history):
    out = io.BytesIO()
    export.write_html(functools.partial(export.open_stream, str(document)), out, history=history)
    return out.getvalue()


def text_of(data, v):
    return data["strings"][v] if isinstance(v, int) else v


def strips(data, why=False):
    """What the page data says of each testcase it shows history for, by
    "task/testcase": (label, the runs' results ("-" none), result now), or
    why it has its label."""
    h = data["history"]
    parent = data["parent"]
    out = {}
    for node, case in zip(h["nodes"][::2], h["nodes"][1::2]):
        while parent[node] >= 0 and parent[parent[node]] >= 0:
            node = parent[node]
        label, reason, now, _, cells = h["cases"][case]
        key = "/".join(text_of(data, data["name"][n]) for n in (parent[node], node))
        out[key] = text_of(data, reason) if why else (
            label, "".join(text_of(data, r)[:1] or "-" for r in cells[1::3]), text_of(data, now))
    return out


def planned(runs=6):
    return {f"{s.split('/')[-1][:-3]}/{tc}": (label, letters[THIS - 1 - runs:THIS - 1], NAMES[letters[-1]])
            for (s, tc), (letters, label) in PLAN.items() if label}


# ---------------------------------------------------------------- no browser

@pytest.mark.parametrize("state", ["added", "with-this", "compacted"])
def test_each_failure_gets_its_label_and_results(recorded, tmp_path, capsys, state):
    _, _, docs = recorded
    data = page_data(page_of(docs[JOB, THIS], str(store_copy(recorded, tmp_path, state))))
    assert strips(data) == planned()
    assert capsys.readouterr().err == ""
    runs = [[text_of(data, t), text_of(data, j)] for t, j in data["history"]["runs"]]
    assert runs == [[f"2027-01-0{n} 08:00:00", JOB] for n in range(1, THIS)]
    assert text_of(data, data["history"]["start"]) == "2027-01-07 08:00:00"


def test_only_the_last_runs_count(recorded, tmp_path, monkeypatch):
    monkeypatch.setattr(page_history, "RUNS", 3)
    _, store, docs = recorded
    want = planned(runs=3)
    want["b/back"] = ("new",) + want["b/back"][1:]
    assert strips(page_data(page_of(docs[JOB, THIS], str(store)))) == want


def test_the_page_is_the_same_but_for_its_history(recorded):
    _, store, docs = recorded
    plain = page_data(page_of(docs[JOB, THIS], None))
    with_history = page_data(page_of(docs[JOB, THIS], str(store)))
    assert "history" not in plain
    del with_history["history"]
    # The history's texts go after the page's own in the table.
    n = len(plain["strings"])
    assert with_history["strings"][:n] == plain["strings"] and len(with_history["strings"]) > n
    with_history["strings"] = plain["strings"]
    assert with_history == plain



# ------------------------------------------------------- merged documents

@pytest.fixture(scope="module")
def sharded(tmp_path_factory, clock):
    """A job of two shards on days 1..4, shard-2 run again where a testcase
    failed (day 2: m3; day 4: m2), each day's shards merged as the job; the
    documents by (what, day): "shard-1", "shard-2", "retry", "merged"."""
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")
    from kivra.reporter import merge

    where = tmp_path_factory.mktemp("sharded")
    docs = {}
    for day in range(1, 5):
        runs = {"shard-1": ("shard-1", 8, [("s/a.py", "m1", "f" if day == 4 else "p")]),
                "shard-2": ("shard-2", 8, [("s/b.py", "m2", "f" if day == 4 else "p"),
                                           ("s/b.py", "m3", "f" if day in (2, 4) else "p")])}
        if day in (2, 4):
            runs["retry"] = ("shard-2", 10, [("s/b.py", "m2" if day == 4 else "m3", "p")])
        for what, (job, hour, cases) in runs.items():
            docs[what, day] = where / f"{what}-{day}.json"
            docs[what, day].write_text(record(clock, job, day, cases, hour, 30 if what == "shard-2" else 0))
        docs["merged", day] = where / f"merged-{day}.json"
        merge.merge([str(docs[w, day]) for w in runs], str(docs["merged", day]), name=JOB)
    return where, docs


MERGED = {
    # The merges are kept: a run a day, the job's.
    "merged": ({"a/m1": ("new", "ppp", "failed"), "b/m3": ("flaky", "ppp", "failed"),
                "b/m2": ("flaky", "ppp", "passed")}, "a merge marked it flaky in 1 of the 3 runs before this one"),
    # The shards are kept: each testcase in its own shard's runs.
    "shards": ({"a/m1": ("new", "ppp", "failed"), "b/m3": ("flaky", "pfpp", "failed"),
                "b/m2": ("flaky", "pp-p", "passed")},  # not in day 2's retry
               "its result flipped between passing and failing 3 times in its last 5 runs"),
}


@pytest.mark.parametrize("kept,today", [("merged", False), ("shards", False), ("shards", True)],
                         ids=["merges", "shards", "shards-today"])
def test_a_merge_asks_its_shards_runs(sharded, tmp_path, capsys, kept, today):
    where, docs = sharded
    store = tmp_path / "store"
    whats = ("merged",) if kept == "merged" else ("shard-1", "shard-2", "retry")
    # Today's shards started with the merge or after it: never before it.
    add(store, *(p for (what, day), p in docs.items() if what in whats and (day < 4 or today)))
    data = page_data(page_of(docs["merged", 4], str(store)))
    want, why = MERGED[kept]
    assert strips(data) == want
    assert strips(data, why=True)["b/m3"] == why
    # The merge's flaky testcase is asked about too, marked in this run.
    assert [c[3] for c in data["history"]["cases"]].count(1) == 1
    assert capsys.readouterr().err == ""


# ------------------------------------------------------ without a history

@pytest.mark.parametrize("store,document,said", [
    ("missing", "this", "no such history store"),
    ("empty", "this", "the store holds no runs"),
    ("other job", "this", "no run of job nightly started before this one"),
    ("kept", "first", "no run of job nightly started before this one"),
    ("no duckdb", "this", "the run history needs duckdb, which is not installed"),
    ("kept", "no start", "its job has no start time"),
    ("all damaged", "this", "skipped damaged files of the store"),
    ("missing", "all passed", None),  # nothing to ask about
], ids=["missing", "empty", "other-job", "none-before", "no-duckdb", "no-start", "all-damaged", "all-passed"])
def test_a_page_without_history_says_why(recorded, tmp_path, capsys, monkeypatch, clock, store, document, said):
    _, kept, docs = recorded
    path = docs[JOB, 1 if document == "first" else THIS]
    if document == "no start":
        report = json.loads(path.read_text())
        del report["report"]["starttime"]
        path = tmp_path / "no-start.json"
        path.write_text(json.dumps(report))
    elif document == "all passed":
        path = tmp_path / "passed.json"
        path.write_text(record(clock, JOB, 8, [("s/a.py", "steady", "p")]))
    root = tmp_path / "store"
    if store in ("kept", "no duckdb"):
        shutil.copytree(kept, root)
    elif store == "empty":
        root.mkdir()
    elif store == "other job":
        add(root, *(p for (job, run), p in docs.items() if job == "other" and run < THIS))
    elif store == "all damaged":
        shutil.copytree(kept, root)
        for day in root.glob("day=*"):
            for f in day.glob("nightly*.parquet"):
                f.write_bytes(b"not Parquet")
    if store == "no duckdb":
        monkeypatch.setitem(sys.modules, "duckdb", None)
    plain = page_of(path, None)
    assert capsys.readouterr().err == ""
    assert page_of(path, str(root)) == plain
    err = capsys.readouterr().err.splitlines()
    if said is None:
        assert err == []
    else:
        assert len(err) == 1 and err[0].startswith("kivra-report: html: the page is made without history: ")
        assert said in err[0]


@pytest.mark.parametrize("damaged", ["run", "compacted"])
def test_a_damaged_file_is_skipped_and_named(recorded, tmp_path, capsys, damaged):
    from kivra.reporter.history import store as history_store

    _, kept, docs = recorded
    root = store_copy(recorded, tmp_path, "added")
    name = (history_store.run_file_name(JOB, datetime.datetime(2027, 1, 5, 12)) if damaged == "run"
            else "compacted-0.parquet")
    bad = root / "day=2027-01-05" / name
    bad.write_bytes(b"PAR1 but not Parquet PAR1")
    data = page_data(page_of(docs[JOB, THIS], str(root)))
    assert strips(data) == planned()
    assert len(data["history"]["runs"]) == THIS - 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("kivra-report: html: history: ") and str(bad) in err[0]


# ------------------------------------------------------------------ browser

def test_the_page_shows_each_failures_label_and_strip(chromium, recorded, tmp_path):
    _, store, docs = recorded
    page = tmp_path / "report.html"
    page.write_bytes(page_of(docs[JOB, THIS], str(store)))
    load(chromium, page, height=1000)
    assert chromium.script_errors() == []
    shown = chromium.eval("[...document.querySelectorAll('#failures li')].map(li => [li.querySelector('a').textContent,"
                          " li.querySelector('.hist-label')?.dataset.label, li.querySelector('.hist-label')?.textContent,"
                          " [...li.querySelectorAll('.hist-strip .hist-cell')].map(c => [c.className, c.title])])")
    want = planned()
    assert [path for path, *_ in shown] == [f"{key.replace('/', ' / ')} / step" for key in want] + ["b / quiet / step"]
    assert shown.pop() == ["b / quiet / step", None, None, []]
    for (path, label, text, cells), (key, (planned_label, letters, now)) in zip(shown, want.items()):
        assert (label, text) == (planned_label, {"known": "known failure"}.get(planned_label, planned_label)), key
        # A cell a run before this one, oldest first, then this run's, framed.
        assert cells[:-1] == [[f"hist-cell r-{NAMES[x] or 'absent'}", f"2027-01-0{n} 08:00:00: {NAMES[x] or 'not run'}"]
                              for n, x in enumerate(letters, start=1)], key
        assert cells[-1] == [f"hist-cell r-{now} hist-this", f"2027-01-07 08:00:00 (this run): {now}"], key
    assert chromium.eval("document.getElementById('history-runs').textContent") == "6 runs before this one, from 2027-01-01"
    # The details of a failure: its label, strip and why.
    chromium.eval("location.hash = '#a.broken.step'")
    assert chromium.eval("[document.querySelector('#d-history .hist-label').dataset.label,"
                         " document.querySelectorAll('#d-history .hist-cell').length,"
                         " document.getElementById('d-history-why').textContent]") == [
        "known", THIS, "it has failed since the run of 2027-01-03 08:00:00; in 4 of the 6 runs before this one"]
    assert chromium.eval("[...document.querySelectorAll('#tree .row .hist-label')].map(e => e.dataset.label)") == [
        "known"]
    # KIVRA_SCREENSHOT_HISTORY=docs/report-history.png keeps the README's picture.
    target = os.environ.get("KIVRA_SCREENSHOT_HISTORY") or str(tmp_path / "history.png")
    chromium.eval("window.scrollTo(0, 0)")  # the failures with their labels, and the details
    chromium.screenshot(target)
    with open(target, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_a_merged_page_tells_the_shards_runs_apart(chromium, sharded, tmp_path):
    where, docs = sharded
    store = tmp_path / "store"
    add(store, *(p for (what, day), p in docs.items() if what != "merged" and day < 4))
    page = tmp_path / "merged.html"
    page.write_bytes(page_of(docs["merged", 4], str(store)))
    load(chromium, page, height=900)
    assert chromium.script_errors() == []
    # The flaky testcase passed in the end: not a failure, its history in its details.
    chromium.eval("location.hash = '#b.m2'")
    cells = chromium.eval("[...document.querySelectorAll('#d-history .hist-cell')].map(c => c.title)")
    assert cells == ["2027-01-01 08:30:00 shard-2: passed", "2027-01-02 08:30:00 shard-2: passed",
                     "2027-01-02 10:00:00 shard-2: not run", "2027-01-03 08:30:00 shard-2: passed",
                     "2027-01-04 08:00:00 (this run): passed, flaky"]
    assert chromium.eval("document.querySelector('#d-history .hist-label').textContent") == "flaky"
    assert chromium.eval("[...document.querySelectorAll('#failures .hist-label')].map(e => e.textContent)") == [
        "new", "flaky"]
    chromium.screenshot(str(tmp_path / "merged-history.png"))

"""HTML export with a run history: each failure labelled new, flaky or a
known failure from the job's earlier runs, with a strip of its last
results; on stores the history package made of jobs the library recorded
on earlier days, and the page of the next run."""

import datetime
import functools
import io
import itertools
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
}
# Another job of the store fails what this one passes: none of it may show.
OTHER = {("s/a.py", "fresh"): "fffffff", ("s/a.py", "steady"): "fffffff"}
LETTERS = {"p": Passed, "f": Failed, "e": Errored, "s": Skipped}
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


def record(clock, name, day, cases, hour=8):
    """The document of a job started on day `day` of 2027-01: cases are
    [(script, testcase, letter)], each testcase's result set by a step of
    it (so its failure begins in the step)."""
    clock(datetime.datetime(2027, 1, day, hour, 0, 0))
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


def strips(data):
    """What the page data says of each testcase it shows history for, by
    "task/testcase": (label, the runs' results ("-" none), result now)."""
    h = data["history"]
    parent = data["parent"]
    out = {}
    for node, case in zip(h["nodes"][::2], h["nodes"][1::2]):
        while parent[node] >= 0 and parent[parent[node]] >= 0:
            node = parent[node]
        label, _, now, _, cells = h["cases"][case]
        key = "/".join(text_of(data, data["name"][n]) for n in (parent[node], node))
        out[key] = (label, "".join(text_of(data, r)[:1] or "-" for r in cells[1::3]), text_of(data, now))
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


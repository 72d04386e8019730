"""Real runs for the history tests that compare engines: small jobs recorded
with the library on several days, added to a store with `history add`.

Two jobs share the store ("nightly", ten runs, and "weekly", three), so a
day's compacted file holds runs of both and a query must keep to its own.
Every result name occurs; the plan plants flips, slowdowns, newly failing
and newly passing, added and removed testcases, a script without
testcases, a reason with quotes and non-ASCII text, and one nightly run
that is a merge of a shard and its retry (attempts and the flaky mark).
"""

import argparse
import contextlib
import dataclasses
import datetime
import io
import os
import shutil

from history_plan import Clock

from kivra.results import TestResult

NIGHTLY = "nightly"
WEEKLY = "weekly"
# Letters: p passed, x passx, f failed, e errored, a aborted, b blocked,
# s skipped, "-" not in that run.
NIGHTLY_PLAN = {
    ("s/a.py", "t1"): "pppppppppp",
    ("s/a.py", "t2"): "pfpfppfpfp",  # flips often
    ("s/a.py", "t3"): "pppppppppe",  # newly failing (errored)
    ("s/a.py", "t4"): "fffffffffx",  # newly passing (passx)
    ("s/a.py", "t5"): "pspspspsps",  # skipped runs are passed over by flaky
    ("s/b.py", "t1"): "pppppppppp",  # slower in the last run only
    ("s/b.py", "t2"): "pppppppppp",  # slower from run 6 on
    ("s/b.py", "t3"): "pabpapbpaf",  # aborted and blocked count as failing
    ("s/c.py", "t1"): "ppppppppp-",  # removed
    ("s/d.py", "t1"): "---------p",  # added
    ("s/e.py", "te"): "pppppppppp",  # failed then passed in the merged run
    ("s/ü.py", "café"): "ppfppfppfp",
}
WEEKLY_PLAN = {
    ("s/a.py", "t1"): "fpf",
    ("s/a.py", "t2"): "ppp",
    ("s/w.py", "t1"): "pfp",
}
# Extra steps (each a clock tick longer) of a testcase in a run (1-based).
SLOWER = {("s/b.py", "t1"): {10: 6}, ("s/b.py", "t2"): {6: 3, 7: 3, 8: 4, 9: 3, 10: 4},
          ("s/a.py", "t1"): {2: 1, 5: 2, 9: 1}}
# Days before today that each run starts on (several on one day); the last
# nightly run is today's, so compaction leaves its day as added.
NIGHTLY_DAYS = [9, 8, 8, 7, 6, 5, 4, 4, 2, 0]
WEEKLY_DAYS = [8, 4, 0]
MERGED_RUN = 4
LETTERS = {"p": "passed", "x": "passx", "f": "failed", "e": "errored", "a": "aborted", "b": "blocked",
           "s": "skipped"}
REASON = "expected 'ok', got \"ko\" — ünïcode"


def result(letter):
    value = LETTERS[letter]
    return TestResult(value, reason=REASON if value in ("failed", "errored") else None)


def record(job, cases, with_setup=False):
    """A stopped campaign of cases: [(script, testcase, letter, extra steps)];
    with_setup adds a script of no testcases."""
    from kivra.reporter.campaign import Campaign

    c = Campaign(id=job, seq_num=0)
    c.start(job_type="ci", host="lab-1")
    scripts = list(dict.fromkeys(script for script, *_ in cases))
    n = 0
    if with_setup:
        t = c.add_task(id="setup", seq_num=n)
        t.start(testscript="s/setup.py")
        t.stop()
        n += 1
    for script in scripts:
        t = c.add_task(id=os.path.basename(script).removesuffix(".py"), seq_num=n)
        n += 1
        t.start(testscript=script)
        for i, (_, tc, letter, steps) in enumerate(case for case in cases if case[0] == script):
            s = t.add_section(id=tc, seq_num=i, type="Testcase")
            s.start()
            for k in range(1 + steps):
                step = s.add_section(id=f"step{k}", seq_num=k, type="Step")
                step.start()
                step.stop(result=result(letter))
            s.stop(result=result(letter))
        t.stop()
    c.stop(num_tasks=n)
    return c


def cases_of(plan, run):
    return [(script, tc, letters[run - 1], SLOWER.get((script, tc), {}).get(run, 0) if plan is NIGHTLY_PLAN else 0)
            for (script, tc), letters in plan.items() if letters[run - 1] != "-"]


@dataclasses.dataclass
class Runs:
    documents: list  # every document added, in the order recorded
    store: str  # as `history add` left it: one file a run
    compacted: str  # a copy after `history compact`: one file a finished day


def start_of(days_ago, n):
    today = datetime.date.today()
    # Spread over the day so that runs of one day differ in start.
    return datetime.datetime.combine(today - datetime.timedelta(days=days_ago), datetime.time(0, 0, 1)) \
        + datetime.timedelta(minutes=7 * n)


def history(*argv):
    """`kivra-report history ARGV...` in this process, through the history's
    own parser and commands: (exit status, standard output)."""
    from kivra.reporter.history import cli

    parser = argparse.ArgumentParser(prog="kivra-report")
    cli.add_parser(parser.add_subparsers(dest="command"))
    args = parser.parse_args(["history", *map(str, argv)])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = args.func(args)
    return status, out.getvalue()


def record_runs(where, monkeypatch):
    """Records both jobs' runs into folder where, adds them to where/store
    with `history add`, and copies that store to where/compacted and
    compacts it. monkeypatch: a pytest.MonkeyPatch for get_time."""
    import kivra.reporter.campaign as campaign
    import kivra.utils.utils as utils
    from kivra.reporter.merge import merge

    clock = Clock(0.125)  # get_time's stand-in, from where the recorder sets it
    monkeypatch.setattr(utils, "get_time", clock)
    monkeypatch.setattr(campaign, "get_time", clock)  # the module reads it from its own namespace
    documents = []

    def write(name, c):
        path = os.path.join(where, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(c.dump_json())
        return path

    for n, days_ago in enumerate(NIGHTLY_DAYS, start=1):
        clock.now = start_of(days_ago, n)
        cases = cases_of(NIGHTLY_PLAN, n)
        if n != MERGED_RUN:
            documents.append(write(f"nightly{n}.json", record(NIGHTLY, cases, with_setup=n % 2 == 0)))
            continue
        first = [(s, t, "f" if (s, t) == ("s/e.py", "te") else letter, k) for s, t, letter, k in cases]
        shard = write("shard.json", record("nightly-s1", first))
        retry = write("retry.json", record("nightly-s1", [("s/e.py", "te", "p", 0)]))
        path = os.path.join(where, f"nightly{n}.json")
        merge([shard, retry], path, name=NIGHTLY)
        documents.append(path)
    for n, days_ago in enumerate(WEEKLY_DAYS, start=1):
        clock.now = start_of(days_ago, n) + datetime.timedelta(hours=12)
        documents.append(write(f"weekly{n}.json", record(WEEKLY, cases_of(WEEKLY_PLAN, n))))
    store = os.path.join(where, "store")
    status, out = history("add", *documents, "--store", store)
    assert status == 0 and out.count(": added run ") == len(documents), out
    compacted = os.path.join(where, "compacted")
    shutil.copytree(store, compacted)
    status, out = history("compact", "--store", compacted)
    assert status == 0 and out.startswith("day="), out
    return Runs(documents, store, compacted)

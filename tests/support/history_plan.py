"""Real runs for the history tests: one job recorded on six days (the last
one today), its third run a merge of a shard and its retry, with planted
flips, slowdowns, newly failing and passing, added and removed testcases."""

import contextlib
import dataclasses
import datetime
import io
import json
import pathlib

from kivra.reporter import _cli
from kivra.reporter.campaign import Campaign
from kivra.results import Failed, Passed

JOB = "nightly"
RUNS = 6
MERGED_RUN = 3  # s/e.py te failed in its shard and passed when the shard ran again
# Each testcase's result in runs 1..6 ("-": not in that run).
PLAN = {
    ("s/a.py", "t1"): "pppppp",
    ("s/a.py", "t2"): "pfpfpp",  # flips four times
    ("s/a.py", "t3"): "pppppf",  # newly failing
    ("s/a.py", "t4"): "fffffp",  # newly passing
    ("s/b.py", "t1"): "pppppp",  # three times as long in the last run only
    ("s/b.py", "t2"): "pppppp",  # longer from run 4 on
    ("s/c.py", "t1"): "ppppp-",  # removed
    ("s/d.py", "t1"): "-----p",  # added
    ("s/e.py", "te"): "pppppp",
}
# Extra steps (each two clock ticks longer) of a testcase in a run.
SLOWER = {("s/b.py", "t1"): {6: 3}, ("s/b.py", "t2"): {4: 2, 5: 2, 6: 2}}
RESULTS = {"p": Passed, "f": Failed}


class Clock:
    """Times ``step`` seconds apart (a quarter second), from where the test sets it."""

    def __init__(self, step=0.25):
        self.now = datetime.datetime(2000, 1, 1)
        self.step = datetime.timedelta(seconds=step)

    def __call__(self):
        self.now += self.step
        return self.now


def record(name, cases):
    """A stopped campaign of cases: [(script, testcase, letter, extra steps)]."""
    c = Campaign(id=name, seq_num=0)
    c.start(job_type="ci", host="lab-1")
    scripts = list(dict.fromkeys(script for script, *_ in cases))
    for n, script in enumerate(scripts):
        t = c.add_task(id=script.split("/")[-1].removesuffix(".py"), seq_num=n)
        t.start(testscript=script)
        for i, (_, tc, letter, steps) in enumerate(c for c in cases if c[0] == script):
            s = t.add_section(id=tc, seq_num=i, type="Testcase")
            s.start()
            for k in range(1 + steps):
                step = s.add_section(id=f"step{k}", seq_num=k, type="Step")
                step.start()
                step.stop(result=RESULTS[letter])
            s.stop(result=RESULTS[letter])
        t.stop()
    c.stop(num_tasks=len(scripts))
    return c


def cases_of(run):
    return [(script, tc, letters[run - 1], SLOWER.get((script, tc), {}).get(run, 0))
            for (script, tc), letters in PLAN.items() if letters[run - 1] != "-"]


def run_cli(*argv):
    """kivra-report in this process: (status, stdout, stderr lines)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = _cli.main([str(a) for a in argv])
        except SystemExit as exc:  # argparse's own errors
            status = exc.code
    return status, out.getvalue(), err.getvalue().splitlines()


@dataclasses.dataclass
class Recorded:
    store: pathlib.Path
    documents: list  # the runs' documents, in run order
    run_ids: list

    def query(self, *argv, store=None):
        """A history query's --json answer (and its exit status must be 0)."""
        status, out, err = run_cli("history", *argv, "--json", "--store", store or self.store)
        assert (status, err) == (0, []), err
        return json.loads(out)


def day(n):
    """Run n's start: five finished days, then today."""
    return datetime.datetime.combine(datetime.date.today() - datetime.timedelta(days=RUNS - n),
                                     datetime.time(0, 0, 1))



"""Generated jobs for the journal tests, full of awkward values.

``run_job(seed, logdir)`` records one job, the same for the same seed (with
a deterministic clock), in the calling process. Run as a program,
``journal_jobs.py SEED LOGDIR PAUSE`` records it in a fresh process (the
journal named by KIVRA_REPORTER_JOURNAL), printing "ready" once set up and
sleeping PAUSE seconds after each operation, so that a test can kill it at
any moment.
"""

import collections
import datetime
import json
import os
import pathlib
import random
import sys
import time

from kivra.datastructures import AttrDict
from kivra.reporter import campaign as model
from kivra.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped, TestResult

RESULTS = (Passed, Passed, Failed, Skipped, Errored, Blocked, Passx, Aborted)
ZONE = datetime.timezone(datetime.timedelta(hours=5, minutes=30))


class Text(str):
    """A str subclass, written as its text."""


class Mapping(dict):
    """A dict subclass, written as a plain mapping."""


class Clock:
    """get_time stand-in: each call a quarter second after the last."""

    def __init__(self):
        self.t = datetime.datetime(2026, 3, 1, 10, 0, 0)

    def __call__(self):
        self.t += datetime.timedelta(microseconds=250_001)
        return self.t


def awkward(rng, depth=0):
    """One value of the kinds the JSON writer meets (no sets: the results
    document cannot hold them)."""
    kinds = [
        lambda: "Grüße ☃ 😀 \u2028",
        lambda: "ctl \x00\x07\x1b[31m\t\r\n end",
        lambda: "lone \udc80 surrogate",
        lambda: Text("a str subclass"),
        lambda: float("nan"),
        lambda: rng.choice([float("inf"), float("-inf"), -0.0, 1e16, 1e-7, 0.1 + 0.2]),
        lambda: rng.choice([10 ** 30, -(2 ** 63), 0, True, False, None]),
        lambda: datetime.datetime(2026, 1, 2, 3, 4, 5, rng.choice([0, 123456])),
        lambda: datetime.datetime(2026, 1, 2, 3, 4, 5, 7, tzinfo=ZONE),
        lambda: ValueError("bad value\n", 3),
        lambda: {1: "int key", "1": "text key", 2.5: "float key", None: "none key"},
        lambda: {True: "bool key", "true": "text"},
    ]
    if depth < 3:
        kinds += [
            lambda: [awkward(rng, depth + 1) for _ in range(rng.randint(0, 3))],
            lambda: tuple(awkward(rng, depth + 1) for _ in range(rng.randint(1, 3))),
            lambda: AttrDict(a=awkward(rng, depth + 1), b=[1, (2, 3)]),
            lambda: Mapping(x=awkward(rng, depth + 1)),
            lambda: collections.OrderedDict([("k", awkward(rng, depth + 1))]),
            lambda: {"nested": {"deeper": [awkward(rng, depth + 1)]}},
        ]
    return rng.choice(kinds)()


def header_and_records(path):
    """The header, the committed length and the committed records of a
    journal as its writer writes it now: a header page of 4096 bytes, the
    committed length in its last 8, then a record a line (every complete
    line when the length is 0)."""
    raw = pathlib.Path(path).read_bytes()
    header = json.loads(raw[:raw.index(b"\n")])
    committed = int.from_bytes(raw[4088:4096], "little")
    body = raw[4096:committed] if committed else raw[4096:raw.rindex(b"\n") + 1]
    return header, committed, [json.loads(line) for line in body.splitlines()]


def run_job(seed, logdir, after=None, pause=0.0):
    """Records job `seed`; after(op_name, campaign) is called after every
    operation."""
    rng = random.Random(seed)
    # Shared by several nodes. A tuple: the framework's merge extends a list
    # that an update meets again in place, which would change the nodes that
    # stopped before (the journal holds them as they were then).
    shared = (awkward(rng), {"shared": "value"})

    def op(fn, *args, **kwargs):
        r = fn(*args, **kwargs)
        if after is not None:
            after(fn.__name__, c)
        if pause:
            time.sleep(pause)
        return r

    def log(path, text):
        with open(path, "a", encoding="utf-8") as f:
            f.write(text + "\n")

    def data():
        d = {f"k{i}": awkward(rng) for i in range(rng.randint(0, 3))}
        if rng.random() < 0.3:
            d["description"] = awkward(rng)
        if rng.random() < 0.2:
            d["shared"] = shared
        if rng.random() < 0.2:
            d["health"] = [{"result": rng.choice(["passed", "failed", "errored"])}]
        return d

    def section(parent, logfile, sid, depth):
        s = op(parent.add_section, id=sid, seq_num=rng.randint(0, 9), type=rng.choice(["Testcase", "Step", None]))
        op(s.start, logfile=logfile, **({"xref": {"file": awkward(rng), "line": 3}} if rng.random() < 0.3 else {}))
        log(logfile, f"section {sid} " + "x" * rng.randint(0, 40))
        for _ in range(rng.randint(0, 2)):
            op(s.update, data())
        if rng.random() < 0.3:
            op(s.add_detail, awkward(rng))
        if depth < 3:
            for j in range(rng.randint(0, 3)):
                section(s, logfile, f"{sid}.{j}", depth + 1)
        kwargs = {}
        r = rng.random()
        if r < 0.7:
            res = rng.choice(RESULTS)
            kwargs["result"] = TestResult(res.value, "why: " + str(awkward(rng)), {"n": 1}) if r < 0.1 else res
        if rng.random() < 0.3:
            kwargs["result_rollup"] = rng.choice([False, True, None, 0])
        op(s.stop, **kwargs)
        return s

    c = model.Campaign(id=f"job-{seed}", seq_num=0)
    if after is not None:
        after("Campaign", c)
    op(c.start, job_type="generated", host=Text("höst"), suite_name="gen-suite", release="4.2",
       shared=shared)
    job_plugin = None
    if rng.random() < 0.6:
        job_plugin = op(c.add_plugin, id="archiver", seq_num=99,
                        type=rng.choice(["Plugin", "STANDALONE"]))
        op(job_plugin.start)
    ntasks = rng.randint(2, 3)
    stopped_sections = []
    for i in range(ntasks):
        logfile = os.path.join(logdir, f"task{i}.log")
        t = op(c.add_task, id=f"task{i}", seq_num=i + 1)
        op(t.start, logfile=logfile, testscript=f"/scripts/t{i}.py", parameters=awkward(rng))
        for j in range(rng.randint(1, 3)):
            stopped_sections.append(section(t, logfile, f"tc{j}", 1))
        if rng.random() < 0.5:
            p = op(t.add_plugin, id="collector", seq_num=7)
            op(p.start, logfile=logfile, description="collect")
            log(logfile, "plugin output")
            if rng.random() < 0.5:
                section(p, logfile, "ps", 2)
            op(p.stop, **({"result": Passx} if rng.random() < 0.3 else {}))
        if rng.random() < 0.3:
            op(t.update, {"result": rng.choice(RESULTS)})
        op(t.stop)
        if rng.random() < 0.4:
            # A late change of a node that already stopped.
            op(rng.choice(stopped_sections).update, {"late": awkward(rng)})
    if job_plugin is not None:
        op(job_plugin.stop, result=Passed)
    op(c.add_detail, "the end")
    op(c.stop, num_tasks=ntasks + rng.randint(0, 1))
    return c


def child_main(argv):
    seed, logdir, pause = int(argv[0]), argv[1], float(argv[2])
    model.get_time = Clock()
    print("ready", flush=True)
    run_job(seed, logdir, pause=pause)
    print("done", flush=True)


if __name__ == "__main__":
    child_main(sys.argv[1:])

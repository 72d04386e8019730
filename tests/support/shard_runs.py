"""A sharded run of a small suite, recorded by real jobs in child processes.

``make_run(folder)`` records one run, the same for the same seed: six shards
of two or three scripts each, every shard a job of its own in a fresh
process with the journal on (``KIVRA_REPORTER_JOURNAL``), each writing its
results document when it finishes. What happens to the shards:

    shard-1, shard-6   run once to the end
    shard-2            killed with SIGKILL inside its second script, a
                       testcase and its step still open: only its journal
    shard-3            never run (it is in the manifest)
    shard-4            run twice: the first run has failures, an error, a
                       block and a skip; the retry (same campaign id, a
                       later start) passes everything
    shard-5            reruns its failing script inside the job: a second
                       task of the same testscript with only the failed
                       testcases (and the script's setup and cleanup),
                       which then pass, all but one

Everything lands in one folder: ``<run>.json`` (the results document),
``<run>.journal`` and ``<run>-<script>.log``, where ``<run>`` is the shard's
name (``shard-4-retry`` for the retry). The returned ``Run`` holds the paths
and the facts the plan planted: each testcase's attempts, which are flaky,
which kept failing, which were interrupted, and the counts a merge of the
whole set must give.

Run as a program, ``shard_runs.py PLAN`` records one job from the plan file
(JSON, one run of ``plan_runs``) in this process; a run that is to be killed
prints "kill" at its kill point and waits for the signal.
"""

import collections
import dataclasses
import datetime
import json
import os
import pathlib
import random
import signal
import subprocess
import sys

ENV = "KIVRA_REPORTER_JOURNAL"
SHARDS = [f"shard-{n}" for n in range(1, 7)]
KILLED, MISSING, RETRIED, RERUNS = "shard-2", "shard-3", "shard-4", "shard-5"
# Each tick of a job's clock: every start and stop reads it once.
TICK = datetime.timedelta(milliseconds=500)
# The shards start a few seconds apart and overlap; the retry of shard-4
# starts well after every first run has ended.
FIRST_START = datetime.datetime(2026, 5, 4, 2, 0, 0)
RETRY_START = datetime.datetime(2026, 5, 4, 3, 0, 0)
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"

PASSING = ("passed", "passx")
BAD = ("failed", "errored", "aborted", "blocked")
REASONS = {
    "failed": "eth{n} counted {n} input errors, expected 0",
    "errored": "no reply from router-{n} within 30 s",
    "blocked": "blocked: the link of port {n} never came up",
    "skipped": "not applicable on this testbed ({n})",
}
# What a testcase of no planted fate ends with, drawn in turn by the seed.
FILLER = ("passed", "passed", "passed", "passed", "failed", "skipped", "passx", "errored")
AREAS = ("login", "routing", "upgrade", "counters", "vlan", "qos", "acl", "ntp", "snmp",
         "lldp", "stp", "bfd", "ospf", "mtu", "dhcp", "ssh", "syslog", "power")


# ---------------------------------------------------------------------------
# the plan

def _case(cid, result, n, kind="Testcase"):
    reason = REASONS.get(result)
    return {"id": cid, "type": kind, "result": result,
            "reason": reason.format(n=n) if reason else None}


def _script(name, cases):
    return {"id": name, "testscript": f"suite/{name}.py",
            "cases": ([_case("common_setup", "passed", 0, "CommonSetup")] + cases
                      + [_case("common_cleanup", "passed", 0, "CommonCleanup")])}


def plan_runs(seed=7):
    """The runs of the set, in the order they start: each a mapping the
    child program records (its shard, its name, its clock's start, its
    scripts with every section directly below each and its result, and
    where to stop for the kill)."""
    rng = random.Random(seed)
    areas = list(AREAS)
    rng.shuffle(areas)
    runs = []
    for k, shard in enumerate(SHARDS):
        scripts = []
        for _ in range(rng.randint(2, 3)):
            name = areas.pop()
            count = rng.randint(3, 5)
            scripts.append(_script(name, [_case(f"tc{j}", rng.choice(FILLER), rng.randint(1, 99))
                                          for j in range(1, count + 1)]))
        run = {"shard": shard, "name": shard, "start": (FIRST_START + k * 3 * TICK).strftime(TIME_FORMAT),
               "scripts": scripts, "kill": None}
        if shard == MISSING:
            continue
        if shard == KILLED:
            # Inside the second script: after the step 1 of its second
            # testcase stopped and its step 2 began.
            run["kill"] = {"task": 1, "case": "tc2"}
        if shard == RETRIED:
            # Every fate an earlier attempt can have: three bad ones, a skip
            # and a pass, and one of each again at random.
            fates = ["failed", "errored", "blocked", "skipped", "passed"]
            for script in scripts:
                for case, fate in zip(script["cases"][1:-1], fates):
                    case.update(_case(case["id"], fate, rng.randint(1, 99)))
                fates = [rng.choice(fates)]
            retry = json.loads(json.dumps(run))
            retry["name"] = f"{shard}-retry"
            retry["start"] = RETRY_START.strftime(TIME_FORMAT)
            for script in retry["scripts"]:
                for case in script["cases"]:
                    # A pass after a failure shows as passx once: both pass.
                    last = "passx" if case["result"] == "failed" else "passed"
                    case.update(_case(case["id"], last, 0, case["type"]))
            runs += [run, retry]
            continue
        if shard == RERUNS:
            first = scripts[0]
            tcs = first["cases"][1:-1]
            failing = rng.sample(range(len(tcs)), 2 if len(tcs) < 4 else 3)
            for j, tc in enumerate(tcs):
                fate = "failed" if j in failing else rng.choice(("passed", "passx", "skipped"))
                tc.update(_case(tc["id"], fate, rng.randint(1, 99)))
            stubborn = tcs[rng.choice(failing)]["id"]
            again = [_case(tc["id"], "failed" if tc["id"] == stubborn else "passed", 0)
                     for j, tc in enumerate(tcs) if j in failing]
            again[[c["id"] for c in again].index(stubborn)]["reason"] = "still failing"
            # The rerun task follows the script's first task at once.
            scripts.insert(1, _script(first["id"], again))
        runs.append(run)
    return runs


# ---------------------------------------------------------------------------
# the child: one job recorded from its plan

class Clock:
    """get_time stand-in: each call a tick after the last, from start."""

    def __init__(self, start):
        self.t = datetime.datetime.strptime(start, TIME_FORMAT) - TICK

    def __call__(self):
        self.t += TICK
        return self.t


def record(plan, folder):
    from kivra.reporter import campaign as model
    from kivra.results import Passed, TestResult

    model.get_time = Clock(plan["start"])
    name = plan["name"]
    kill = plan["kill"]
    job = model.Campaign(id=plan["shard"], seq_num=0)
    job.start(job_type="sharded", suite_name="suite", host=f"runner-{plan['shard'][-1]}",
              release="4.2", testbed="lab-7")
    for t, script in enumerate(plan["scripts"]):
        log = os.path.join(folder, f"{name}-{script['id']}-{t}.log")
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            task = job.add_task(id=script["id"], seq_num=t + 1)
            task.start(logfile=log, testscript=script["testscript"], description=f"script {script['id']}")
            for seq, case in enumerate(script["cases"]):
                result = TestResult(case["result"], reason=case["reason"]) if case["reason"] else \
                    TestResult(case["result"])
                node = task.add_section(id=case["id"], seq_num=seq, type=case["type"])
                node.start(logfile=log, description=f"{case['type']} {case['id']}")
                os.write(fd, f"{name}: {script['id']}.{case['id']} started\n".encode())
                if case["type"] == "Testcase":
                    steps = [Passed] + ([result] if case["result"] != "skipped" else [])
                    for i, step_result in enumerate(steps, 1):
                        step = node.add_section(id=f"step{i}", seq_num=i, type="Step")
                        step.start(logfile=log)
                        os.write(fd, f"  step {i} of {case['id']}: {step_result.value}\n".encode())
                        # The device's health as checked after the step.
                        step.update({"health": [{"check": "cpu", "result": "passed"},
                                                {"check": "memory", "result": "passed" if step_result.value
                                                 in PASSING else "failed"}]})
                        if kill and kill["task"] == t and kill["case"] == case["id"] and i == 2:
                            print("kill", flush=True)
                            sys.stdin.readline()  # SIGKILL arrives while this waits
                            raise SystemExit("not killed")
                        step.stop(result=step_result)
                os.write(fd, f"{name}: {script['id']}.{case['id']}: {case['result']}\n".encode())
                late = None
                if t == 0 and seq == 1:
                    # The job adds to what it gave the node after the node's
                    # last record: in its document, not in its journal.
                    late = []
                    node.update({"notes": late})
                node.stop(result=result)
                if late is not None:
                    late.append("read again after the stop")
            plugin = task.add_plugin(id="collector", seq_num=len(script["cases"]))
            plugin.start(logfile=log, description="collect the device's state")
            os.write(fd, b"collected 4821 bytes\n")
            plugin.stop(result=Passed)
            task.stop()
        finally:
            os.close(fd)
    job.stop(num_tasks=len(plan["scripts"]))
    with open(os.path.join(folder, f"{name}.json"), "w", encoding="utf-8") as f:
        f.write(job.dump_json())


def child_main(argv):
    with open(argv[0], encoding="utf-8") as f:
        plan = json.load(f)
    record(plan, os.path.dirname(os.path.abspath(argv[0])) if len(argv) < 2 else argv[1])
    print("done", flush=True)


# ---------------------------------------------------------------------------
# the parent: the whole set, and what it planted

@dataclasses.dataclass
class Attempt:
    run: str  # the run's name: shard-4, shard-4-retry, ...
    shard: str
    task: int  # the task's index in its run
    result: str
    reason: object


@dataclasses.dataclass
class Run:
    folder: pathlib.Path  # every document, journal and log file of the set
    manifest: pathlib.Path  # outside the folder: every shard's name, a line each
    shards: list  # the manifest's names, in order
    runs: list  # the plans of the runs made, in the order they started
    documents: dict  # run name -> results document (no entry for the killed run)
    journals: dict  # run name -> journal
    attempts: dict  # (testscript, section id) -> [Attempt], in start order
    flaky: set  # testcases whose last attempt passed after a bad one
    kept_failing: set  # testcases attempted more than once that failed last
    interrupted: set  # testcases open when their job was killed
    interrupted_tasks: set  # (run, task index) of the tasks open at the kill

    @property
    def retried(self):
        return {key for key, tries in self.attempts.items() if len(tries) > 1}

    @property
    def final(self):
        """Each testcase's result in a merge: its last attempt's."""
        return {key: tries[-1].result for key, tries in self.attempts.items()}

    @property
    def counts(self):
        return collections.Counter(self.final.values())

    def inputs(self, *names):
        """The files of the named runs (all when none are named), each
        run's document, or its journal where it left no document."""
        chosen = names or [r["name"] for r in self.runs]
        return [str(self.documents.get(n) or self.journals[n]) for n in chosen]


def _attempts(runs):
    attempts = collections.defaultdict(list)
    interrupted, open_tasks = set(), set()
    for run in runs:
        kill = run["kill"]
        for t, script in enumerate(run["scripts"]):
            if kill and t > kill["task"]:
                break
            for case in script["cases"]:
                key = (script["testscript"], case["id"])
                result, reason = case["result"], case["reason"]
                if kill and t == kill["task"] and case["id"] == kill["case"]:
                    interrupted.add(key)
                    open_tasks.add((run["name"], t))
                    result, reason = "aborted", None
                attempts[key].append(Attempt(run["name"], run["shard"], t, result, reason))
                if result == "aborted":
                    break
    return dict(attempts), interrupted, open_tasks


def _launch(plan, folder):
    path = folder.parent / f"{plan['name']}.plan.json"
    path.write_text(json.dumps(plan), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith(ENV)}
    env[ENV] = str(folder / f"{plan['name']}.journal")
    return subprocess.Popen([sys.executable, __file__, str(path), str(folder)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def _finish(proc, plan):
    try:
        line = proc.stdout.readline()
        if plan["kill"]:
            assert line == b"kill\n", line
            proc.send_signal(signal.SIGKILL)
            assert proc.wait(timeout=60) == -signal.SIGKILL
        else:
            assert line == b"done\n", line
            assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stdout.close()


def make_run(where, seed=7):
    """Records the set under ``where`` (a folder ``run`` and the manifest
    beside it); returns its Run."""
    where = pathlib.Path(where)
    folder = where / "run"
    folder.mkdir(parents=True)
    runs = plan_runs(seed)
    procs = [(_launch(plan, folder), plan) for plan in runs]
    for proc, plan in procs:
        _finish(proc, plan)
    manifest = where / "manifest.txt"
    manifest.write_text("".join(name + "\n" for name in SHARDS), encoding="utf-8")
    attempts, interrupted, open_tasks = _attempts(runs)
    flaky = {key for key, tries in attempts.items()
             if len(tries) > 1 and tries[-1].result in PASSING and any(a.result in BAD for a in tries[:-1])}
    kept = {key for key, tries in attempts.items() if len(tries) > 1 and tries[-1].result == "failed"}
    return Run(folder=folder, manifest=manifest, shards=list(SHARDS), runs=runs,
               documents={r["name"]: folder / f"{r['name']}.json" for r in runs if not r["kill"]},
               journals={r["name"]: folder / f"{r['name']}.journal" for r in runs},
               attempts=attempts, flaky=flaky, kept_failing=kept, interrupted=interrupted,
               interrupted_tasks=open_tasks)


if __name__ == "__main__":
    child_main(sys.argv[1:])

"""Record a small, realistic job and write its results documents.

The job is driven the way the framework's runner drives the report model: a
campaign with a few scripts, each with a common setup, testcases made of
test sections and nested steps, a common cleanup and a plugin, plus a
job-level plugin. Every section writes to its script's log file while it
runs, so the report records where each section's output lies in that file.

Writes into the output folder:
    results.json, results.yaml   the results document in both encodings
    logs/<script>.log            the scripts' log files
    ResultsDetails.xml, ResultsSummary.xml
                                 the legacy XML report, when the chronicle
                                 module is installed
    junit.xml, report.html       the JUnit XML and HTML exports of
                                 results.json (`kivra-report junit|html`)

results.json is then checked with the front end (`python -m kivra results`).

Usage: python examples/demo_job.py [--out DIR]
"""

import argparse
import collections
import hashlib
import os
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any, Optional, Union

from kivra.reporter import campaign as model
from kivra.results import Blocked, Errored, Failed, Passed, Passx, Skipped, TestResult

ChronicleType = Optional[type]
try:
    from kivra.reporter.chronicle import Chronicle as _Chronicle

    Chronicle: ChronicleType = _Chronicle
except ImportError:  # the legacy XML report is optional for the demo
    Chronicle = None

# A section's body: gets the started node, returns the result to stop it
# with (None: let the children's results roll up).
Body = Callable[[model.Section], Optional[TestResult]]
Parent = Union[model.Task, model.Plugin, model.Section]


# What each script of the job does: its testcases, and per testcase the
# outcome of every step of its test section ("skip" skips the testcase).
SCRIPTS: list[dict[str, Any]] = [
    {
        "id": "interface_checks",
        "description": "Link state and counters of every front-panel port",
        "parameters": {"ports": ["eth0", "eth1", "eth2"], "mtu": 9000},
        "testcases": {
            "link_up": [Passed, Passed, Passed],
            "counters_clear": [Passed, Failed],
            "jumbo_frames": [Passed, Passx],
        },
    },
    {
        "id": "routing_convergence",
        "description": "Route table convergence after a peer flap\n  (two peers, IPv4 and IPv6)  \n",
        "parameters": {"peers": 2, "timeout": 30.0},
        "testcases": {
            "bgp_established": [Passed, Passed],
            "flap_recovery": [Passed, Errored],
            "ipv6_routes": "skip",
        },
    },
    {
        "id": "firmware_upgrade",
        "description": "Upgrade and roll back the line-card firmware",
        "parameters": {"image": "lc-4.2.1.bin", "rollback": True},
        "testcases": {
            "upgrade": [Passed, Passed, Passed],
            "rollback": [Blocked],
        },
    },
]


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


class Runner:
    """Reports a job to the report model as the framework's runner would."""

    def __init__(self, outdir: str) -> None:
        self.logdir = os.path.join(outdir, "logs")
        os.makedirs(self.logdir, exist_ok=True)
        self.job = model.Campaign(id="demo-job-0001", seq_num=0)

    def log(self, path: str, text: str) -> None:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S")
        with open(path, "a", encoding="utf-8") as f:
            for line in text.splitlines():
                f.write(f"{stamp}: %KIVRA-INFO: {line}\n")

    def section(self, parent: Parent, logfile: str, sid: str, seq: int, kind: str, run: Body,
                **data: Any) -> model.Section:
        """Runs one section: start, its body (which logs and adds children),
        stop with the result the body returns."""
        node = parent.add_section(id=sid, seq_num=seq, type=kind)
        node.start(logfile=logfile, **data)
        self.log(logfile, f"+++ {kind} {sid} started +++")
        result = run(node)
        self.log(logfile, f"--- {kind} {sid}: {result if result is not None else 'rolled up'} ---")
        if result is None:
            node.stop()
        else:
            node.stop(result=result)
        return node

    def step(self, logfile: str, index: int, result: TestResult,
             health: Optional[list[dict[str, str]]] = None, substeps: int = 0) -> Body:
        def run(node: model.Section) -> TestResult:
            self.log(logfile, f"step {index}: checking\n  value within limits")
            for j in range(1, substeps + 1):
                self.section(node, logfile, f"substep_{j}", j, "Step", self.step(logfile, j, Passed))
            time.sleep(0.001)
            report: dict[str, Any] = {"index": index, "continue_": result is not Errored}
            if health:
                report["health"] = health
            if result is Failed:
                # What a reader of the report wants first: why, and the lines around it.
                self.log(logfile, "eth1: 17 input errors since clear\nAssertionError: 17 != 0")
                report["traceback"] = (
                    "Traceback (most recent call last):\n"
                    f'  File "/srv/kivra/jobs/demo/steps.py", line {40 + index}, in step_{index}\n'
                    "    assert errors == 0, errors\n"
                    "AssertionError: 17 != 0\n")
                node.update(report)
                return TestResult("failed", reason="eth1 counted 17 input errors, expected 0")
            node.update(report)
            if result is Errored:
                self.log(logfile, "no reply from peer 10.0.0.2 within 30 s")
                node.add_detail("Traceback: TimeoutError('no reply from peer within 30 s')")
                return TestResult("errored", reason="no reply from peer within 30 s")
            return result

        return run

    def testcase(self, task: model.Task, logfile: str, seq: int, tcid: str, plan: Any,
                 script: str) -> model.Section:
        def run(tc: model.Section) -> Optional[TestResult]:
            tc.update({"testcase_type": "functional", "data_hash": digest(tcid)[:12],
                       "xref": {"file": script, "line": 40 + 12 * seq},
                       "device": "router-1"})
            if plan == "skip":
                self.log(logfile, "no IPv6 peers configured: skipping")
                return TestResult("skipped", reason="no IPv6 peers configured")

            def setup(sec: model.Section) -> TestResult:
                self.log(logfile, "connect to router-1")
                return Passed

            def test(sec: model.Section) -> None:
                for i, result in enumerate(plan, 1):
                    # The device's health as checked after each step.
                    health = [{"result": "passed", "check": "cpu"},
                              {"result": "passed" if result in (Passed, Passx) else "failed",
                               "check": "memory"}]
                    self.section(sec, logfile, f"step_{i}", i, "Step",
                                 self.step(logfile, i, result, health, substeps=2 if i == 1 else 0),
                                 description=f"Verify condition {i}")
                return None  # the steps' results roll up into this section

            def cleanup(sec: model.Section) -> TestResult:
                self.log(logfile, "restore router-1 configuration")
                sec.update({"health": [{"result": "passed", "check": "config restored"}]})
                return Passed

            self.section(tc, logfile, "setup", 1, "SetupSection", setup)
            self.section(tc, logfile, "test", 2, "TestSection", test)
            self.section(tc, logfile, "cleanup", 3, "CleanupSection", cleanup)
            return None

        return self.section(task, logfile, tcid, seq, "Testcase", run,
                            description=f"Testcase {tcid} of {task.id}")

    def script(self, seq: int, plan: dict[str, Any]) -> None:
        logfile = os.path.join(self.logdir, f"{plan['id']}.log")
        script = f"/srv/kivra/jobs/demo/{plan['id']}.py"
        task = self.job.add_task(id=plan["id"], seq_num=seq)
        task.start(logfile=logfile, testscript=script, script_type="kivra",
                   description=plan["description"], parameters=plan["parameters"],
                   testscript_hash="sha256:" + digest(script))
        self.log(logfile, f"script {plan['id']} started")

        def common_setup(sec: model.Section) -> None:
            for i, name in enumerate(["connect", "configure_interfaces"], 1):
                self.section(sec, logfile, name, i, "Subsection", lambda s: Passed,
                             description=f"Common setup: {name}")
            return None

        self.section(task, logfile, "common_setup", 0, "CommonSetup", common_setup)
        for i, (tcid, steps) in enumerate(plan["testcases"].items(), 1):
            self.testcase(task, logfile, i, tcid, steps, script)

        def common_cleanup(sec: model.Section) -> None:
            self.section(sec, logfile, "disconnect", 1, "Subsection", lambda s: Passed)
            return None

        self.section(task, logfile, "common_cleanup", 99, "CommonCleanup", common_cleanup)

        # A plugin that collects the device's state after the script.
        plugin = task.add_plugin(id="state_collector", seq_num=100)
        plugin.start(logfile=logfile, description="Collect 'show tech' from router-1")
        def show_tech(sec: model.Section) -> TestResult:
            self.log(logfile, "collected 48213 bytes")
            return Passed

        self.section(plugin, logfile, "show_tech", 1, "PluginSection", show_tech)
        plugin.stop()

        task.stop()

    def run(self) -> model.Campaign:
        job = self.job
        job.start(job_type="regression", suite_name="demo-suite",
                  cli="kivra run demo_job.py --testbed lab-7", jobfile="demo_job.py",
                  jobfile_hash="sha256:4f1c", host="runner-03", submitter="ci",
                  user="lab", kivraversion="3.4.0", kivrapath="/opt/kivra",
                  testbed="lab-7", release="4.2", image="lc-4.2.1.bin",
                  vesk={"dnsname": "vesk.lab.example", "attributes": {"team": "core"},
                        "status": "ready"})
        archiver = job.add_plugin(id="archiver", seq_num=len(SCRIPTS) + 1, type="Plugin")
        archiver.start()
        for seq, plan in enumerate(SCRIPTS, 1):
            self.script(seq, plan)
        job.add_detail("Job ran on runner-03 with 3 scripts")
        archiver.stop(result=Passed)
        job.stop(num_tasks=len(SCRIPTS))
        return job


def counter_text(counter: Any) -> str:
    return ", ".join(f"{k} {v}" for k, v in counter.items() if v) or "none"


def section_counts(node: model.ReportObjectBase, counts: "Counts") -> "Counts":
    for child in getattr(node, "sections", None) or ():
        if child.result is not None:
            counts[f"{child.type}"][str(child.result)] += 1
        section_counts(child, counts)
    return counts


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", default="demo-out", help="output folder (default: demo-out)")
    args = parser.parse_args(argv)
    outdir = os.path.abspath(args.out)
    os.makedirs(outdir, exist_ok=True)
    for old in os.listdir(outdir):  # log sizes are measured: start from empty logs
        if old == "logs":
            for name in os.listdir(os.path.join(outdir, old)):
                os.remove(os.path.join(outdir, old, name))

    began = time.perf_counter()
    job = Runner(outdir).run()

    written = []
    for name, text in [("results.json", job.dump_json()), ("results.yaml", job.dump_yaml())]:
        path = os.path.join(outdir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        written.append(path)
    if Chronicle is not None:
        Chronicle(outdir, job).generate_xml(None, None)
        written += [os.path.join(outdir, n) for n in ("ResultsDetails.xml", "ResultsSummary.xml")]

    check = subprocess.run([sys.executable, "-m", "kivra", "results", written[0]],
                           capture_output=True, text=True)
    sys.stdout.write(check.stdout)
    sys.stderr.write(check.stderr)

    # The exports, made from results.json by the kivra-report command.
    status = check.returncode
    for command, name in [("junit", "junit.xml"), ("html", "report.html")]:
        path = os.path.join(outdir, name)
        export = subprocess.run([sys.executable, "-m", "kivra.reporter", command, written[0], "-o", path,
                                 "--logs", os.path.join(outdir, "logs")])
        if export.returncode == 0:
            written.append(path)
        status = status or export.returncode

    plugins = sum(isinstance(node, model.Plugin) for node in job.tasks)
    print(f"Job {job.id}: result {job.result}, {len(job.tasks) - plugins} scripts and "
          f"{plugins} job plugin(s) in {time.perf_counter() - began:.2f} s")
    for path in written:
        print(f"  wrote {path}")
    print(f"  logs in {os.path.join(outdir, 'logs')}")
    for task in job.tasks:
        print(f"  {task.type} {task.id}: {task.result}")
    print("Testcases and common sections per result:", counter_text(job.summary))
    print("Health checks per result:", counter_text(job.health_summary))
    print("Sections per result, by type:")
    counts = section_counts_all(job)
    for kind in sorted(counts):
        print(f"  {kind:<15}", ", ".join(f"{k} {v}" for k, v in sorted(counts[kind].items())))
    return status


def section_counts_all(job: model.Campaign) -> "Counts":
    counts: Counts = collections.defaultdict(collections.Counter)
    for node in job.tasks:
        section_counts(node, counts)
    return counts


Counts = collections.defaultdict[str, collections.Counter[str]]


if __name__ == "__main__":
    sys.exit(main())

"""The benchmark job: one campaign of script runs, recorded the way the
framework's reporter records a real job.

Each script run has a common setup, a number of testcases with two nested
steps each, a common cleanup and a plugin. Every section is started with the
script's log file, which grows while the section runs, updated with three
keys (one of them a description) and stopped with a result. Each script is
stopped, and the campaign is stopped with the number of tasks.

Run as a program, it records one job in a fresh process and prints, as one
JSON line, how much the resident memory grew (see ``memory_main``).
"""

import json
import os
import resource
import sys

from kivra.reporter.campaign import Campaign
from kivra.results import Failed, Passed, Skipped

# What a running section writes to its log file.
LOG_CHUNK = b"x" * 120 + b"\n"
# Results handed to stop(), in turn: mostly passes, some failures and skips.
RESULTS = (Passed, Passed, Passed, Failed, Passed, Skipped, Passed)


def sections_per_script(testcases):
    """Sections (the plugin counted as one) that one script run records."""
    return 2 + 3 * testcases + 1


def _section(parent, log, fd, sid, seq, kind, n, body=None):
    s = parent.add_section(id=sid, seq_num=seq, type=kind)
    s.start(logfile=log)
    os.write(fd, LOG_CHUNK)
    s.update({"description": f"{kind} {sid}: checks part {n}\nsecond line",
              "data_hash": f"{n:08x}", "owner": "team-a"})
    if body is not None:
        body(s)
    s.stop(result=RESULTS[n % len(RESULTS)])
    return s


class NullNode:
    """A node that records nothing: the job run on it costs only the job's
    own code (the calls, their arguments, the log writes)."""

    def __init__(self, **kwargs):
        pass

    def add_task(self, **kwargs):
        return NullNode()

    add_section = add_plugin = add_task

    def start(self, **kwargs):
        pass

    stop = start

    def update(self, data):
        pass


def record_job(logdir, scripts=200, testcases=50, campaign_cls=Campaign):
    """Records the job with its log files in ``logdir``; returns the campaign."""
    c = campaign_cls(id="job", seq_num=0)
    c.start(job_type="bench", suite_name="suite", host="bench-host")
    seq = 1
    for i in range(scripts):
        log = os.path.join(logdir, f"script{i}.log")
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
        try:
            t = c.add_task(id=f"script{i}", seq_num=seq)
            t.start(logfile=log, testscript=f"/suite/script{i}.py", description=f"script {i}")
            _section(t, log, fd, "common_setup", seq, "CommonSetup", seq)
            for j in range(testcases):
                def steps(tc, j=j):
                    for k in range(2):
                        _section(tc, log, fd, f"step{k}", seq, "Step", j + k)
                _section(t, log, fd, f"tc{j}", seq, "Testcase", j, steps)
            _section(t, log, fd, "common_cleanup", seq, "CommonCleanup", seq)
            p = t.add_plugin(id="plugin", seq_num=seq, type="Plugin")
            p.start(logfile=log)
            os.write(fd, LOG_CHUNK)
            p.update({"description": "plugin run", "xref": "plugin-1", "owner": "team-a"})
            p.stop(result=Passed)
            t.stop()
        finally:
            os.close(fd)
        seq += 1
    c.stop(num_tasks=scripts)
    return c


def peak_rss():
    """Peak resident set size of this process, in bytes."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def memory_main(argv):
    """``job.py record|plain LOGDIR SCRIPTS TESTCASES [DOCUMENT]``

    record: the growth of the peak resident memory while recording the job
    (native allocations included). plain: the growth while loading the job's
    results document (a file written by an earlier run) into plain Python
    data, the floor the record figure is compared with.
    """
    mode, logdir, scripts, testcases = argv[0], argv[1], int(argv[2]), int(argv[3])
    if mode == "record":
        before = peak_rss()
        c = record_job(logdir, scripts, testcases)
        grown = peak_rss() - before
        if len(argv) > 4:
            with open(argv[4], "w") as f:
                f.write(c.dump_json())
    else:
        with open(argv[4]) as f:
            text = f.read()
        before = peak_rss()
        plain = json.loads(text)
        grown = peak_rss() - before
        del plain
    print(json.dumps({"sections": scripts * sections_per_script(testcases), "grown": grown}))


if __name__ == "__main__":
    memory_main(sys.argv[1:])

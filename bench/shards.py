"""Sharded runs of any size for the merge benchmark: SHARDS results
documents of TESTCASES testcases each, as the library writes them.

Each shard is a job of scripts of 100 testcases (every 29th failed with its
reason, every 97th errored, every 43rd skipped, the rest passed), each
testcase writing a line to its script's log file, and then, as the
framework's rerun does, one more task per script that had failures, of the
same testscript, in which its failed testcases run again and pass. So a
merge of the set finds attempts and flaky testcases in every shard.

Only shard 0 is recorded with the library (a deterministic clock: the
shards ran side by side, all from the same moment); every other shard is
that text with its names changed. A shard's names (its campaign id
"shard-NNNNN", its scripts "sNNNNN-tTTT") have the same length in every
shard, so each document is, byte for byte, what the library writes for
that shard: ``check`` records shards directly and compares. A million
testcases are written in a few seconds.

    python bench/shards.py DIR SHARDS TESTCASES [--check]

writes DIR/shard-NNNNN.json (the log files are not kept: the exports of
the benchmark run with --no-logs).
"""

import datetime
import os
import sys
import tempfile

PER_SCRIPT = 100
START = datetime.datetime(2026, 5, 4, 2, 0, 0)
TICK = datetime.timedelta(milliseconds=250)


def shard_name(index):
    return f"shard-{index:05d}"


def script_name(index, script):
    return f"s{index:05d}-t{script:03d}"


def fate(j):
    """The result and reason of testcase j of a script's first run."""
    if j % 29 == 28:
        return "failed", f"counter {j} out of range"
    if j % 97 == 96:
        return "errored", f"no reply from router-{j % 7}"
    if j % 43 == 42:
        return "skipped", "not applicable on this testbed"
    return "passed", None


class Clock:
    """get_time stand-in: each call a tick after the last."""

    def __init__(self):
        self.t = START - TICK

    def __call__(self):
        self.t += TICK
        return self.t


def record_shard(index, testcases, logdir):
    """The results JSON text of shard `index`, recorded with the library."""
    from kivra.reporter import campaign as model
    from kivra.results import TestResult

    saved = model.get_time
    model.get_time = Clock()
    try:
        job = model.Campaign(id=shard_name(index), seq_num=0)
        job.start(job_type="sharded", suite_name="suite", host="runner", release="4.2")
        scripts = -(-testcases // PER_SCRIPT)
        failed = {}
        seq = 0

        def run(script, cases):
            nonlocal seq
            seq += 1
            name = script_name(index, script)
            log = os.path.join(logdir, f"{name}.log")
            task = job.add_task(id=name, seq_num=seq)
            task.start(logfile=log, testscript=f"suite/{name}.py")
            with open(log, "ab", buffering=0) as f:
                for j, (value, reason) in cases:
                    node = task.add_section(id=f"tc{j:03d}", seq_num=j, type="Testcase")
                    node.start(logfile=log)
                    f.write(f"tc{j:03d}: {value}\n".encode())
                    node.stop(result=TestResult(value, reason=reason) if reason else TestResult(value))
            task.stop()

        for script in range(scripts):
            count = min(PER_SCRIPT, testcases - script * PER_SCRIPT)
            cases = [(j, fate(j)) for j in range(count)]
            run(script, cases)
            failed[script] = [j for j, (value, _) in cases if value == "failed"]
        for script, again in failed.items():
            if again:
                run(script, [(j, ("passed", None)) for j in again])
        job.stop(num_tasks=seq)
        return job.dump_json()
    finally:
        model.get_time = saved


def renamed(template, index):
    """Shard 0's document as shard `index`'s."""
    return (template.replace(shard_name(0).encode(), shard_name(index).encode())
            .replace(script_name(0, 0)[:7].encode(), script_name(index, 0)[:7].encode()))


def write_set(folder, shards, testcases):
    """Writes the set into folder; returns the documents' paths."""
    if not (0 < shards <= 100_000 and 0 < testcases <= 1000 * PER_SCRIPT):
        # The names would no longer have one length in every shard.
        raise ValueError(f"{shards} shards of {testcases} testcases: at most 100,000 of {1000 * PER_SCRIPT:,}")
    with tempfile.TemporaryDirectory(prefix="kivra-shards-") as logs:
        template = record_shard(0, testcases, logs).encode()
    paths = []
    for index in range(shards):
        path = os.path.join(folder, f"{shard_name(index)}.json")
        with open(path, "wb") as f:
            f.write(renamed(template, index))
        paths.append(path)
    return paths


def check(paths, testcases, indexes):
    """The shards at indexes are recorded with the library again: the
    indexes whose text differs from the set's document (none is right)."""
    wrong = []
    with tempfile.TemporaryDirectory(prefix="kivra-shards-") as logs:
        for index in indexes:
            with open(paths[index], "rb") as f:
                if f.read() != record_shard(index, testcases, logs).encode():
                    wrong.append(index)
    return wrong


def main(argv):
    folder, shards, testcases = argv[0], int(argv[1]), int(argv[2])
    paths = write_set(folder, shards, testcases)
    if "--check" in argv[3:]:
        wrong = check(paths, testcases, sorted({0, 1, shards // 2, shards - 1}))
        if wrong:
            print(f"shards {wrong} differ from what the library records", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

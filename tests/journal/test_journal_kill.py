"""Jobs in a child process killed with SIGKILL at 200 random moments: each
journal it leaves is recovered into a document the results checker accepts,
every node that had stopped has exactly the mapping it had in the live tree,
and every open node is stopped as aborted and interrupted."""

import bisect
import concurrent.futures
import json
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest

from kivra.reporter import campaign as model
from kivra.reporter import journal
from kivra.reporter.schema import validate
from kivra.results import Aborted

SUPPORT = pathlib.Path(__file__).resolve().parents[1] / "support"
import journal_files  # noqa: E402
import journal_jobs  # noqa: E402
from test_journal import child_env, own_mapping, preorder  # noqa: E402

ENV = "KIVRA_REPORTER_JOURNAL"
SEEDS = (21, 5, 13, 34)  # four generated jobs
KILLS = 200  # in all
PAUSE = 0.0004  # seconds after each operation of the child's job


def reference(tmp_path, monkeypatch, seed):
    """The same job in this process: after each operation, the number of
    lines its journal had (its header and its complete records) and the
    mapping of every node that had stopped."""
    path = tmp_path / f"reference{seed}.journal"
    monkeypatch.setenv(ENV, str(path))
    monkeypatch.setattr(model, "get_time", journal_jobs.Clock())
    logdir = tmp_path / f"reference-logs{seed}"
    logdir.mkdir()
    lines, states = [], []

    def after(_name, c):
        lines.append(1 + len(journal_files.found(path)))
        states.append([own_mapping(n) if n.stoptime is not None else None for n in preorder(c)])

    journal_jobs.run_job(seed, str(logdir), after=after)
    monkeypatch.delenv(ENV)
    return lines, states, [(r["e"], r["n"]) for r in journal_files.found(path)]


def child(tmp_path, seed, i, delay):
    """Runs the job in a child process and kills it delay seconds after it
    is ready (None: lets it finish). Returns the journal and the seconds
    from ready to the end."""
    path = tmp_path / f"kill{seed}-{i}.journal"
    logdir = tmp_path / f"logs{seed}-{i}"
    logdir.mkdir()
    proc = subprocess.Popen([sys.executable, str(SUPPORT / "journal_jobs.py"), str(seed), str(logdir), str(PAUSE)],
                            stdout=subprocess.PIPE, env=child_env(**{ENV: str(path)}))
    try:
        assert proc.stdout.readline() == b"ready\n"
        began = time.perf_counter()
        if delay is None:
            assert proc.stdout.readline() == b"done\n"
        else:
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
        return path, time.perf_counter() - began
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


@pytest.mark.long
@pytest.mark.parametrize("seed", SEEDS)
def test_sigkill_at_random_moments(tmp_path, monkeypatch, seed):
    lines, states, sequence = reference(tmp_path, monkeypatch, seed)
    _, duration = child(tmp_path, seed, "full", None)
    rng = random.Random(seed)
    kills = KILLS // len(SEEDS)
    delays = [rng.uniform(0, duration * 1.05) for _ in range(kills)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        killed = list(pool.map(lambda a: child(tmp_path, seed, *a)[0], enumerate(delays)))

    moments = set()
    for path in killed:
        records = journal_files.found(path)
        k = 0 if records is None else 1 + len(records)  # complete lines, the header first
        moments.add(k)
        if k == 0:  # killed before the journal had its header
            with pytest.raises(journal.JournalError):
                journal.rebuild(path)
            continue
        # The child recorded the same job: its journal is the reference's, cut.
        assert [(r["e"], r["n"]) for r in records] == sequence[:len(records)]
        if k == 1:
            with pytest.raises(journal.JournalError, match="the job stopped before it recorded anything"):
                journal.rebuild(path)
            continue
        rec = journal.rebuild(path)
        assert validate(json.loads(rec.campaign.dump_json())) is None
        last, stopped = {}, set()
        for lineno, r in enumerate(records, 2):
            last[r["n"]] = lineno
            if r["e"] == "stop":
                stopped.add(r["n"])
        assert (rec.complete, rec.interrupted) == (len(stopped), len(rec.nodes) - len(stopped))
        # The live tree at the kill: after the last operation whose records
        # are all in, or, for a node recorded by the operation under way,
        # after that operation.
        before = bisect.bisect_right(lines, k) - 1
        during = bisect.bisect_left(lines, k)
        for n in stopped:
            at = during if before < 0 or last[n] > lines[before] else before
            assert own_mapping(rec.nodes[n]) == states[at][n], (path, n)
        for n, node in enumerate(rec.nodes):
            if n in stopped:
                continue
            assert node.extra["interrupted"] is True
            if not isinstance(node, model.Campaign):
                assert node.result == Aborted
            assert node.stoptime is None or node.stoptime >= node.starttime
    # Some kills fell inside the job, not just before it or after it. How
    # many moments a timer can tell apart depends on the machine's load (a
    # short job under ASan has few), so only a handful are asked for.
    inside = {k for k in moments if 1 < k <= len(sequence)}
    assert len(inside) >= 3, sorted(moments)

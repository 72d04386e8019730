"""The questions the history answers, each over the runs it is about.

    diff(root, a=None, b=None, job=None)      what changed from run A to run B
    flaky(root, runs=20, job=None)            results that flipped, and merges' flaky marks
    slow(root, runs=20, job=None)             median run time now against before
    show(root, script, testcase, runs=20, job=None)
    trend(root, days=None, job=None)          pass rate and counts per day
    last_results(runs, keys)                  given testcases' last attempts in given runs (the page)

Python picks the runs first, from the store's folder and file names (the
last N of a job, or the days from a cutoff), and the engine reads only
their files. A query's job is the one named, else the job of the store's
latest run. Each returns an Answer: its rows (dicts whose first keys are
"script" and "testcase", but trend's), the runs it covered, and the files
found damaged and left out (exit 1).
"""

from __future__ import annotations

import dataclasses
import datetime
import os
from collections.abc import Callable
from typing import Any

from kivra.reporter.history import _deps, store
from kivra.reporter.history.engine import DamagedFile, Engine, Vanished
from kivra.reporter.history.writer import HistoryError

__all__ = ["Answer", "CATEGORIES", "diff", "flaky", "last_results", "show", "slow", "trend"]

CATEGORIES = ("newly_failing", "newly_passing", "slower", "added", "removed")
# How many run ids an error about a run names.
_NAMED = 5
# A compaction may swap a day under a query; it is asked again this often.
_TRIES = 3


@dataclasses.dataclass
class Answer:
    rows: list[dict[str, Any]]
    runs: list[store.RunEntry]
    damaged: list[tuple[str, str]]
    job: str | None = None

    def grouped(self) -> dict[str, list[dict[str, Any]]]:
        """diff's rows by category, each without its category."""
        groups: dict[str, list[dict[str, Any]]] = {c: [] for c in CATEGORIES}
        for row in self.rows:
            row = dict(row)
            groups[row.pop("category")].append(row)
        return groups


Choice = tuple[list[store.RunEntry], dict[str, Any], str | None]


def _latest(catalog: store.Catalog, count: int = _NAMED) -> str:
    return ", ".join(e.run_id for e in catalog.runs[-count:][::-1])


def _empty(catalog: store.Catalog) -> HistoryError:
    return HistoryError(f"{catalog.root}: the store holds no runs (kivra-report history add RESULTS... puts them there)")


def _job_runs(catalog: store.Catalog, job: str | None) -> tuple[str, list[store.RunEntry]]:
    if not catalog.runs:
        raise _empty(catalog)
    chosen = job if job is not None else catalog.runs[-1].job
    runs = catalog.of_job(chosen)
    if not runs:
        jobs = catalog.jobs()
        raise HistoryError(f"no run of job {chosen} in the store {catalog.root}; its jobs: "
                           f"{', '.join(jobs[:_NAMED])}{', ...' if len(jobs) > _NAMED else ''}")
    return chosen, runs


def _run(catalog: store.Catalog, run_id: str) -> store.RunEntry:
    entry = catalog.find(run_id)
    if entry is None:
        if not catalog.runs:
            raise _empty(catalog)
        raise HistoryError(f"no run {run_id} in the store {catalog.root}; its latest runs: {_latest(catalog)}")
    return entry


def _answer(root: str, name: str, choose: Callable[[store.Catalog], Choice]) -> Answer:
    engine = Engine()
    try:
        for attempt in range(_TRIES):
            catalog = store.read_catalog(root)
            runs, params, job = choose(catalog)
            files = list(dict.fromkeys(e.path for e in runs))
            wanted = {e.run_id for e in runs}
            others = any(catalog.holds[path] - wanted for path in files)
            try:
                rows, damaged = engine.run(name, params, files, wanted if others else None)
            except Vanished:
                if attempt == _TRIES - 1:
                    raise HistoryError(f"{root}: the store kept changing while it was read; try again") from None
                continue
            return Answer(rows, runs, catalog.damaged + [(d.path, d.reason) for d in damaged], job)
    finally:
        engine.close()
    raise AssertionError("unreachable")


def _needs_root(root: str) -> None:
    if not os.path.isdir(root):
        raise HistoryError(f"{root}: no such history store (kivra-report history add RESULTS... makes one)")


def diff(root: str, a: str | None = None, b: str | None = None, job: str | None = None) -> Answer:
    """Newly failing, newly passing, slower (2x and 50 ms), added and
    removed testcases from run A to run B. B defaults to the latest run of
    the job (A's job when A is named), A to the run before B."""
    _needs_root(root)

    def choose(catalog: store.Catalog) -> Choice:
        first = _run(catalog, a) if a is not None else None
        second = _run(catalog, b) if b is not None else None
        if second is None:
            chosen, runs = _job_runs(catalog, job if job is not None or first is None else first.job)
            second = runs[-1]
            if first is None:
                if len(runs) < 2:
                    raise HistoryError(f"the store holds one run of job {chosen} ({second.run_id}); "
                                       "a diff needs two")
                first = runs[-2]
            elif first == second:
                raise HistoryError(f"{first.run_id} is the latest run of job {chosen}; name the run to compare "
                                   "it with")
        assert first is not None
        return [first, second], {"run_a": first.run_id, "run_b": second.run_id}, second.job

    return _answer(root, "diff", choose)


def _last(runs: int, what: str) -> int:
    if runs < 1:
        raise HistoryError(f"--runs must be at least 1 (given {runs}) for {what}")
    return runs


def flaky(root: str, runs: int = 20, job: str | None = None) -> Answer:
    """Testcases whose result flipped between passing and failing over the
    job's last N runs, by flip rate, and those a merge marked flaky."""
    _needs_root(root)
    count = _last(runs, "flaky")

    def choose(catalog: store.Catalog) -> Choice:
        chosen, found = _job_runs(catalog, job)
        return found[-count:], {}, chosen

    return _answer(root, "flaky", choose)


def slow(root: str, runs: int = 20, job: str | None = None) -> Answer:
    """The median run time of each testcase over the job's last N runs
    against the N before them, the biggest rises first."""
    _needs_root(root)
    count = _last(runs, "slow")

    def choose(catalog: store.Catalog) -> Choice:
        chosen, found = _job_runs(catalog, job)
        picked = found[-2 * count:]
        cutoff = picked[max(0, len(picked) - count)].start
        return picked, {"cutoff": cutoff.isoformat(sep=" ", timespec="microseconds")}, chosen

    return _answer(root, "slow", choose)


def show(root: str, script: str, testcase: str, runs: int = 20, job: str | None = None) -> Answer:
    """Every attempt of one testcase in the job's last N runs, newest first."""
    _needs_root(root)
    count = _last(runs, "show")

    def choose(catalog: store.Catalog) -> Choice:
        chosen, found = _job_runs(catalog, job)
        return found[-count:], {"script": script, "testcase": testcase}, chosen

    return _answer(root, "show", choose)


def trend(root: str, days: int | None = None, job: str | None = None,
          today: datetime.date | None = None) -> Answer:
    """Pass rate and counts per day of the job's runs (of the last DAYS
    days, today's among them, when given)."""
    _needs_root(root)
    if days is not None and days < 1:
        raise HistoryError(f"--days must be at least 1 (given {days})")

    def choose(catalog: store.Catalog) -> Choice:
        chosen, found = _job_runs(catalog, job)
        if days is not None:
            cutoff = ((today or datetime.date.today()) - datetime.timedelta(days=days - 1)).isoformat()
            found = [e for e in found if e.day >= cutoff]
        return found, {}, chosen

    return _answer(root, "trend", choose)



ResultRow = tuple[str, str, str, str | None, bool]  # run id, script, testcase, result, flaky


def last_results(runs: list[store.RunEntry], keys: list[tuple[str, str]]) -> tuple[list[ResultRow], list[DamagedFile]]:
    """Each of the testcases ``keys`` ((script, testcase)) by its last
    attempt in each of ``runs`` that holds it, and the files left out as
    damaged. Vanished when a file is gone; HistoryError when the store
    cannot be read."""
    pa = _deps.pyarrow()
    engine = Engine()
    try:
        engine.register("wanted_runs", pa.table({"run_id": pa.array([e.run_id for e in runs], pa.string())}))
        engine.register("wanted_cases", pa.table({"script": pa.array([k[0] for k in keys], pa.string()),
                                                  "testcase": pa.array([k[1] for k in keys], pa.string())}))
        rows, damaged = engine.run("last_results", {}, list(dict.fromkeys(e.path for e in runs)))
    except _deps.duckdb().Error as exc:
        raise HistoryError(f"the store could not be read: {' '.join(str(exc).split())}") from None
    finally:
        engine.close()
    return [(r["run_id"], r["script"], r["testcase"], r["result"], r["flaky"]) for r in rows], damaged

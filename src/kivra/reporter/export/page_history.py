"""What the run history says of a page's failures: new, flaky or a known failure.

    Wanted()                                  the testcases a page asks about, gathered while it streams
    lookup(root, report, wanted) -> Looked    the store at root asked once, after the last task

A failure (a failed, errored, aborted or blocked testcase) of this run is

- **flaky** when a merge marked it flaky in this run or in one of the
  runs before, or when its result flipped between passing and failing
  more than once over those runs and this one;
- **new** when it did not fail in any of those runs (it passed, was
  skipped or did not exist);
- a **known failure** otherwise: it has failed since some run before
  this one, without passing in between.

"Those runs" are the job's last ``RUNS`` runs that started before this
run (its campaign id's; for a merged document also each shard's own,
the names ``extra.merge.shards`` gives, since a sharded job may keep its
shards' documents rather than their merge). A testcase is looked for only
in the runs of the jobs that ever held it there, so that a testcase of
one shard is not shown as absent from the others' runs. This run itself
is never among them, whether or not the store holds it already: only
runs that started before it count.

A testcase counts by its last attempt in a run, as the history's own
queries count it; a skipped or absent result is shown but passed over
for the flips. Nothing here imports pyarrow or duckdb until the store is
asked; when it cannot be (no such store, nothing of the job in it, the
libraries missing, a store that cannot be read) the page is made without
history and ``Looked.note`` says why, in one line.
"""

from __future__ import annotations

import dataclasses
import datetime
import os
from typing import Any

from kivra.reporter.history import _deps, queries, store
from kivra.reporter.history.engine import Vanished
from kivra.reporter.history.writer import HistoryError, run_info
from kivra.reporter.merge.inputs import script_of, testcase_key

__all__ = ["FLAKY_ROOM", "RUNS", "Case", "Looked", "Wanted", "lookup"]

# Runs before this one that a testcase's strip shows.
RUNS = 30
# Flaky testcases of this run asked about (the failures are bounded by
# the page's own list of them).
FLAKY_ROOM = 1000
# A compaction may swap a day folder while the store is read.
_TRIES = 3

FAILING = frozenset(("failed", "errored", "aborted", "blocked"))
PASSING = frozenset(("passed", "passx"))

Key = tuple[str, str]


def _stored(text: str) -> str:
    """text as the store holds it (a lone surrogate written as "?")."""
    return text.encode("utf-8", "replace").decode("utf-8")


class Wanted:
    """The (script, testcase) of the page's failures and flaky testcases,
    each once, with this run's result of it and its flaky mark."""

    def __init__(self) -> None:
        self.keys: dict[Key, int] = {}
        self.now: list[tuple[str, bool]] = []  # by key number
        self.nodes: list[tuple[int, int]] = []  # (page node, key number)
        self.flaky = 0

    def add(self, node: int, script: str, testcase: str, result: str, flaky: bool) -> None:
        """Node of the page, of the testcase whose result in this run is
        ``result``. A failure below a testcase that did not fail (a step
        kept out of its roll-up) is not the testcase's: not asked about."""
        if result not in FAILING:
            if not flaky or self.flaky >= FLAKY_ROOM:
                return
            self.flaky += 1
        key = (_stored(script), _stored(testcase))
        n = self.keys.get(key)
        if n is None:
            n = self.keys[key] = len(self.now)
            self.now.append((result, flaky))
        self.nodes.append((node, n))

    # The names the store gives a task's script and a testcase.
    def script(self, task: dict[str, Any]) -> str:
        return script_of(task)

    def testcase(self, node: dict[str, Any]) -> str:
        return testcase_key(node)


@dataclasses.dataclass(frozen=True, slots=True)
class Case:
    """One testcase's history: its label, why, and its results in the runs
    before this one, oldest first (run number, result, flaky mark; "" for
    a run that did not hold it)."""

    label: str  # "new", "flaky" or "known"
    why: str
    cells: list[tuple[int, str, bool]]


@dataclasses.dataclass
class Looked:
    """What the store said: the runs the strips refer to (oldest first)
    and each wanted testcase's case, by key number; or only a note."""

    runs: list[store.RunEntry]
    cases: list[Case]
    start: datetime.datetime | None = None  # this run's
    note: str | None = None


class _Unusable(Exception):
    """The history cannot be shown; the text says why."""


def _jobs(report: dict[Any, Any], job: str) -> list[str]:
    """The jobs whose runs tell of this one's testcases."""
    jobs = [job]
    extra = report.get("extra")
    merge = extra.get("merge") if isinstance(extra, dict) else None
    shards = merge.get("shards") if isinstance(merge, dict) else None
    if isinstance(shards, list):
        for shard in shards:
            name = shard.get("name") if isinstance(shard, dict) else None
            if isinstance(name, str) and name:
                jobs.append(_stored(name))
    return list(dict.fromkeys(jobs))


def _runs_before(catalog: store.Catalog, jobs: list[str], start: datetime.datetime) -> list[store.RunEntry]:
    picked: list[store.RunEntry] = []
    for job in jobs:
        picked += [e for e in catalog.of_job(job) if e.start < start][-RUNS:]
    return sorted(picked, key=lambda e: (e.start, e.run_id))


def _label(cells: list[tuple[int, str, bool]], runs: list[store.RunEntry], now: tuple[str, bool]) -> tuple[str, str]:
    """The label of a testcase of this run, and why, from its cells."""
    result, marked_now = now
    if marked_now:
        return "flaky", "a merge marked it flaky in this run: it passed only when run again"
    of = f"the {len(cells)} runs before this one" if len(cells) != 1 else "the run before this one"
    marks = sum(flaky for _, _, flaky in cells)
    if marks:
        return "flaky", f"a merge marked it flaky in {marks} of {of}"
    failing = [n for n, (_, r, _) in enumerate(cells) if r in FAILING]
    if not failing:
        if not cells:
            return "new", "the store holds no run of it before this one"
        if all(r == "" for _, r, _ in cells):
            return "new", f"it did not run in {of}"
        return "new", f"it did not fail in {of}"
    outcomes = [r in PASSING for _, r, _ in cells if r in PASSING or r in FAILING] + [result in PASSING]
    flips = sum(a != b for a, b in zip(outcomes, outcomes[1:]))
    if flips > 1:
        return "flaky", f"its result flipped between passing and failing {flips} times in its last {len(outcomes)} runs"
    # The first failure of the failing streak that ends with this run.
    first = failing[-1]
    for n in range(first, -1, -1):
        if cells[n][1] in PASSING:
            break
        if cells[n][1] in FAILING:
            first = n
    since = runs[cells[first][0]].start.isoformat(sep=" ", timespec="seconds")
    return "known", f"it has failed since the run of {since}; in {len(failing)} of {of}"


def lookup(root: str, report: dict[Any, Any], wanted: Wanted) -> Looked:
    """The history of the wanted testcases of the run ``report`` tells of,
    from the store at root; a Looked with only a note when there is none."""
    try:
        return _lookup(root, report, wanted)
    except (_Unusable, HistoryError, _deps.MissingDependency) as exc:
        return Looked([], [], note=str(exc))
    except OSError as exc:
        return Looked([], [], note=f"{exc.filename or root}: cannot be read: {exc.strerror or exc}")


def _lookup(root: str, report: dict[Any, Any], wanted: Wanted) -> Looked:
    run = run_info("the document", report)
    if not os.path.isdir(root):
        raise _Unusable(f"{root}: no such history store")
    jobs = _jobs(report, run.job)
    keys = list(wanted.keys)
    for attempt in range(_TRIES):
        catalog = store.read_catalog(root)
        runs = _runs_before(catalog, jobs, run.start)
        if not runs:
            if not catalog.runs:
                raise _Unusable(f"{root}: the store holds no runs")
            raise _Unusable(f"{root}: no run of job {', '.join(jobs)} started before this one")
        try:
            rows, damaged = queries.last_results(runs, keys)
        except Vanished:
            continue
        break
    else:
        raise _Unusable(f"{root}: the store kept changing while it was read")
    skipped = {d.path for d in damaged}
    runs = [e for e in runs if e.path not in skipped]
    number = {e.run_id: n for n, e in enumerate(runs)}
    found: dict[Key, dict[int, tuple[str, bool]]] = {}
    for run_id, script, testcase, result, flaky in rows:
        if run_id in number:
            found.setdefault((script, testcase), {})[number[run_id]] = (result or "none", bool(flaky))
    cases = []
    for key, now in zip(keys, wanted.now):
        seen = found.get(key, {})
        holders = {runs[n].job for n in seen} or {run.job}
        chosen = [n for n, e in enumerate(runs) if e.job in holders][-RUNS:]
        cells = [(n, *seen.get(n, ("", False))) for n in chosen]
        label, why = _label(cells, runs, now)
        cases.append(Case(label, why, cells))
    note = None
    problems = [(d.path, d.reason) for d in damaged] + catalog.damaged
    if problems:
        path, reason = problems[0]
        more = f" and {len(problems) - 1} more" if len(problems) > 1 else ""
        note = f"{root}: skipped damaged files of the store: {path}: {reason}{more}"
    return Looked(runs, cases, run.start, note)

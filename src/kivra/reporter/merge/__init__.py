"""One results document from the documents and journals of a run's shards
and retries.

    merge(inputs, out, manifest=None, name="merged") -> Outcome

Each input is a results document, a journal (finished, or killed: read as
``recover --salvage`` reads it) or a folder holding them. A shard is named
by its campaign's id; inputs that tell of the same job (the same id and
start time: a job's document and its own journal) count once, the document
first. The output is a results document of the same schema: one campaign
whose tasks are the shards' tasks (in the manifest's order, else the
inputs'), whose figures are rolled up from them by the nodes' own rules,
whose start is the earliest shard's, whose stop is the latest's and whose
run time is the wall clock between the two. Its ``extra`` keeps
``"merge"``: each shard with its state and inputs, ``runtime_sum`` (the
run times of all runs added up), and how many testcases ran more than once
(``retried``) or passed only when run again (``flaky``, also a count in
the campaign's ``summary``). The tasks come shard by shard, in the order of
that list, each shard's ``tasks`` of them.

A testcase is a section directly below a task, named by its task's script
(its testscript, else its name) and its id. One that ran more than once
(a shard run again, a script rerun inside a job) is kept once, in the task
of its last attempt (by start time), and its ``extra`` gets ``"attempts"``
(each run: shard, start, stop, runtime, result, reason, in start order,
its own the last) and ``"flaky": true`` when an earlier attempt failed and
the last passed. The tasks its earlier attempts leave are rolled up again;
one left with no testcase is left out.

Documents are read as streams, one task at a time, three times at most (the
first reading, the testcases of scripts that ran more than once, the
writing), and the output is written as it is made and published whole.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from typing import IO, Any

from kivra.reporter import _files
from kivra.reporter.export.stream import StreamError
from kivra.reporter.merge.attempts import Attempts, Kept
from kivra.reporter.merge.inputs import InputError, Run, find_inputs, moment, read_run, testcase_key, testcases
from kivra.reporter.merge.rollup import Figures, combine, derived, task_figures

__all__ = ["MergeError", "Outcome", "merge"]

# The campaign keys a merged campaign keeps when every shard has the same.
_COMMON = ("job_type", "suite_name", "cli", "jobfile", "jobfile_hash", "xref", "kivrapath", "kivraversion",
           "host", "submitter", "user", "archivefile", "source_id")


class MergeError(Exception):
    """An input or an argument the merge cannot use (exit 2)."""


@dataclasses.dataclass
class Outcome:
    """What a merge found: ``problems`` (a shard missing or killed: exit 1),
    ``notes`` (lines for standard error, the problems among them) and
    ``summary`` (one line for standard output)."""

    problems: list[str]
    notes: list[str]
    summary: str
    shards: list[dict[str, Any]]


@dataclasses.dataclass(slots=True)
class _Shard:
    name: str
    runs: list[Run]
    expected: bool
    tasks: int = 0  # how many of the merged tasks came from it

    @property
    def state(self) -> str:
        if not self.runs:
            return "missing"
        return "complete" if any(run.complete for run in self.runs) else "killed"


def _read_manifest(path: str) -> list[str]:
    try:
        with _files.open_regular(path) as f:
            raw = f.read()
    except _files.NotRegularFile as exc:
        raise MergeError(f"{path}: {exc.strerror} (given to --manifest)") from None
    except OSError as exc:
        raise MergeError(f"{path}: cannot read the manifest: {exc.strerror or exc}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise MergeError(f"{path}: the manifest is not UTF-8 text (byte 0x{raw[exc.start]:02x} "
                         f"at offset {exc.start})") from None
    names: list[str] = []
    for line in text.splitlines():
        name = line.strip()
        if name and not name.startswith("#") and name not in names:
            names.append(name)
    return names


def _sort_key(value: object, order: int) -> tuple[int, Any, int]:
    when = moment(value)
    return (0, 0, order) if when is None else (1, when, order)


def _decide(runs: list[Run]) -> Attempts:
    """Where each testcase that ran more than once is kept. Only the tasks
    of scripts that more than one task ran, or that hold a testcase twice,
    or that an earlier merge gave attempts, are read again."""
    tasks_of: dict[str, list[tuple[int, int]]] = {}
    for r, run in enumerate(runs):
        for t, info in enumerate(run.tasks):
            tasks_of.setdefault(info.script, []).append((r, t))
    wanted: dict[int, set[int]] = {}
    for places in tasks_of.values():
        for r, t in places:
            info = runs[r].tasks[t]
            if len(places) > 1 or info.twice or info.attempts:
                wanted.setdefault(r, set()).add(t)
    store = Attempts()
    try:
        for r in sorted(wanted):
            run = runs[r]
            with run.open() as reader:
                for t, task in enumerate(reader.tasks()):
                    if t in wanted[r] and isinstance(task, dict):
                        script = run.tasks[t].script
                        for position, node in testcases(task):
                            store.add(json.dumps([script, testcase_key(node)]), r, t, position, node, run.shard)
        store.decide()
    except BaseException:
        store.close()
        raise
    return store


def _missing_task(name: str) -> dict[str, Any]:
    return {"type": "Task", "id": name, "fullid": name, "idlist": [name], "name": name,
            # No section ran, so it counts none, as a live task without
            # sections; its result makes the job errored.
            "summary": derived({}), "pluginsummary": derived({}),
            "result": {"value": "errored", "reason": f"shard {name} did not report: no results document "
                                                     "or journal of it was given to the merge"},
            "extra": {"shard": name, "missing": True}, "health_summary": derived({})}


def _changed(task: dict[str, Any], drop: set[int], attach: dict[int, Kept]) -> dict[str, Any] | None:
    """The task with its earlier attempts left out and the attempts of what
    it keeps added; None when no testcase and nothing else is left."""
    sections = task.get("sections")
    if not isinstance(sections, list):
        return task
    children = []
    for position, node in enumerate(sections):
        if position in drop:
            continue
        if position in attach:
            records, flaky = attach[position]
            extra = dict(node.get("extra")) if isinstance(node.get("extra"), dict) else {}
            extra["attempts"] = records
            if flaky:
                extra["flaky"] = True
            else:
                extra.pop("flaky", None)
            node = dict(node)
            if "extra" not in node:
                # Where the node's own key order has no "extra", it goes
                # where a section's mapping puts it: before its sections.
                node = _insert_before(node, "sections", "extra", extra)
            else:
                node["extra"] = extra
        children.append(node)
    if not drop:
        return {**task, "sections": children}
    if not any(isinstance(c, dict) and c.get("type") != "Plugin" for c in children) and any(
            isinstance(c, dict) and c.get("type") != "Plugin" for c in sections):
        return None
    return task_figures(task, children)


def _insert_before(node: dict[str, Any], before: str, key: str, value: Any) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for k, v in node.items():
        if k == before:
            out[key] = value
        out[k] = v
    out.setdefault(key, value)
    return out


def _pairs(mapping: dict[str, Any]) -> Iterator[str]:
    for key, value in mapping.items():
        yield json.dumps(key) + ": " + json.dumps(value)


def _wall(start: Any, stop: Any) -> float | None:
    a, b = moment(start), moment(stop)
    if a is None or b is None:
        return None
    return (b - a).total_seconds()


def _write(out: IO[bytes], head: dict[str, Any], tasks: IO[bytes], tail: dict[str, Any], version: Any) -> None:
    out.write(b'{"version": ' + json.dumps(version).encode() + b', "report": {')
    for text in _pairs(head):
        out.write(text.encode() + b", ")
    out.write(b'"tasks": [')
    tasks.seek(0)
    shutil.copyfileobj(tasks, out, 1 << 20)
    out.write(b"]")
    for text in _pairs(tail):
        out.write(b", " + text.encode())
    out.write(b"}}")


def merge(inputs: Sequence[str], out: str, manifest: str | None = None, name: str = "merged",
          salvage: bool = True) -> Outcome:
    """Merges ``inputs`` into the results document ``out``; MergeError (exit 2)
    for an input or a manifest it cannot use, before anything is written.
    ``salvage`` reads a damaged journal as far as its records are whole
    (``recover --salvage``); without it such a journal is unusable."""
    expected = _read_manifest(manifest) if manifest is not None else []
    try:
        files = find_inputs(list(inputs))
    except OSError as exc:
        raise MergeError(f"{exc.filename}: cannot read: {exc.strerror or exc}") from None
    if not files:
        raise MergeError("no results document or journal among the inputs: " + ", ".join(inputs))
    runs: list[Run] = []
    seen: dict[tuple[str, Any], int] = {}
    notes: list[str] = []
    problems: list[str] = []
    for number, path in enumerate(files):
        try:
            run = read_run(path, number, salvage)
        except InputError as exc:
            if exc.status != 1:
                raise MergeError(str(exc)) from None
            # A journal of a job killed before it recorded anything names no
            # shard: the run goes on without it, and says so.
            problems.append(f"{exc}; which shard it was is not known")
            continue
        notes.extend(run.notes)
        same = (run.shard, run.head.get("starttime"))
        if same in seen:
            other = runs[seen[same]]
            # One job told twice (its document and its journal): the
            # document, or the more complete of the two, is the one kept.
            if (run.complete, run.kind == "document") > (other.complete, other.kind == "document"):
                runs[seen[same]] = run
            continue
        seen[same] = len(runs)
        runs.append(run)

    shards: dict[str, _Shard] = {n: _Shard(n, [], True) for n in expected}
    for run in runs:
        shards.setdefault(run.shard, _Shard(run.shard, [], False)).runs.append(run)
    for shard in shards.values():
        shard.runs.sort(key=lambda run: _sort_key(run.head.get("starttime"), run.number))
    ordered = [r for s in shards.values() for r in s.runs]
    try:
        decisions = _decide(ordered)
    except StreamError as exc:
        raise MergeError(str(exc)) from None

    for shard in shards.values():
        if shard.state == "missing":
            problems.append(f"shard {shard.name}: missing: no results document or journal of it was given")
        elif shard.state == "killed":
            paths = ", ".join(run.path for run in shard.runs)
            problems.append(f"shard {shard.name}: killed: known only from {paths}, whose job did not finish")
        elif manifest is not None and not shard.expected:
            notes.append(f"note: shard {shard.name} is not in the manifest {manifest}")

    figures = Figures()
    testcase_count = 0
    task_count = 0
    left_out = 0
    tasks_file = tempfile.TemporaryFile(prefix="kivra-merge-")
    try:
        first = True
        r = 0
        for shard in shards.values():
            written: list[bytes] = []
            count_before = task_count
            if not shard.runs:
                task = _missing_task(shard.name)
                written.append(json.dumps(task).encode())
                figures.add_task(task)
                task_count += 1
            for run in shard.runs:
                drops, attach_of = decisions.of_run(r)
                try:
                    with run.open() as reader:
                        for t, (task, text) in enumerate(reader.tasks_with_text()):
                            drop = drops.get(t, set())
                            if isinstance(task, dict) and (drop or t in attach_of):
                                changed = _changed(task, drop, attach_of.get(t, {}))
                                if changed is None:
                                    left_out += 1
                                    continue
                                task = changed
                                text = json.dumps(task)
                            if isinstance(task, dict):
                                figures.add_task(task)
                                testcase_count += sum(1 for _ in testcases(task))
                            written.append(text.encode("utf-8", "surrogatepass"))
                            task_count += 1
                            if len(written) >= 64:
                                first = _flush(tasks_file, written, first)
                except StreamError as exc:
                    raise MergeError(str(exc)) from None
                r += 1
            first = _flush(tasks_file, written, first)
            shard.tasks = task_count - count_before

        head, tail = _campaign(shards, ordered, figures, decisions, name)
        try:
            with _files.publishing(out) as f:
                _write(f, head, tasks_file, tail, ordered[0].version if ordered else "3.4")
        except _files.NotRegularFile as exc:
            raise MergeError(f"{out}: cannot write: {exc.strerror}") from None
        except OSError as exc:
            raise MergeError(f"{out}: cannot write: {exc.strerror or exc}") from None
    finally:
        tasks_file.close()
        decisions.close()

    states = [s.state for s in shards.values()]
    summary = (f"{out}: {len(ordered)} runs of {len(shards)} shards ({states.count('complete')} complete, "
               f"{states.count('killed')} killed, {states.count('missing')} missing), {testcase_count} testcases, "
               f"{decisions.retried} run more than once, {decisions.flaky} flaky")
    if left_out:
        summary += f"; {left_out} tasks left out, every testcase of them run again later"
    shard_list = head["extra"]["merge"]["shards"]
    return Outcome(problems, problems + notes, summary, shard_list)


def _flush(f: IO[bytes], written: list[bytes], first: bool) -> bool:
    if not written:
        return first
    f.write((b"" if first else b", ") + b", ".join(written))
    written.clear()
    return False


def _campaign(shards: dict[str, _Shard], runs: list[Run], figures: Figures, decisions: Attempts,
              name: str) -> tuple[dict[str, Any], dict[str, Any]]:
    """The merged campaign's keys before its tasks, and after them."""
    reports = [{**run.head, **run.tail} for run in runs]
    starts = [(moment(r.get("starttime")), r.get("starttime")) for r in reports]
    stops = [(moment(r.get("stoptime")), r.get("stoptime")) for r in reports]
    start = min((s for s in starts if s[0] is not None), default=(None, None))[1]
    stop = max((s for s in stops if s[0] is not None), default=(None, None))[1]
    runtime_sum = 0.0
    for report in reports:
        value = report.get("runtime")
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            runtime_sum += value
    head: dict[str, Any] = {}
    for key in _COMMON[:2]:
        _common(head, key, reports)
    head.update({"type": "Campaign", "id": name, "fullid": name, "idlist": [name], "name": name})
    if start is not None:
        head["starttime"] = start
    if stop is not None:
        head["stoptime"] = stop
    wall = _wall(start, stop)
    if wall is not None:
        head["runtime"] = wall
    for key in _COMMON[2:-1]:
        _common(head, key, reports)
    head["summary"] = derived(figures.summary, {"flaky": decisions.flaky})
    head["pluginsummary"] = derived(figures.pluginsummary)
    result = combine(figures.results)
    if result is not None:
        head["result"] = result
    shard_list = []
    for shard in shards.values():
        shard_list.append({"name": shard.name, "state": shard.state, "tasks": shard.tasks,
                           "inputs": [{"file": os.path.basename(run.path), "kind": run.kind,
                                       "complete": run.complete, "starttime": run.head.get("starttime")}
                                      for run in shard.runs]})
    head["extra"] = {"merge": {"shards": shard_list, "runtime_sum": runtime_sum,
                               "retried": decisions.retried, "flaky": decisions.flaky}}
    totals = [s.runs[-1].head.get("totaltasks") for s in shards.values() if s.runs]
    head["totaltasks"] = sum(t for t in totals if isinstance(t, int) and not isinstance(t, bool))
    tail: dict[str, Any] = {}
    if figures.health is not None:
        tail["health_result"] = figures.health
    tail["health_summary"] = derived(figures.health_summary)
    _common(tail, "source_id", reports)
    return head, tail


def _common(into: dict[str, Any], key: str, reports: list[dict[str, Any]]) -> None:
    values = [r.get(key) for r in reports]
    if values and values[0] is not None and values[0] != [] and values[0] != {} and all(v == values[0] for v in values):
        into[key] = values[0]

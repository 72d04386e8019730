"""The inputs of a merge: which files they are, and what each run holds.

    find_inputs(paths) -> list of paths           files, folders expanded
    read_run(path, number, salvage) -> Run        a document or a journal, read once

A run is one job as one input tells it: a results document, or a journal
(finished, or killed and read as ``recover --salvage`` reads it). Reading
a run keeps only what the merge needs of it: its campaign's own keys and,
for each task, the script it ran and whether it names a testcase twice.
"""

from __future__ import annotations

import datetime
import io
import json
import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from kivra.reporter import _files
from kivra.reporter.export.stream import Reader, Stream, StreamError, open_stream

__all__ = ["InputError", "Run", "TaskInfo", "find_inputs", "moment", "read_run", "testcases"]

_JOURNAL_START = b'{"journal":"kivra-reporter"'


class InputError(Exception):
    """An input the merge cannot use; the text names it. ``status`` 2 for
    one that is not a document or a journal, 1 for a journal that holds no
    record (a job killed as it began: its shard is not known)."""

    def __init__(self, message: str, status: int = 2) -> None:
        super().__init__(message)
        self.status = status


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc) or type(exc).__name__


def _looks_like_journal(path: str) -> bool:
    try:
        with _files.open_regular(path) as f:
            return f.read(len(_JOURNAL_START)) == _JOURNAL_START
    except OSError:
        return False


def find_inputs(paths: list[str]) -> list[str]:
    """The path of each input file. A folder gives
    its documents (*.json) and journals, in name order, its sub-folders
    too; what else it holds (logs, XML reports) is not an input."""
    found: list[str] = []
    for path in paths:
        if not os.path.isdir(path):
            found.append(path)
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(folder, name)
                if not os.path.isfile(full) or os.path.islink(full):
                    continue
                if name.endswith(".json") or _looks_like_journal(full):
                    found.append(full)
    return found


# An ISO 8601 date-time as the interpreters before 3.11 do not all read it:
# a fraction of other than 3 or 6 digits, "Z" for UTC.
_ISO = re.compile(r"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?(Z|[+-]\d{2}(?::?\d{2})?)?")


def moment(value: object) -> datetime.datetime | None:
    """A document's time text as a naive date-time (an aware one in UTC), or None."""
    if not isinstance(value, str):
        return None
    try:
        when = datetime.datetime.fromisoformat(value)
    except ValueError:
        m = _ISO.fullmatch(value)
        if m is None:
            return None
        base, fraction, zone = m.groups()
        zone = "+00:00" if zone == "Z" else zone or ""
        if len(zone) == 5:  # +hhmm
            zone = zone[:3] + ":" + zone[3:]
        elif len(zone) == 3:  # +hh
            zone += ":00"
        try:
            when = datetime.datetime.fromisoformat(base + ("." + (fraction + "00000")[:6] if fraction else "") + zone)
        except ValueError:
            return None
    if when.tzinfo is not None:
        when = when.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return when


@dataclass(slots=True)
class TaskInfo:
    """What the first reading keeps of a task."""

    script: str  # the identity of the script it ran
    twice: bool  # it names one of its testcases more than once
    attempts: bool  # one of its testcases already carries attempts (an earlier merge)


@dataclass(slots=True, eq=False)
class Run:
    """One job, as one input tells it."""

    path: str
    number: int  # its place among the inputs
    kind: str  # "document" or "journal"
    shard: str
    head: dict[str, Any]
    tail: dict[str, Any]
    version: Any
    complete: bool
    tasks: list[TaskInfo] = field(default_factory=list)
    text: bytes | None = None  # a journal's rebuilt document
    notes: list[str] = field(default_factory=list)

    @property
    def start(self) -> datetime.datetime | None:
        return moment(self.head.get("starttime"))

    @property
    def stop(self) -> datetime.datetime | None:
        return moment(self.head.get("stoptime"))

    def open(self) -> Reader:
        if self.text is not None:
            return Stream(io.BytesIO(self.text), self.path)
        return open_stream(self.path)


def _identity(value: object) -> str:
    return value if isinstance(value, str) else json.dumps(value, default=repr)


def script_of(task: dict[str, Any]) -> str:
    """The script a task ran: its testscript, else its name, else its id."""
    for key in ("testscript", "name", "id"):
        value = task.get(key)
        if value is not None and value != "":
            return _identity(value)
    return ""


def testcases(task: dict[str, Any]) -> Iterator[tuple[int, dict[str, Any]]]:
    """(position, node) of each testcase of a task: the sections directly
    below it (its plugins are not testcases)."""
    sections = task.get("sections")
    if not isinstance(sections, list):
        return
    for position, node in enumerate(sections):
        if isinstance(node, dict) and node.get("type") != "Plugin":
            yield position, node


def testcase_key(node: dict[str, Any]) -> str:
    return _identity(node.get("id"))


def _task_info(task: Any) -> TaskInfo:
    if not isinstance(task, dict):
        return TaskInfo("", False, False)
    seen: set[str] = set()
    twice = attempts = False
    for _, node in testcases(task):
        key = testcase_key(node)
        twice = twice or key in seen
        seen.add(key)
        extra = node.get("extra")
        attempts = attempts or (isinstance(extra, dict) and isinstance(extra.get("attempts"), list))
    return TaskInfo(script_of(task), twice, attempts)


def _journal_text(path: str, notes: list[str], salvage: bool) -> tuple[bytes, bool]:
    from kivra.reporter import journal

    try:
        recovery = journal.rebuild(path, salvage)
        text = journal.document_text(recovery)
    except journal.JournalError as exc:
        raise InputError(str(exc) if str(exc).startswith(path) else f"{path}: {exc}", exc.status) from None
    notes.extend(f"{path}: note: {note}" for note in recovery.notes)
    return text.encode("utf-8"), recovery.interrupted == 0


def read_run(path: str, number: int, salvage: bool = True) -> Run:
    """The run of one input, read once; InputError when it is neither a
    results document nor a journal."""
    notes: list[str] = []
    text: bytes | None = None
    complete = True
    kind = "document"
    if _looks_like_journal(path):
        kind = "journal"
        text, complete = _journal_text(path, notes, salvage)
    try:
        reader: Reader = Stream(io.BytesIO(text), path) if text is not None else open_stream(path)
    except _files.NotRegularFile as exc:
        raise InputError(f"{path}: {exc.strerror}") from None
    except OSError as exc:
        raise InputError(f"{path}: cannot read: {_reason(exc)}") from None
    except StreamError as exc:
        raise InputError(f"{exc}; it is neither a results document nor a journal") from None
    with reader:
        try:
            infos = [_task_info(task) for task in reader.tasks()]
        except StreamError as exc:
            raise InputError(str(exc)) from None
        report = reader.report()
        head, tail = reader.head, reader.tail
        version = reader.top.get("version")
    if report.get("type") not in (None, "Campaign") or "id" not in report:
        raise InputError(f"{path}: not a results document: its report is not a job's (no Campaign with an id)")
    extra = report.get("extra")
    if isinstance(extra, dict) and extra.get("interrupted") is True:
        complete = False  # a document recovered from a killed job's journal
    return Run(path, number, kind, _identity(report.get("id")), head, tail, version, complete, infos, text, notes)

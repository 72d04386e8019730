"""Replaying a journal: the tree it recorded, rebuilt with the campaign
module's own nodes.

    rebuild(path, salvage=False) -> Recovery

Each node is made as its add record says; what an open node was given
(start, update, detail) is replayed once all lines are read, a stopped node
takes the whole state its stop recorded, and what was still open is stopped
with the result ``aborted`` (``"interrupted": true`` in its ``extra``) at the
time of the last record of it or of its children, its parents rolling up as
their own stops would.
"""

from __future__ import annotations

import datetime
import os
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Optional

from kivra.reporter import campaign as model
from kivra.reporter.journal.reader import KINDS, Journal, JournalError, Record, open_journal
from kivra.results import Aborted, ResultCounter, TestResult

__all__ = ["Recovery", "rebuild"]

# Attributes a node computes itself: never assigned from a record.
_COMPUTED = frozenset(("fullid", "idlist"))
_CHILDREN = frozenset(("tasks", "sections"))
_TIMES = frozenset(("starttime", "stoptime"))
_RESULTS = frozenset(("result", "health_result"))
_COUNTERS = frozenset(("summary", "pluginsummary", "health_summary"))
_NINE = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total",
         "success_rate")
_ENV = "KIVRA_REPORTER_JOURNAL"


class Recovery:
    """What ``rebuild`` found: ``campaign`` (the rebuilt root), ``nodes``
    (every rebuilt node in the order they were made), ``complete`` (how many
    had stopped), ``interrupted`` (how many the recovery stopped) and
    ``notes`` (texts about what was left out or could not be replayed)."""

    def __init__(self, nodes: list[model.ReportObjectBase], complete: int, interrupted: int,
                 notes: list[str]) -> None:
        campaign = nodes[0]
        if not isinstance(campaign, model.Campaign):
            raise TypeError("a recovery's first node is its Campaign")
        self.campaign = campaign
        self.nodes = nodes
        self.complete = complete
        self.interrupted = interrupted
        self.notes = notes


# A node's whole state as a record holds it: [mapping, result_rollup, logfile].
State = list[Any]


@dataclass(slots=True, eq=False)
class _Entry:
    """One rebuilt node and what its records said."""

    node: model.ReportObjectBase
    parent: int | None  # the parent's node number
    last: int  # the time of its latest record
    stopped: bool = False
    # The line of the latest whole state recorded once it had stopped: read
    # again when it is given back, as holding tens of thousands of states
    # while the lines are read would only feed the garbage collector.
    state_at: int | None = None
    state: State | None = None  # that state, while a later step needs it again
    # (line number, record) of what was given to it since, replayed once all are read
    pending: list[tuple[int, Record]] | None = None


def _time(value: Any) -> Any:
    """A date-time written as its text, back as a date-time when it reads
    back to the same text; any other value as it is."""
    if isinstance(value, str):
        try:
            t = datetime.datetime.fromisoformat(value)
        except ValueError:
            return value
        if str(t) == value:
            return t
    return value


def _result(value: Any) -> Any:
    if isinstance(value, dict) and isinstance(value.get("value"), str) and \
            set(value) <= {"value", "reason", "data"}:
        try:
            if len(value) == 1:
                return TestResult.from_str(value["value"])
            return TestResult(value["value"], value.get("reason"), value.get("data"))
        except ValueError:
            pass
    return value


def _counter(value: Any) -> Any:
    if isinstance(value, dict) and "total" in value and "success_rate" in value:
        items = list(value.items())
        # The writer appends the two totals, and keys the counter held
        # itself keep their place: the text cannot tell the two apart. A
        # roll-up copies nine keys, the two totals last; otherwise the two
        # are taken to be the writer's.
        keys = [k for k, _ in items]
        if keys[-2:] == ["total", "success_rate"] and keys[-9:-2] != list(_NINE[:7]):
            items = items[:-2]
        c = ResultCounter()
        c.data = dict(items)
        return c
    return value


_TYPED: dict[str, Callable[[Any], Any]] = {
    **dict.fromkeys(_TIMES, _time), **dict.fromkeys(_RESULTS, _result),
    **dict.fromkeys(_COUNTERS, _counter)}
_SKIP = _COMPUTED | _CHILDREN
_SKIP_CAMPAIGN = _SKIP | {"result"}  # computed from the tasks


def _ignored(value: Any) -> bool:
    try:
        return value in model.VALUE_IGNORE
    except Exception:
        return False


Converter = Callable[[Any], Any]
Step = tuple[Any, Optional[Converter]]
# The steps of _restore by the identity of a class's _ARG_ORDER and whether
# it is the Campaign's, with a copy of the list they were made from: every
# node of a class has the same keys, so they are worked out once.
_steps: dict[tuple[int, bool], tuple[list[Any], list[Step]]] = {}


def _steps_of(order: Any, campaign: bool) -> Iterable[Step]:
    """(key, converter or None) of each key of order a state gives a node."""
    skip = _SKIP_CAMPAIGN if campaign else _SKIP

    def lazily() -> Iterator[Step]:
        return ((key, _TYPED.get(key)) for key in order if key not in skip)
    if type(order) is not list:
        return lazily()
    known = _steps.get((id(order), campaign))
    if known is not None and known[0] == order:
        return known[1]
    try:
        steps = list(lazily())
    except TypeError:  # a key that cannot be hashed: fails in _restore, where it is met
        return lazily()
    _steps[(id(order), campaign)] = (list(order), steps)
    return steps


def _restore(node: Any, state: State) -> None:
    """Gives node the whole state of a record."""
    mapping, rollup, logfile = state
    for key, convert in _steps_of(node._ARG_ORDER, isinstance(node, model.Campaign)):
        if key in mapping:
            value = mapping[key]
            if convert is not None:
                value = convert(value)
        else:
            current = getattr(node, key, None)
            if current is None or _ignored(current):
                continue  # left out of the mapping, as it was
            value = None
        setattr(node, key, value)
    node.result_rollup = rollup
    if isinstance(node, (model.Section, model.Plugin)):
        node.logfile = logfile


def _replay(node: Any, number: int, lineno: int, rec: Record, notes: list[str]) -> None:
    """Gives node what one of its records says (a note when it cannot)."""
    event = rec["e"]
    try:
        if "s" in rec:
            _restore(node, rec["s"])
        elif "d" not in rec:
            notes.append(f"line {lineno}: node {number}'s {event} record holds no state "
                         f"({rec.get('x', 'no reason given')})")
        elif event == "start":
            start, kwargs, logs = rec["d"]
            node.start(**kwargs)
            node.starttime = _time(start)
            if isinstance(logs, dict) and hasattr(node, "logs"):
                node.logs = logs
        elif event == "update":
            node.update(rec["d"])
        elif event == "detail":
            node.add_detail(rec["d"])
    except Exception as exc:
        notes.append(f"line {lineno}: node {number}'s {event} could not be replayed "
                     f"({type(exc).__name__}: {exc})")


_CLASSES = {kind: getattr(model, kind) for kind in KINDS}


def _unjournaled(make: Callable[[], Any]) -> Any:
    """make() with KIVRA_REPORTER_JOURNAL unset: a Campaign starts a journal
    of its own when the variable names a file as it is made (the campaign
    module offers no other way to say no), and a rebuilt one must not, least
    of all into the journal being read."""
    saved = os.environ.pop(_ENV, None)
    try:
        return make()
    finally:
        if saved is not None:
            os.environ[_ENV] = saved


def _add(entries: list[_Entry], rec: Record) -> _Entry:
    """The entry of the node an add record makes, its node put below its parent."""
    a = rec.get("a") or {}
    args = {"id": a.get("id"), "seq_num": a.get("seq_num"), "type": a.get("type")}
    up: int | None = rec["p"]
    if up is None:
        node = _unjournaled(lambda: model.Campaign(**args))
    else:
        parent = entries[up].node
        cls = _CLASSES[rec["k"]]
        if cls is model.Campaign:
            node = _unjournaled(lambda: cls(parent=parent, **args))
        else:
            node = cls(parent=parent, **args)
        children = parent.tasks if isinstance(parent, model.Campaign) else getattr(parent, "sections", None)
        if isinstance(children, list):
            children.append(node)
    return _Entry(node, up, rec["t"])


def _read(journal: Journal, salvage: bool, notes: list[str]) -> tuple[list[_Entry], list[int]]:
    """The entries of the journal's nodes, and the numbers of the nodes that
    stopped, in the order of their stops."""
    if journal.torn:
        notes.append(f"line {len(journal.lines) + 1}: an incomplete last record "
                     f"({len(journal.torn)} bytes) was dropped")
    entries: list[_Entry] = []
    stops: list[int] = []
    for lineno, rec in journal.records(notes, salvage):
        number = rec["n"]
        if rec["e"] == "add":
            entries.append(_add(entries, rec))
            continue
        entry = entries[number]
        if rec["t"] > entry.last:
            entry.last = rec["t"]
        if rec["e"] == "stop" and not entry.stopped:
            entry.stopped = True
            stops.append(number)
        # A stop's whole state makes what came before it moot.
        if entry.stopped and "s" in rec:
            entry.state_at = lineno
            entry.pending = None
        elif entry.pending is None:
            entry.pending = [(lineno, rec)]
        else:
            entry.pending.append((lineno, rec))
    return entries, stops


def _wanted_again(entries: list[_Entry]) -> list[bool]:
    """Whether each node's state is given back again after its own turn: by
    the roll-up made again when its parent is still open, or after a node
    below it that was still open is stopped (see _roll_up_again and
    _stop_open)."""
    open_below = [False] * len(entries)
    for number in range(len(entries) - 1, 0, -1):
        entry, up = entries[number], entries[number].parent
        if up is not None and (not entry.stopped or open_below[number]):
            open_below[up] = True
    return [open_below[number] or (entry.parent is not None and not entries[entry.parent].stopped)
            for number, entry in enumerate(entries)]


def _roll_up_again(entries: list[_Entry], stops: list[int], notes: list[str]) -> None:
    """A section's stop carried it into an enclosing section or plugin,
    whose records do not show it: for those still open, the roll-ups are
    made again, in the order of the stops."""
    for number in stops:
        entry = entries[number]
        p, node, state = entry.parent, entry.node, entry.state
        if p is None or entries[p].stopped or state is None or not state[1] or isinstance(
                node, (model.Campaign, model.Task, model.Plugin)):
            continue
        section: Any = node  # or a bare ReportObjectBase, which has no health_result
        try:
            extra = section.extra
            if not (isinstance(extra, dict) and "health" in extra) and \
                    section.health_result == model.Passed:
                section.health_result = None  # as it was before its stop gave it Passed
            section.roll_up()
        except Exception as exc:
            notes.append(f"node {number}: its roll-up could not be made again "
                         f"({type(exc).__name__}: {exc})")
        _restore(node, state)


def _at(micros: int, tz: datetime.tzinfo | None) -> datetime.datetime:
    t = datetime.datetime.fromtimestamp(micros // 1_000_000, tz)
    return t.replace(microsecond=micros % 1_000_000)


def _stop_open(entries: list[_Entry], notes: list[str]) -> int:
    """Stops every node still open, children first, each at the time of the
    latest record of its subtree; returns how many there were."""
    seen = [entry.last for entry in entries]
    for number in range(len(entries) - 1, 0, -1):
        up = entries[number].parent
        if up is not None:  # only the first node has none
            seen[up] = max(seen[up], seen[number])
    interrupted = 0
    touched = set()
    for number in range(len(entries) - 1, -1, -1):
        entry = entries[number]
        if entry.stopped:
            continue
        interrupted += 1
        node = entry.node
        try:
            node.update_extra({"interrupted": True})
        except Exception as exc:
            notes.append(f"node {number}: 'interrupted' could not be set ({type(exc).__name__}: {exc})")
        kwargs: dict[str, Any] = {"num_tasks": node.totaltasks} if isinstance(node, model.Campaign) \
            else {"result": Aborted}
        start = node.starttime
        if isinstance(start, datetime.datetime):
            end = _at(seen[number], start.tzinfo)
            kwargs["stoptime"] = end
            kwargs["runtime"] = (end - start).total_seconds()
        try:
            node.stop(**kwargs)
        except Exception as exc:
            notes.append(f"node {number}: its stop failed ({type(exc).__name__}: {exc})")
            if "result" in kwargs:
                failed: Any = node  # a bare ReportObjectBase has no result
                try:
                    failed.result = Aborted
                except Exception:
                    pass
        up = entry.parent
        while up is not None:
            touched.add(up)
            up = entries[up].parent
    # A roll-up of an interrupted node leaves the nodes that had stopped
    # as they were.
    for number in touched:
        entry = entries[number]
        if entry.stopped and entry.state is not None:
            _restore(entry.node, entry.state)
    return interrupted


def rebuild(path: str, salvage: bool = False) -> Recovery:
    """Rebuilds the tree the journal at path recorded. Raises JournalError
    for a journal damaged before its last line (unless salvage: then what
    comes before the damage is recovered) and for a file that is not a
    journal; a torn last line is dropped with a note."""
    notes: list[str] = []
    journal = open_journal(path)
    entries, stops = _read(journal, salvage, notes)
    wanted = _wanted_again(entries)
    for number, entry in enumerate(entries):
        if entry.pending is not None:
            for lineno, rec in entry.pending:
                _replay(entry.node, number, lineno, rec, notes)
            entry.pending = None
        if entry.state_at is not None:
            state = journal.record(entry.state_at)["s"]
            try:
                _restore(entry.node, state)
            except Exception as exc:
                notes.append(f"node {number}: its state could not be given back "
                             f"({type(exc).__name__}: {exc})")
            if wanted[number]:
                entry.state = state
    if not entries:
        raise JournalError(f"{path}: the journal holds no campaign", 1)
    _roll_up_again(entries, stops, notes)
    interrupted = _stop_open(entries, notes)
    complete = sum(entry.stopped for entry in entries)
    return Recovery([entry.node for entry in entries], complete, interrupted, notes)

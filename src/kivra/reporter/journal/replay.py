"""Replaying a journal: the tree it recorded, rebuilt with the campaign
module's own nodes.

    rebuild(path, salvage=False) -> Recovery

Each node is made as its add record says, at the end of its parent's list.
A format 2 journal is replayed record by record, in the order of the file,
as the live job made its changes: each operation is made again with what it
was given and its times and log figures as they were recorded, and a whole
state is given back, a stop's then rolled up into its parent as the live
stop did; everything the nodes derive (paths, run times, roll-ups,
summaries, a task's result) comes from their own rules. In a format 1
journal what an open node was given (start, update, detail) is replayed
once all lines are read, and a stopped node takes the whole state its stop
recorded. Either way, what was still open is then stopped with the result
``aborted`` (``"interrupted": true`` in its ``extra``) at the latest time
recorded of it or of the nodes below it, its parents rolling up as their
own stops would, and the nodes that had stopped are left as they were.

A tree deeper than MAX_DEPTH levels (the Campaign is the first) is not
rebuilt: reading on only measures it, so that the error can say how deep it is.
"""

from __future__ import annotations

import copy
import datetime
from array import array
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any, NoReturn, Optional

from kivra.reporter import campaign as model
from kivra.reporter.journal.reader import KINDS, Entry, Journal, JournalError, Record, open_journal
from kivra.results import Aborted, ResultCounter, TestResult

__all__ = ["MAX_DEPTH", "Recovery", "rebuild"]

# The deepest tree rebuilt. Its documents are written with room made for
# their depth (write.py), which every supported interpreter gives this far;
# a live job's writers, at the default recursion limit, stop short of it
# (the YAML document's at about 170 to 290 levels on CPython 3.11 to 3.13).
# Past it the documents grow with the square of the depth and more, and
# stopping the open nodes of a chain costs as much again, each stop rolling
# up through all above it.
MAX_DEPTH = 300

# Attributes a node computes itself: never assigned from a record.
_COMPUTED = frozenset(("fullid", "idlist"))
_CHILDREN = frozenset(("tasks", "sections"))
_TIMES = frozenset(("starttime", "stoptime"))
_RESULTS = frozenset(("result", "health_result"))
_COUNTERS = frozenset(("summary", "pluginsummary", "health_summary"))
_NINE = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total",
         "success_rate")
_EPOCH = datetime.datetime(1970, 1, 1)  # format 2's times count from its fields
_US = datetime.timedelta(microseconds=1)


class Recovery:
    """What ``rebuild`` found: ``campaign`` (the rebuilt root), ``nodes``
    (every rebuilt node by its number in the journal: in the order the
    nodes were made, in format 2 the order they entered their parents'
    lists), ``complete`` (how many
    had stopped), ``interrupted`` (how many the recovery stopped), ``notes``
    (texts about what was left out or could not be replayed) and ``depth``
    (how many levels the tree has, the Campaign the first)."""

    def __init__(self, nodes: list[model.ReportObjectBase], complete: int, interrupted: int,
                 notes: list[str], depth: int = 1) -> None:
        campaign = nodes[0]
        if not isinstance(campaign, model.Campaign):
            raise TypeError("a recovery's first node is its Campaign")
        self.campaign = campaign
        self.nodes = nodes
        self.complete = complete
        self.interrupted = interrupted
        self.notes = notes
        self.depth = depth


# A node's whole state as a record holds it: [mapping, result_rollup, logfile].
State = list[Any]


@dataclass(slots=True, eq=False)
class _Entry:
    """One rebuilt node and what its records said."""

    node: model.ReportObjectBase
    parent: int | None  # the parent's node number
    # The latest time recorded of it, in microseconds: format 1's clock of
    # its latest record, format 2's latest start or stop time of the node
    # (None while it has none).
    last: int | None
    stopped: bool = False
    # Format 1: the end of the line of the latest whole state recorded once
    # it had stopped, read again when it is given back, as holding tens of
    # thousands of states while the lines are read would only feed the
    # garbage collector.
    state_at: int | None = None
    state: State | None = None  # that state, while a later step needs it again
    # (line number, record) of what was given to it since, replayed once all are read
    pending: list[tuple[int, Record]] | None = None


class _Depths:
    """The depth of each node by its number (the Campaign's is 1), and the deepest."""

    __slots__ = ("of", "deepest")

    def __init__(self) -> None:
        self.of = array("L")
        self.deepest = 0

    def add(self, parent: int | None) -> int:
        depth = 1 if parent is None else self.of[parent] + 1
        self.of.append(depth)
        if depth > self.deepest:
            self.deepest = depth
        return depth


def _too_deep(path: Any, records: Iterator[Entry], depths: _Depths) -> NoReturn:
    """Reads the rest of the records only for the depth of their nodes,
    then says how deep the tree is."""
    for _, _, rec in records:
        if rec["e"] == "add":
            depths.add(rec["p"])
    raise JournalError(f"{path}: the tree is {depths.deepest:,} levels deep; "
                       f"the documents cannot be written deeper than {MAX_DEPTH:,}", 2)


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


def _merges_up(node: Any) -> bool:
    """Whether node's roll-up goes into its parent, as a section's does (a
    campaign's, task's and plugin's count their own children)."""
    return not isinstance(node, (model.Campaign, model.Task, model.Plugin))


def _roll_up(node: Any, had_health: bool = False) -> None:
    """The roll-up into its parent that node's stop made, from the state
    that stop left: the health result a stop gives a section that has none
    is not rolled up with it. had_health: it had one before its stop."""
    section: Any = node  # or a bare ReportObjectBase, which has no health_result
    extra = section.extra
    if not had_health and not (isinstance(extra, dict) and "health" in extra) and \
            section.health_result == model.Passed:
        section.health_result = None  # as it was before its stop gave it Passed
    section.roll_up()


def _replay(node: Any, number: int, lineno: int, rec: Record, notes: list[str]) -> None:
    """Gives node what one of its format 1 records says (a note when it cannot)."""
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


# make(), with no journal for a Campaign it makes: a Campaign starts one of
# its own when KIVRA_REPORTER_JOURNAL names a file, and a rebuilt one must
# not, least of all into the journal being read.
_unjournaled = model.__without_journal__


def _add(entries: list[_Entry], rec: Record, last: int | None) -> _Entry:
    """The entry of the node an add record makes, its node put below its parent."""
    a = rec.get("a") or {}
    args = {"id": a.get("id"), "seq_num": a.get("seq_num"), "type": a.get("type")}
    up: int | None = rec["p"]
    node: Any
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
    return _Entry(node, up, last)


def _tail_note(journal: Journal, notes: list[str]) -> None:
    note = journal.tail_note()
    if note:
        notes.append(note)


# --- format 1 ---------------------------------------------------------------

def _read(journal: Journal, salvage: bool, notes: list[str], depths: _Depths) -> tuple[list[_Entry], list[int]]:
    """The entries of a format 1 journal's nodes, and the numbers of the
    nodes that stopped, in the order of their stops."""
    _tail_note(journal, notes)
    entries: list[_Entry] = []
    stops: list[int] = []
    records = journal.records(notes, salvage)
    for lineno, end, rec in records:
        number = rec["n"]
        if rec["e"] == "add":
            if depths.add(rec["p"]) > MAX_DEPTH:
                entries.clear()
                _too_deep(journal.path, records, depths)
            entries.append(_add(entries, rec, rec["t"]))
            continue
        entry = entries[number]
        if entry.last is None or rec["t"] > entry.last:
            entry.last = rec["t"]
        if rec["e"] == "stop" and not entry.stopped:
            entry.stopped = True
            stops.append(number)
        # A stop's whole state makes what came before it moot.
        if entry.stopped and "s" in rec:
            entry.state_at = end
            entry.pending = None
        elif entry.pending is None:
            entry.pending = [(lineno, rec)]
        else:
            entry.pending.append((lineno, rec))
    return entries, stops


def _open_below(entries: list[_Entry]) -> list[bool]:
    """Whether each node has a node below it that was still open."""
    below = [False] * len(entries)
    for number in range(len(entries) - 1, 0, -1):
        entry, up = entries[number], entries[number].parent
        if up is not None and (not entry.stopped or below[number]):
            below[up] = True
    return below


def _wanted_again(entries: list[_Entry], below: list[bool]) -> list[bool]:
    """Whether each node's state is given back again after its own turn: by
    the roll-up made again when its parent is still open, or after a node
    below it that was still open is stopped (see _roll_up_again and
    _stop_open)."""
    return [below[number] or (entry.parent is not None and not entries[entry.parent].stopped)
            for number, entry in enumerate(entries)]


def _roll_up_again(entries: list[_Entry], stops: list[int], notes: list[str]) -> None:
    """A section's stop carried it into an enclosing section or plugin,
    whose records do not show it: for those still open, the roll-ups are
    made again, in the order of the stops."""
    for number in stops:
        entry = entries[number]
        p, node, state = entry.parent, entry.node, entry.state
        if p is None or entries[p].stopped or state is None or not state[1] or not _merges_up(node):
            continue
        try:
            _roll_up(node)
        except Exception as exc:
            notes.append(f"node {number}: its roll-up could not be made again "
                         f"({type(exc).__name__}: {exc})")
        _restore(node, state)


def _wall_clock(micros: int, tz: datetime.tzinfo | None) -> datetime.datetime:
    t = datetime.datetime.fromtimestamp(micros // 1_000_000, tz)
    return t.replace(microsecond=micros % 1_000_000)


def _replay_1(journal: Journal, salvage: bool, notes: list[str], depths: _Depths) -> tuple[list[_Entry], int]:
    """The entries of a format 1 journal's rebuilt tree, and how many open
    nodes were stopped."""
    entries, stops = _read(journal, salvage, notes, depths)
    below = _open_below(entries)
    wanted = _wanted_again(entries, below)
    for number, entry in enumerate(entries):
        if entry.pending is not None:
            for lineno, rec in entry.pending:
                _replay(entry.node, number, lineno, rec, notes)
            entry.pending = None
        if entry.state_at is not None:
            state = journal.record_ending(entry.state_at)["s"]
            try:
                _restore(entry.node, state)
            except Exception as exc:
                notes.append(f"node {number}: its state could not be given back "
                             f"({type(exc).__name__}: {exc})")
            if wanted[number]:
                entry.state = state
    if not entries:
        raise JournalError(f"{journal.path}: the journal holds no campaign", 1)
    _roll_up_again(entries, stops, notes)
    interrupted = _stop_open(entries, notes, _wall_clock)
    # A roll-up of an interrupted node leaves the nodes that had stopped
    # as they were.
    for number, entry in enumerate(entries):
        if below[number] and entry.stopped and entry.state is not None:
            _restore(entry.node, entry.state)
    return entries, interrupted


# --- format 2 ---------------------------------------------------------------

def _when(rec: Record) -> Any:
    """The time a format 2 start or stop record gives its node, or _UNSET."""
    if "t" in rec:
        return _EPOCH + datetime.timedelta(microseconds=rec["t"])
    if "T" in rec:
        return _time(rec["T"])
    return _UNSET


_UNSET = object()


def _replay_2_record(node: Any, number: int, lineno: int, rec: Record, log: str | None,
                     notes: list[str]) -> None:
    """Makes one format 2 record's operation again on node (a note when it
    cannot); log is the log file the last start that named one named."""
    event = rec["e"]
    try:
        if "s" in rec:
            state = rec["s"]
            # What the node had before its stop, as replayed: the roll-up
            # merges a health result it had, and gives one it had not.
            had_health = getattr(node, "health_result", None) is not None
            _restore(node, state)
            if event == "stop" and state[1] and _merges_up(node):
                _roll_up(node, had_health)
                _restore(node, state)
        elif "x" in rec or ("d" not in rec and event in ("update", "detail", "change")):
            notes.append(f"line {lineno}: node {number}'s {event} record holds no state "
                         f"({rec.get('x', 'no reason given')})")
        elif event == "start":
            kwargs: dict[str, Any] = {}
            if "l" in rec:
                if rec["l"] is not True:
                    kwargs["logfile"] = rec["l"]
                elif log is not None:
                    kwargs["logfile"] = log
                else:
                    notes.append(f"line {lineno}: node {number}'s start was given the log file of "
                                 f"an earlier start, and no earlier record names one; it is started without it")
            kwargs.update(rec.get("w") or {})
            node.start(**kwargs)
            t = _when(rec)
            if t is not _UNSET:
                node.starttime = t
            if "b" in rec:
                node.logs["begin"] = rec["b"]
        elif event == "stop":
            given = rec.get("w") or {}
            kwargs = {"result": TestResult.from_str(rec["r"])} if "r" in rec else {}
            kwargs.update(given)
            node.stop(**kwargs)
            t = _when(rec)
            if t is not _UNSET:
                node.stoptime = t
                start = node.starttime
                # The node's own rule, unless its stop was given the run time.
                if "runtime" not in given and isinstance(t, datetime.datetime) and \
                        isinstance(start, datetime.datetime):
                    node.runtime = (t - start).total_seconds()
            if "z" in rec:
                node.logs["size"] = rec["z"]
        elif event == "detail":
            node.add_detail(rec["d"])
        else:
            node.update(rec["d"])
    except Exception as exc:
        notes.append(f"line {lineno}: node {number}'s {event} could not be replayed "
                     f"({type(exc).__name__}: {exc})")


def _saw_times(entry: _Entry) -> None:
    """Keeps the latest of the node's start and stop times in entry.last."""
    for t in (getattr(entry.node, "starttime", None), getattr(entry.node, "stoptime", None)):
        if isinstance(t, datetime.datetime):
            micros = (t.replace(tzinfo=None) - _EPOCH) // _US
            if entry.last is None or micros > entry.last:
                entry.last = micros


def _fields(micros: int, tz: datetime.tzinfo | None) -> datetime.datetime:
    return (_EPOCH + datetime.timedelta(microseconds=micros)).replace(tzinfo=tz)


# What a roll-up into a node changes: kept for the nodes that had stopped,
# and given back once the open nodes below them are stopped.
_ROLLED = ("result", "health_result", "health_summary", "summary", "pluginsummary")
_ABSENT = object()


def _rolled(node: Any) -> dict[str, Any]:
    kept = {}
    for key in _ROLLED:
        if key == "result" and isinstance(node, model.Campaign):
            continue  # computed from its tasks, as in format 1
        value = getattr(node, key, _ABSENT)
        if value is not _ABSENT:
            # A counter is added to in place; a result is replaced.
            kept[key] = copy.deepcopy(value) if isinstance(value, ResultCounter) else value
    return kept


def _replay_2(journal: Journal, salvage: bool, notes: list[str], depths: _Depths) -> tuple[list[_Entry], int]:
    """The entries of a format 2 journal's rebuilt tree, and how many open
    nodes were stopped."""
    _tail_note(journal, notes)
    entries: list[_Entry] = []
    log: str | None = None
    records = journal.records(notes, salvage)
    for lineno, _, rec in records:
        event, number = rec["e"], rec["n"]
        if event == "add":
            if depths.add(rec["p"]) > MAX_DEPTH:
                entries.clear()
                _too_deep(journal.path, records, depths)
            entries.append(_add(entries, rec, None))
            continue
        if event == "start" and isinstance(rec.get("l"), str):
            log = rec["l"]
        entry = entries[number]
        if event == "stop":
            entry.stopped = True
        _replay_2_record(entry.node, number, lineno, rec, log, notes)
        if event != "update" and event != "detail":
            _saw_times(entry)
    if not entries:
        raise JournalError(f"{journal.path}: the journal holds no campaign", 1)
    below = _open_below(entries)
    kept = {number: _rolled(entry.node) for number, entry in enumerate(entries)
            if below[number] and entry.stopped}
    interrupted = _stop_open(entries, notes, _fields)
    for number, values in kept.items():
        node = entries[number].node
        for key, value in values.items():
            try:
                setattr(node, key, value)
            except Exception as exc:
                notes.append(f"node {number}: its {key} could not be given back "
                             f"({type(exc).__name__}: {exc})")
    return entries, interrupted


# --- both -------------------------------------------------------------------

def _stop_open(entries: list[_Entry], notes: list[str],
               at: Callable[[int, datetime.tzinfo | None], datetime.datetime]) -> int:
    """Stops every node still open, children first, each at the latest
    time recorded of it or of the nodes below it (at() makes it a date-time
    in the time zone of its start); returns how many there were."""
    seen = [entry.last for entry in entries]
    for number in range(len(entries) - 1, 0, -1):
        up, below = entries[number].parent, seen[number]
        if up is not None and below is not None:  # only the first node has no parent
            above = seen[up]
            if above is None or below > above:
                seen[up] = below
    interrupted = 0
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
        start, last = node.starttime, seen[number]
        if isinstance(start, datetime.datetime) and last is not None:
            end = at(last, start.tzinfo)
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
    return interrupted


def rebuild(path: str, salvage: bool = False) -> Recovery:
    """Rebuilds the tree the journal at path recorded (format 1 or 2).
    Raises JournalError for a journal damaged before its last record
    (unless salvage: then what comes before the damage is recovered), for a
    file that is not a journal and for a tree deeper than MAX_DEPTH; a torn
    last record is dropped with a note."""
    notes: list[str] = []
    journal = open_journal(path)
    depths = _Depths()
    replay = _replay_1 if journal.format == 1 else _replay_2
    entries, interrupted = replay(journal, salvage, notes, depths)
    complete = sum(entry.stopped for entry in entries)
    return Recovery([entry.node for entry in entries], complete, interrupted, notes, depths.deepest)

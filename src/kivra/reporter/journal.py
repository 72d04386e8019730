"""Recovery of a job's results documents from its journal.

A campaign created with ``KIVRA_REPORTER_JOURNAL=PATH`` in the environment
appends one JSON line per event of its tree to PATH (see the campaign
module). This module reads such a file back: it rebuilds the tree with the
campaign module's own nodes, replays what open nodes were given, takes the
whole state a node recorded when it stopped, stops what was still open with
the result ``aborted`` (``"interrupted": true`` in its ``extra``) and writes
the documents with the same writers as a live job.

    recover(path) -> str           the results JSON text
    rebuild(path) -> Recovery      the rebuilt campaign and what was found
    write_documents(recovery, out_dir) -> str
                                   the four documents written into out_dir
"""

import datetime
import gc
import json
import os
import re
import shutil
import tempfile

from kivra.reporter import _files

__all__ = ["JournalError", "Recovery", "rebuild", "recover", "write_documents"]

FORMAT = 1
_MAGIC = "kivra-reporter"
_HEADER_START = b'{"journal":"kivra-reporter"'
_ENV = "KIVRA_REPORTER_JOURNAL"

# Attributes a node computes itself: never assigned from a record.
_COMPUTED = frozenset(("fullid", "idlist"))
_CHILDREN = frozenset(("tasks", "sections"))
_TIMES = frozenset(("starttime", "stoptime"))
_RESULTS = frozenset(("result", "health_result"))
_COUNTERS = frozenset(("summary", "pluginsummary", "health_summary"))
_NINE = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total",
         "success_rate")
_EVENTS = frozenset(("add", "start", "update", "detail", "stop", "change"))


class JournalError(Exception):
    """A journal that cannot be recovered; ``status`` is the command's exit
    status: 1 for a damaged or empty journal, 2 for a file that is not one.
    ``line`` is the number of the damaged line, for damage that salvage
    gets past, else None."""

    def __init__(self, message, status, line=None):
        super().__init__(message)
        self.status = status
        self.line = line


class Recovery:
    """What ``rebuild`` found: ``campaign`` (the rebuilt root), ``nodes``
    (every rebuilt node in the order they were made), ``complete`` (how many
    had stopped), ``interrupted`` (how many the recovery stopped) and
    ``notes`` (texts about what was left out or could not be replayed)."""

    def __init__(self, nodes, complete, interrupted, notes):
        self.campaign = nodes[0]
        self.nodes = nodes
        self.complete = complete
        self.interrupted = interrupted
        self.notes = notes


class _SameText(str):
    """A key that a mapping held twice under one text (keys that differ but
    write alike, such as 1 and "1"): kept apart, so that the document is
    written as it was."""

    __slots__ = ()
    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other


def _pairs(pairs):
    d = dict(pairs)
    if len(d) == len(pairs):
        return d
    d = {}
    for key, value in pairs:
        d[_SameText(key) if key in d else key] = value
    return d


_decode_pairs = json.JSONDecoder(object_pairs_hook=_pairs).decode
# Two keys of one mapping can only be written alike when one of them was not
# a string (1 and "1", True and "true"), so a line without a key that reads
# as a number or a JSON word is decoded the fast way.
_MAYBE_TWICE = re.compile(rb'"(?:-?[0-9][0-9.eE+-]*|true|false|null|NaN|-?Infinity)": ')


_decode_plain = json.JSONDecoder().decode


def _decoder(raw):
    """A decoder for the lines of raw (bytes): the fast one when no key of
    the whole file may have been written twice."""
    if not _MAYBE_TWICE.search(raw):
        return lambda line: _decode_plain(line.decode("utf-8"))

    def decode(line):
        text = line.decode("utf-8")
        return (_decode_pairs if _MAYBE_TWICE.search(line) else _decode_plain)(text)
    return decode


def _model():
    from kivra.reporter import campaign

    return campaign


def _time(value):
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


def _result(value):
    from kivra.results import TestResult

    if isinstance(value, dict) and isinstance(value.get("value"), str) and \
            set(value) <= {"value", "reason", "data"}:
        try:
            if len(value) == 1:
                return TestResult.from_str(value["value"])
            return TestResult(value["value"], value.get("reason"), value.get("data"))
        except ValueError:
            pass
    return value


def _counter(value):
    from kivra.results import ResultCounter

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


_TYPED = {**dict.fromkeys(_TIMES, _time), **dict.fromkeys(_RESULTS, _result),
          **dict.fromkeys(_COUNTERS, _counter)}
_SKIP = _COMPUTED | _CHILDREN
_SKIP_CAMPAIGN = _SKIP | {"result"}  # computed from the tasks


def _ignored(model, value):
    try:
        return value in model.VALUE_IGNORE
    except Exception:
        return False


def _restore(model, node, state):
    """Gives node the whole state of a record: [mapping, result_rollup, logfile]."""
    mapping, rollup, logfile = state
    skip = _SKIP_CAMPAIGN if isinstance(node, model.Campaign) else _SKIP
    for key in node._ARG_ORDER:
        if key in skip:
            continue
        if key in mapping:
            value = mapping[key]
            if key in _TYPED:
                value = _TYPED[key](value)
        else:
            current = getattr(node, key, None)
            if current is None or _ignored(model, current):
                continue  # left out of the mapping, as it was
            value = None
        setattr(node, key, value)
    node.result_rollup = rollup
    if isinstance(node, (model.Section, model.Plugin)):
        node.logfile = logfile


def _at(micros, tz):
    t = datetime.datetime.fromtimestamp(micros // 1_000_000, tz)
    return t.replace(microsecond=micros % 1_000_000)


_NOTHING = "the job stopped before it recorded anything"


def _read(path):
    try:
        with _files.open_regular(path) as f:
            raw = f.read()
    except _files.NotRegularFile as exc:
        raise JournalError(f"{path}: {exc.strerror}", 2) from None
    except OSError as exc:
        raise JournalError(f"{path}: cannot read: {exc.strerror or exc}", 2) from None
    # A journal is created empty and its header written next: a job killed
    # in between leaves an empty file, or a torn header.
    if not raw:
        raise JournalError(f"{path}: empty file: {_NOTHING}", 1)
    lines = raw.split(b"\n")
    torn = lines.pop()
    if not lines:
        if _HEADER_START.startswith(torn[:len(_HEADER_START)]):
            raise JournalError(f"{path}: {_NOTHING} (its header is incomplete)", 1)
        raise JournalError(f"{path}: is not a kivra-reporter journal", 2)
    try:
        header = json.loads(lines[0])
    except ValueError:
        header = None
    if not isinstance(header, dict) or header.get("journal") != _MAGIC:
        raise JournalError(f"{path}: is not a kivra-reporter journal", 2)
    if header.get("format") != FORMAT:
        raise JournalError(f"{path}: journal format {header.get('format')!r} is not supported "
                           f"(this reader knows format {FORMAT})", 2)
    if len(lines) == 1:
        extra = " (its first record is incomplete)" if torn else " (it holds only its header)"
        raise JournalError(f"{path}: {_NOTHING}{extra}", 1)
    return raw, lines, torn


def _check(rec, count):
    """Why rec is not a record that fits after count nodes, or None."""
    if not isinstance(rec, dict):
        return "not a record"
    event, n, t = rec.get("e"), rec.get("n"), rec.get("t")
    if event not in _EVENTS:
        return f"unknown event {event!r}"
    if type(n) is not int or type(t) is not int:
        return "no node number or time"
    if event == "add":
        p = rec.get("p")
        if n != count:
            return f"node {n} added where node {count} was due"
        if (p is None) != (n == 0) or (p is not None and (type(p) is not int or not 0 <= p < n)):
            return f"node {n} has no known parent"
        if rec.get("k") not in ("Campaign", "Task", "Plugin", "Section", "ReportObjectBase") or \
                (n == 0 and rec.get("k") != "Campaign"):
            return f"node {n} is of no known kind"
        a = rec.get("a")
        if a is not None and not isinstance(a, dict):
            return "bad constructor arguments"
        return None
    if not 0 <= n < count:
        return f"event of unknown node {n}"
    s = rec.get("s")
    if s is not None and not (isinstance(s, list) and len(s) == 3 and isinstance(s[0], dict)):
        return "bad node state"
    if event == "start" and "d" in rec and not (
            isinstance(rec["d"], list) and len(rec["d"]) == 3 and isinstance(rec["d"][1], dict)):
        return "bad start record"
    return None


def rebuild(path, salvage=False):
    """Rebuilds the tree the journal at path recorded. Raises JournalError
    for a journal damaged before its last line (unless salvage: then what
    comes before the damage is recovered) and for a file that is not a
    journal; a torn last line is dropped with a note."""
    model = _model()
    from kivra.results import Aborted

    raw, lines, torn = _read(path)
    decode = _decoder(raw)
    del raw
    notes = []
    if torn:
        notes.append(f"line {len(lines) + 1}: an incomplete last record "
                     f"({len(torn)} bytes) was dropped")
    kinds = {"Campaign": model.Campaign, "Task": model.Task, "Plugin": model.Plugin,
             "Section": model.Section, "ReportObjectBase": model.ReportObjectBase}
    nodes, parents, stopped, last_t, states, stops = [], [], [], [], [], []
    # What an open node's records hold, replayed once all are read; a stop's
    # whole state makes what came before it moot.
    pending = []

    def replay(number, rec, lineno):
        node = nodes[number]
        event = rec["e"]
        try:
            if "s" in rec:
                _restore(model, node, rec["s"])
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

    saved = os.environ.pop(_ENV, None)  # the rebuilt tree keeps no journal
    # The rebuild makes many objects and no garbage: the collector's passes
    # over the growing tree would be spent for nothing.
    collecting = gc.isenabled()
    gc.disable()
    try:
        for lineno, line in enumerate(lines[1:], 2):
            try:
                rec = decode(line)
                why = _check(rec, len(nodes))
            except ValueError as exc:  # includes a text that is not UTF-8
                why = f"not JSON ({exc})"
            if why:
                if not salvage:
                    raise JournalError(f"{path}:{lineno}: damaged record: {why}", 1, lineno)
                notes.append(f"line {lineno}: damaged record ({why}); "
                             f"it and the {len(lines) - lineno} records after it were left out")
                break
            number = rec["n"]
            if rec["e"] == "add":
                a = rec.get("a") or {}
                args = {"id": a.get("id"), "seq_num": a.get("seq_num"), "type": a.get("type")}
                if number == 0:
                    node = model.Campaign(**args)
                else:
                    parent = nodes[rec["p"]]
                    node = kinds[rec["k"]](parent=parent, **args)
                    children = parent.tasks if isinstance(parent, model.Campaign) else \
                        getattr(parent, "sections", None)
                    if isinstance(children, list):
                        children.append(node)
                nodes.append(node)
                parents.append(rec["p"])
                stopped.append(False)
                last_t.append(rec["t"])
                states.append(None)
                pending.append([])
                continue
            last_t[number] = max(last_t[number], rec["t"])
            if rec["e"] == "stop" and not stopped[number]:
                stopped[number] = True
                stops.append(number)
            if stopped[number] and "s" in rec:
                states[number] = rec["s"]
                pending[number] = []
            else:
                pending[number].append((lineno, rec))
        for number, node in enumerate(nodes):
            for lineno, rec in pending[number]:
                replay(number, rec, lineno)
            if states[number] is not None:
                try:
                    _restore(model, node, states[number])
                except Exception as exc:
                    notes.append(f"node {number}: its state could not be given back "
                                 f"({type(exc).__name__}: {exc})")
        del pending
        if not nodes:
            raise JournalError(f"{path}: the journal holds no campaign", 1)

        # A section's stop carried it into an enclosing section or plugin,
        # whose records do not show it: for those still open, the roll-ups
        # are made again, in the order of the stops.
        for number in stops:
            p, node, state = parents[number], nodes[number], states[number]
            if p is None or stopped[p] or state is None or not state[1] or isinstance(
                    node, (model.Campaign, model.Task, model.Plugin)):
                continue
            try:
                extra = node.extra
                if not (isinstance(extra, dict) and "health" in extra) and \
                        node.health_result == model.Passed:
                    node.health_result = None  # as it was before its stop gave it Passed
                node.roll_up()
            except Exception as exc:
                notes.append(f"node {number}: its roll-up could not be made again "
                             f"({type(exc).__name__}: {exc})")
            _restore(model, node, state)

        # A node's last sign of life is the latest record of its subtree.
        seen = list(last_t)
        for number in range(len(nodes) - 1, 0, -1):
            p = parents[number]
            seen[p] = max(seen[p], seen[number])
        interrupted = 0
        touched = set()
        for number in range(len(nodes) - 1, -1, -1):
            if stopped[number]:
                continue
            interrupted += 1
            node = nodes[number]
            try:
                node.update_extra({"interrupted": True})
            except Exception as exc:
                notes.append(f"node {number}: 'interrupted' could not be set ({type(exc).__name__}: {exc})")
            kwargs = {"num_tasks": node.totaltasks} if isinstance(node, model.Campaign) \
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
                    try:
                        node.result = Aborted
                    except Exception:
                        pass
            p = parents[number]
            while p is not None:
                touched.add(p)
                p = parents[p]
        # A roll-up of an interrupted node leaves the nodes that had stopped
        # as they were.
        for number in touched:
            if stopped[number] and states[number] is not None:
                _restore(model, nodes[number], states[number])
    finally:
        if collecting:
            gc.enable()
        if saved is not None:
            os.environ[_ENV] = saved
    return Recovery(nodes, sum(stopped), interrupted, notes)


def recover(path, salvage=False):
    """The results JSON text of the job the journal at path recorded."""
    return rebuild(path, salvage).campaign.dump_json()


_XML = ("ResultsDetails.xml", "ResultsSummary.xml")


def write_documents(recovery, out_dir):
    """Writes results.json, results.yaml, ResultsDetails.xml and
    ResultsSummary.xml of a rebuilt job into the folder out_dir and returns
    the results JSON text. Each file is written whole under a new name and
    renamed into place, so nothing found at those names (a symlink planted
    there) is written through. Raises JournalError (status 1) when the
    documents cannot be made, OSError when they cannot be written."""
    out_dir = str(out_dir)
    try:
        text = recovery.campaign.dump_json()
        documents = [("results.json", text.encode("utf-8")),
                     ("results.yaml", recovery.campaign.dump_yaml().encode("utf-8"))]
    except Exception as exc:
        raise JournalError(f"the documents cannot be made ({type(exc).__name__}: {exc})", 1) from None
    for name, data in documents:
        _files.publish(os.path.join(out_dir, name), data)
    # The XML writer opens its two names in the folder it is given: a new
    # private folder, from which the files are renamed into place.
    try:
        scratch = tempfile.mkdtemp(prefix=".kivra-recover-", dir=out_dir)
    except OSError as exc:
        exc.filename = out_dir
        raise
    try:
        from kivra.reporter.chronicle import Chronicle

        try:
            Chronicle(scratch, recovery.campaign).generate_xml(None, None)
        except Exception as exc:
            raise JournalError(f"the XML reports cannot be made ({type(exc).__name__}: {exc})", 1) from None
        for name in _XML:
            _files.place(os.path.join(scratch, name), os.path.join(out_dir, name))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return text

"""One self-contained HTML page of a results document, for people.

    write_html(opener, out, logs=None, history=None)
                                              the page of the document ``opener`` opens, into ``out``
    to_html(document, logs=None, history=None) -> bytes
                                              the page of a parsed document, as UTF-8 bytes

The page is its script (``report.js``) and style (``report.css``), both
beside this module, and the document's data as compact JSON: one array per
field, one entry per node in pre-order, and a table of texts, each stored
once. The document is read one task at a time and each array goes to a
temporary file as it grows, so a document of millions of nodes costs the
memory of its largest task, not of its nodes: past ``TEXT_ROOM`` texts the
table takes no more, and a text not in it is written where it is used.
What the first screen lists (the slowest sections, the failures) is kept
as it streams by, in lists of bounded length.

With ``history`` (a run history's folder), the (script, testcase) of the
failures listed and of the flaky testcases are gathered as the tasks go
by, and the store is asked once, after the last task, what each was in
the job's runs before this one (``page_history``): the page labels each
new, flaky or a known failure and shows a strip of its last results. The
page data gains a "history" entry only then; without it the page is the
same as ever.
"""

from __future__ import annotations

import datetime
import heapq
import html
import io
import json
import math
import os
import shutil
import sys
import tempfile
from typing import IO, TYPE_CHECKING, Any, BinaryIO

from kivra.reporter.export.document import (
    ERROR, FAILURE, INT_LIMIT, SHOWN, as_list, as_mapping, as_text, display_name, escape_text,
    integer, is_plugin, joined, lines_of_text, log_request, preorder, report_of, result_name,
    seconds,
)
from kivra.reporter.export.excerpts import TAIL_BYTES, TOTAL_BYTES, Request, read_excerpts
from kivra.reporter.export.excerpts import _plain_name, _probe
from kivra.reporter.export.stream import Opener, opener_of

if TYPE_CHECKING:  # the history is imported only when a page asks it
    from kivra.reporter.export.page_history import Looked, Wanted

__all__ = ["to_html", "write_html"]

_HERE = os.path.dirname(os.path.abspath(__file__))

# Texts the table holds (a few tens of MB of Python objects at most); a
# job's types, results, step names and reasons recur, and fit many times.
TEXT_ROOM = 1 << 18
# Distinct extra-data records (and scalar pairs) looked up to be stored once.
RECORD_ROOM = 1 << 16
# What the first screen lists.
SLOWEST = 20
FAILURES_LISTED = 1000
# Entries an array keeps in memory before it is written to its file.
_FLUSH = 1 << 16
# Log ranges handed to the excerpt reader at a time.
_EXCERPT_BATCH = 20_000

_BAD = FAILURE | ERROR


def _asset(name: str) -> str:
    with open(os.path.join(_HERE, name), encoding="utf-8") as f:
        return f.read()


# A text of the page's data: its index in the table, or the text itself
# when the table had no room for it.
Ref = int | str


class _Strings:
    """Texts of the page's data, each stored once while there is room; a
    node refers to its texts by index. Index 0 is the empty text."""

    def __init__(self, room: int) -> None:
        self.index: dict[str, int] = {"": 0}
        self.items: list[str] = [""]
        self.raw: dict[str, int] = {}
        self.room = room

    def __call__(self, text: str) -> Ref:
        i = self.index.get(text)
        if i is None:
            if len(self.items) >= self.room:
                return text
            i = self.index[text] = len(self.items)
            self.items.append(text)
        return i

    def of(self, value: object) -> Ref:
        """The text of ``value`` shown as text (``as_text``); document texts
        recur, so a raw text is looked up before it is escaped."""
        if type(value) is str:
            i = self.raw.get(value)
            if i is not None:
                return i
            ref = self(escape_text(value))
            if isinstance(ref, int):
                self.raw[value] = ref
            return ref
        return self(as_text(value))


def _json(value: object) -> str:
    # "<" never appears raw inside the script element, so no text of the
    # document can close it early.
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c")


class _Column:
    """One array of the page's data: its entries, buffered, then written to
    a temporary file as JSON text (without the brackets)."""

    __slots__ = ("items", "file", "written")

    def __init__(self) -> None:
        self.items: list[Any] = []
        self.file: IO[bytes] | None = None
        self.written = 0

    def _text(self) -> bytes:
        return (("," if self.written else "") + _json(self.items)[1:-1]).encode("utf-8")

    def flush(self) -> None:
        """Writes the entries out once there are enough of them; called
        between tasks only, so that a task's entries stay in memory."""
        if len(self.items) < _FLUSH:
            return
        if self.file is None:
            self.file = tempfile.TemporaryFile(prefix="kivra-page-")
        self.file.write(self._text())
        self.written += len(self.items)
        self.items.clear()

    def write_to(self, out: BinaryIO) -> None:
        out.write(b"[")
        if self.file is not None:
            self.file.seek(0)
            shutil.copyfileobj(self.file, out, 1 << 20)
        if self.items:
            out.write(self._text())
        out.write(b"]")

    def close(self) -> None:
        if self.file is not None:
            self.file.close()


_EPOCH = datetime.datetime(1970, 1, 1)
_MICROSECOND = datetime.timedelta(microseconds=1)


def _micros(value: object) -> int | None:
    """A document date-time as microseconds since 1970 (read without its
    zone, as the page shows times as written), or None."""
    if not isinstance(value, str) or len(value) < 19:
        return None
    try:
        t = datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    return (t.replace(tzinfo=None) - _EPOCH) // _MICROSECOND


_SCALARS = (str, int, float, bool, type(None))
# A scalar's (key index, value index) pair by (prefix, key, type, value).
_PairCache = dict[tuple[str | None, Any, type, Any], tuple[Ref, Ref]]


def _pair(prefix: str | None, key: object, value: object, intern: _Strings) -> tuple[Ref, Ref]:
    """The (key, text) index pair of a scalar of a node's extra data."""
    name = as_text(key) if prefix is None else prefix + "." + as_text(key)
    return intern(name), intern.of(value)


def _flatten(mapping: dict[Any, Any], prefix: str | None, out: list[Ref], intern: _Strings,
             cache: _PairCache, depth: int = 0) -> None:
    """(key, text) index pairs of a node's extra data; nested mappings (a
    few levels) give dotted keys, so every key and value is a text of the
    string table. ``cache`` maps (prefix, key, type, value) of a scalar to
    its pair: the same counters and flags recur on most nodes."""
    for key, value in mapping.items():
        if prefix is None and key in SHOWN:
            continue
        cls = type(value)
        if cls in _SCALARS:
            memo = (prefix, key, cls, value)
            try:
                pair = cache.get(memo)
            except TypeError:  # an unhashable key: its pair is not kept
                pair = _pair(prefix, key, value, intern)
            else:
                if pair is None:
                    pair = cache[memo] = _pair(prefix, key, value, intern)
            out += pair
            continue
        name = as_text(key) if prefix is None else prefix + "." + as_text(key)
        if cls is dict and value and depth < 3:
            _flatten(value, name, out, intern, cache, depth + 1)
        else:
            out.append(intern(name))
            out.append(intern(_pretty(value)))


def _pretty(value: object) -> str:
    """A nested value as indented text for people, in the manner of YAML:
    one item a line, texts as they are (a traceback kept as a list of lines
    reads as a traceback, not as JSON with escaped line feeds). Past a few
    levels, compact JSON."""
    if isinstance(value, (dict, list)) and value:
        return "\n".join(_pretty_lines(value, 0))
    return _pretty_scalar(value)


def _pretty_scalar(value: object) -> str:
    if lines_of_text(value):
        value = joined(value)
    return escape_text(value) if isinstance(value, str) else as_text(value)


def _pretty_lines(value: object, depth: int) -> list[str]:
    if lines_of_text(value) or not isinstance(value, (dict, list)) or not value or depth >= 8:
        text = _pretty_scalar(value)
        return text.split("\n")
    lines = []
    items = value.items() if isinstance(value, dict) else ((None, v) for v in value)
    for key, item in items:
        sub = _pretty_lines(item, depth + 1)
        nested = isinstance(item, (dict, list)) and item and not lines_of_text(item) and depth + 1 < 8
        if key is None:  # a list's item: its first line follows the dash
            lines.append("- " + sub[0] if not nested or isinstance(item, dict) else "-")
            rest = sub[1:] if not nested or isinstance(item, dict) else sub
            lines.extend("  " + line for line in rest)
        elif nested or len(sub) > 1:
            lines.append(as_text(key) + ":")
            lines.extend("  " + line for line in sub)
        else:
            lines.append(as_text(key) + ": " + sub[0])
    return lines


def _counts(counter: object) -> dict[str, int | float]:
    """The finite numbers of a result counter's mapping."""
    return {as_text(k): v for k, v in as_mapping(counter).items()
            if isinstance(v, (int, float)) and not isinstance(v, bool) and -INT_LIMIT < v < INT_LIMIT}


def _micros_of(runtime: object) -> int:
    """A run time in whole microseconds, or -1 when it is not a time the
    page can hold exactly (absent, not finite, negative or enormous)."""
    if isinstance(runtime, bool) or not isinstance(runtime, (int, float)):
        return -1
    if isinstance(runtime, float) and not math.isfinite(runtime):
        return -1
    if not 0 <= runtime < INT_LIMIT / 1_000_000:
        return -1
    return round(runtime * 1_000_000)


def _wall_clock(report: dict[Any, Any]) -> float:
    """Seconds from the job's start to its stop, else its run time."""
    begin, end = _micros(report.get("starttime")), _micros(report.get("stoptime"))
    if begin is not None and end is not None and end >= begin:
        return (end - begin) / 1_000_000
    return seconds(report.get("runtime"))



# The page's arrays, in the order the data block holds them. Dense ones have
# one entry per node; the others hold (node number, value) pairs, flat, or
# node numbers, for what few nodes have.
_FIELDS = ("parent", "type", "name", "id", "fullid", "result", "start", "runtime", "rtext", "file",
           "begin", "size", "kids", "reason", "description", "extra", "records", "ignore", "flaky",
           "attempts", "excerpt", "scripts")


def _attempt(attempt: object, text_of: Any) -> list[Ref | int]:
    """One run of a testcase that ran more than once, as the page shows it:
    [shard, start, run time in microseconds (-1 unknown), result, reason]."""
    a = as_mapping(attempt)
    res = a.get("result")
    return [text_of(a.get("shard")), text_of(a.get("start")), _micros_of(a.get("runtime")),
            text_of(res.lower() if isinstance(res, str) else None), text_of(a.get("reason"))]


def _apart(extra: dict[Any, Any]) -> dict[Any, Any]:
    """A node's extra data without what the page shows by its own fields
    (a merged testcase's attempts and its flaky mark)."""
    return {k: v for k, v in extra.items()
            if not (k == "attempts" and isinstance(v, list)) and not (k == "flaky" and v is True)}


def _merge_of(extra: dict[Any, Any]) -> dict[str, Any] | None:
    """The shards of a merged document and its figures, or None."""
    merge = extra.get("merge")
    if not isinstance(merge, dict):
        return None
    shards = [{"name": as_text(s.get("name")), "state": as_text(s.get("state")),
               "inputs": [as_text(i) for i in as_list(s.get("inputs"))]}
              for s in as_list(merge.get("shards")) if isinstance(s, dict)]
    return {"shards": shards, "runtime_sum": seconds(merge.get("runtime_sum")),
            "retried": integer(merge.get("retried")), "flaky": integer(merge.get("flaky"))}


def _room_left(batch: list[Request], folder: str, left: int) -> int:
    """The room for excerpts that ``read_excerpts`` leaves of ``left`` once it
    has read ``batch``: a range it can read takes its tail's size when that
    fits. (Its rule, so that the ranges read in batches share one cap.)"""
    sizes: dict[str, tuple[int, str]] = {}
    for req in batch:
        if not _plain_name(req.file):
            continue
        if req.file not in sizes:
            sizes[req.file] = _probe(os.path.join(folder, req.file))
        fsize, problem = sizes[req.file]
        end = fsize if req.size is None else req.begin + req.size
        if problem or req.begin < 0 or req.begin > fsize or end > fsize:
            continue
        want = min(end - req.begin, TAIL_BYTES)
        if want <= left:
            left -= want
    return left


class _Page:
    """The page's data, gathered one task at a time."""

    def __init__(self, head: dict[Any, Any], logs_dir: str | None, wanted: Wanted | None = None) -> None:
        self.strings = _Strings(TEXT_ROOM)
        self.wanted = wanted
        self.logs_dir = logs_dir
        # Start times are kept as microseconds after the job's start; a
        # report that gives its start only after its tasks (or not at all)
        # has them kept as microseconds since 1970.
        base = _micros(head.get("starttime"))
        self.base = 0 if base is None else base
        self.cols = {name: _Column() for name in _FIELDS}
        self.count = 0
        self.slow: list[tuple[int, int]] = []  # min-heap of (run time, -node)
        self.failures: list[int] = []
        self.nfailures = 0
        self.record_index: dict[tuple[Ref, ...], int] = {}
        self.cache: _PairCache = {}
        # The log ranges to show, by what they matter to a reader: the
        # failures' first, then the testcases', then the rest, so that the
        # cap on the excerpts leaves out what matters least.
        self.requests: list[IO[str]] = []
        if logs_dir is not None:
            self.requests = [tempfile.TemporaryFile("w+", encoding="utf-8", prefix="kivra-page-")
                             for _ in range(3)]

    def close(self) -> None:
        for col in self.cols.values():
            col.close()
        for f in self.requests:
            f.close()

    def add(self, task: object) -> None:
        """The nodes of one element of the report's tasks."""
        c = self.cols
        intern = self.strings
        text_of = intern.of
        base = self.base
        first = self.count
        parent = c["parent"].items
        kind = c["type"].items
        name = c["name"].items
        ident = c["id"].items
        result = c["result"].items
        start = c["start"].items
        runtime = c["runtime"].items
        logfile = c["file"].items
        begin = c["begin"].items
        size = c["size"].items
        reasons = c["reason"].items
        descriptions = c["description"].items
        extras = c["extra"].items
        records = c["records"].items
        ignore = c["ignore"].items
        fullids = c["fullid"].items
        odd_times = c["rtext"].items
        flaky = c["flaky"].items
        attempts = c["attempts"].items
        record_index = self.record_index
        cache = self.cache
        if len(cache) > RECORD_ROOM:
            cache.clear()
        slow = self.slow
        floor = slow[0][0] if len(slow) == SLOWEST else -1
        # Within the task: its nodes' kids, paths, and whether each failed
        # and whether something below it did (where failures begin).
        nkids: list[int] = []
        paths: list[str] = []
        bad = bytearray()
        below = bytearray()
        requests: list[list[Request]] = [[], [], []]
        # With a history to ask: each node's testcase (the section directly
        # below the task it is in; 0 the task itself, -1 none, in a plugin),
        # each testcase's id and result, and those a merge marked flaky.
        wanted = self.wanted
        case: list[int] = []
        case_ids: dict[int, tuple[str, str]] = {}
        marked: list[int] = []
        task_result = ""
        script = wanted.script(task) if wanted is not None and isinstance(task, dict) else ""

        for k, (node, _, up) in enumerate(preorder([task])):
            i = first + k
            nkids.append(0)
            if up >= 0:
                nkids[up] += 1
                parent.append(first + up)
            else:
                parent.append(-1)
            ntype = node.get("type")
            kind.append(text_of(ntype))
            name.append(intern(display_name(node, "?")))
            # A node's address in the page is its fullid; most are the ids of
            # the path joined by ".", so only those that differ are stored.
            own = node.get("id")
            own = as_text(own) if own is not None else ""
            ident.append(intern(own))
            path = own if up < 0 else paths[up] + "." + own
            paths.append(path)
            full = node.get("fullid")
            if isinstance(full, str) and escape_text(full) != path:
                fullids += (i, text_of(full))
            res = node.get("result")
            if isinstance(res, dict):
                value = res.get("value")
                rname = escape_text(value.lower()) if isinstance(value, str) else ""
                why = res.get("reason")
                if why:
                    reasons += (i, text_of(why))
            else:
                rname = escape_text(res.lower()) if isinstance(res, str) else ""
            result.append(intern(rname))
            if wanted is not None:
                if up > 0:
                    case.append(case[up])
                elif up == 0 and ntype != "Plugin":
                    case.append(k)
                    case_ids[k] = (wanted.testcase(node), rname)
                elif up < 0:
                    case.append(0)
                    task_result = rname
                else:
                    case.append(-1)
            failed = rname in _BAD
            bad.append(failed)
            below.append(0)
            if failed and up >= 0:
                below[up] = 1
            t = _micros(node.get("starttime"))
            start.append(-1 if t is None else t - base)
            rt = node.get("runtime")
            us = _micros_of(rt)
            runtime.append(us)
            if us == -1 and isinstance(rt, (int, float)) and not isinstance(rt, bool):
                # inf, NaN, a negative or an enormous time: shown as it is.
                odd_times += (i, intern(as_text(rt)))
            elif us > floor and up >= 0 and ntype != "Plugin":
                # Ties keep the first: a later node never displaces its equal.
                if len(slow) < SLOWEST:
                    heapq.heappush(slow, (us, -i))
                else:
                    heapq.heapreplace(slow, (us, -i))
                if len(slow) == SLOWEST:
                    floor = slow[0][0]
            if up < 0 and not is_plugin(node):
                self._script(i, node)
            if self.requests:
                req = log_request(i, node)
                if req is not None:
                    requests[0 if failed else 1 if up == 0 else 2].append(req)
            logs = node.get("logs")
            if isinstance(logs, dict) and logs.get("file"):
                logfile.append(text_of(logs.get("file")))
                begin.append(integer(logs.get("begin")))
                size.append(integer(logs.get("size"), -1))
            else:
                logfile.append(0)
                begin.append(0)
                size.append(0)
            desc = node.get("description")
            if desc is not None and desc != "":
                descriptions += (i, text_of(desc))
            extra = node.get("extra")
            if type(extra) is dict and ("attempts" in extra or "flaky" in extra):
                runs = extra.get("attempts")
                if isinstance(runs, list):
                    attempts += (i, [_attempt(a, text_of) for a in runs])
                if extra.get("flaky") is True:
                    flaky.append(i)
                    if k in case_ids:
                        marked.append(k)
                rest = _apart(extra)
                node = {**node, "extra": rest} if rest else {k: v for k, v in node.items() if k != "extra"}
            flat: list[Ref] = []
            _flatten(node, None, flat, intern, cache)
            if flat:
                key = tuple(flat)
                r = record_index.get(key)
                if r is None:
                    r = self._record(flat, key)
                extras += (i, r)
            if node.get("ignore") is True:
                ignore.append(i)

        n = len(nkids)
        self.count = first + n
        c["kids"].items.extend(nkids)
        for k in range(n):
            if bad[k] and not below[k]:
                self.nfailures += 1
                if len(self.failures) < FAILURES_LISTED:
                    self.failures.append(first + k)
                    if wanted is not None:
                        self._want(script, first + k, case[k], case_ids, task_result, marked)
        if wanted is not None:
            for k in marked:
                self._want(script, first + k, k, case_ids, task_result, marked)
        for f, reqs in zip(self.requests, requests):
            if reqs:
                # ASCII JSON: a file name may hold a lone surrogate.
                f.write(json.dumps([[r.key, r.file, r.begin, r.size] for r in reqs]) + "\n")
        for col in c.values():
            col.flush()

    def _want(self, script: str, i: int, c: int, case_ids: dict[int, tuple[str, str]],
              task_result: str, marked: list[int]) -> None:
        """Node i, of the task's testcase c, asked about; a failure of the
        task itself only when it has no testcase (the store's row of such
        a task), none in a plugin."""
        assert self.wanted is not None
        if c > 0:
            testcase, result = case_ids[c]
        elif c == 0 and not case_ids:
            testcase, result = "", task_result
        else:
            return
        self.wanted.add(i, script, testcase, result, c in marked)

    def _record(self, flat: list[Ref], key: tuple[Ref, ...]) -> int:
        col = self.cols["records"]
        r = col.written + len(col.items)
        col.items.append(flat)
        if len(self.record_index) < RECORD_ROOM:
            self.record_index[key] = r
        return r

    def _script(self, i: int, node: dict[Any, Any]) -> None:
        summary = as_mapping(node.get("summary"))
        self.cols["scripts"].items.append(
            [i] + [integer(summary.get(k)) for k in ("passed", "failed")]
            + [sum(integer(summary.get(k)) for k in ("errored", "aborted", "blocked"))]
            + [integer(summary.get(k)) for k in ("skipped", "total")])

    def excerpts(self) -> None:
        """Each log range's excerpt, read in batches that share one cap."""
        if self.logs_dir is None:
            return
        folder = self.logs_dir
        col = self.cols["excerpt"]
        left = TOTAL_BYTES
        batch: list[Request] = []

        def read() -> int:
            found = read_excerpts(batch, folder, total_bytes=left)
            for req in batch:
                text = found.get(req.key)
                if text is not None:
                    col.items += (req.key, self.strings(escape_text(text)))
            col.flush()
            room = _room_left(batch, folder, left)
            batch.clear()
            return room

        for f in self.requests:
            f.seek(0)
            for line in f:
                batch.extend(Request(*r) for r in json.loads(line))
                if len(batch) >= _EXCERPT_BATCH:
                    left = read()
        if batch:
            read()

    def slowest(self) -> list[int]:
        return [-n for _, n in sorted(self.slow, key=lambda t: (-t[0], -t[1]))]


def _job(report: dict[Any, Any], base: int, logs: bool) -> dict[str, Any]:
    """The job's own facts, as the page's header shows them."""
    extra = as_mapping(report.get("extra"))
    return {
        "name": display_name(report, "job"),
        "result": result_name(report),
        "health": result_name({"result": report.get("health_result")}),
        "summary": _counts(report.get("summary")),
        "health_summary": _counts(report.get("health_summary")),
        "starttime": as_text(report.get("starttime")),
        "stoptime": as_text(report.get("stoptime")),
        "runtime": seconds(report.get("runtime")),
        "host": as_text(report.get("host")),
        "release": as_text(extra.get("release")),
        "testbed": as_text(extra.get("testbed")),
        "submitter": as_text(report.get("submitter")),
        "version": as_text(report.get("kivraversion")),
        "cli": as_text(report.get("cli")),
        "base": base,
        "wall": _wall_clock(report),
        "logs": logs,
        "merge": _merge_of(extra),
    }


def _history_data(looked: Looked, wanted: Wanted, strings: _Strings) -> dict[str, Any]:
    """The page's "history": the runs before this one (start, job), this
    run's start, each testcase's [label, why, result now, flaky now,
    cells] (a cell: run number, result, flaky, flat), and which page nodes
    show which testcase (node, testcase, flat)."""
    def when(t: datetime.datetime) -> Ref:
        return strings(t.isoformat(sep=" ", timespec="seconds"))

    cases = []
    for c, (result, flaky) in zip(looked.cases, wanted.now):
        cells: list[Ref] = []
        for n, res, marked in c.cells:
            cells += (n, strings.of(res), int(marked))
        cases.append([c.label, strings.of(c.why), strings.of(result), int(flaky), cells])
    assert looked.start is not None
    return {"runs": [[when(e.start), strings.of(e.job)] for e in looked.runs], "start": when(looked.start),
            "cases": cases, "nodes": [x for pair in wanted.nodes for x in pair]}


def _look(history: str, report: dict[Any, Any], wanted: Wanted) -> Looked | None:
    """The store's answer, or None; a line on standard error says what
    kept the history from the page, or what of the store was skipped."""
    from kivra.reporter.export.page_history import lookup

    looked = lookup(history, report, wanted)
    if looked.note is not None:
        what = "history" if looked.runs else "the page is made without history"
        print(" ".join(f"kivra-report: html: {what}: {looked.note}".split()), file=sys.stderr)
    return looked if looked.runs else None


def write_html(opener: Opener, out: BinaryIO, logs: str | None = None, history: str | None = None) -> None:
    """The HTML page of the document that ``opener`` opens, written to ``out``.

    The page carries its script, its style and the data inline and
    requests nothing. ``logs`` is the folder that holds the document's log
    files; when given, each section's own output (the tail of a long one)
    is shown with it. ``history`` is a run history's folder: when given,
    each failure is shown as new, flaky or known, with its last results in
    the job's runs before this one. When the store cannot tell (none
    there, no earlier run of the job, pyarrow or duckdb not installed, a
    store that cannot be read) the page is made without them and one line
    on standard error says why; a page with nothing failed or flaky does
    not ask.
    """
    wanted: Wanted | None = None
    if history is not None:
        from kivra.reporter.export.page_history import Wanted

        wanted = Wanted()
    with opener() as doc:
        page = _Page(doc.head, logs, wanted)
        try:
            for task in doc.tasks():
                page.add(task)
            report = {**doc.head, **doc.tail}
            page.excerpts()
            looked = _look(history, report, wanted) if history is not None and wanted is not None and wanted.keys \
                else None
            job = _job(report, page.base, logs is not None)
            title = html.escape("Results of " + job["name"])
            out.write((
                "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                # Nothing on the page may load from anywhere: the data, the
                # script and the style are all inline.
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
                f"<title>{title}</title>\n<style>\n{_asset('report.css')}</style>\n</head>\n<body>\n"
                "<script type=\"application/json\" id=\"kivra-data\">"
            ).encode("utf-8"))
            out.write(('{"job":%s,"slowest":%s,"failures":%s,"nfailures":%d' % (
                _json(job), _json(page.slowest()), _json(page.failures), page.nfailures)).encode("utf-8"))
            if looked is not None and wanted is not None:
                out.write(b',"history":' + _json(_history_data(looked, wanted, page.strings)).encode("utf-8"))
            for field, col in page.cols.items():
                out.write(b',"%s":' % field.encode())
                col.write_to(out)
            out.write(b',"strings":')
            out.write(_json(page.strings.items).encode("utf-8"))
            out.write(f"}}</script>\n<script>\n{_asset('report.js')}</script>\n</body>\n</html>\n".encode("utf-8"))
        finally:
            page.close()


def to_html(document: object, logs: str | None = None, history: str | None = None) -> bytes:
    """One self-contained HTML page of a results document, as UTF-8 bytes
    (``write_html`` of the parsed document)."""
    report_of(document)
    out = io.BytesIO()
    write_html(opener_of(document), out, logs, history)
    return out.getvalue()


# The page's data as the page reads it: the job's mapping, the first
# screen's lists, the string table and one array per field.
PageData = dict[str, Any]


def _page_data(report: dict[Any, Any], logs_dir: str | None = None) -> PageData:
    """The data block of the page of ``report``, read back from the page."""
    page = to_html({"report": report}, logs_dir)
    marker = b'id="kivra-data">'
    at = page.index(marker) + len(marker)
    data: PageData = json.loads(page[at:page.index(b"</script>", at)])
    return data

"""One self-contained HTML page of a results document, for people.

    to_html(document, logs=None) -> bytes     UTF-8 HTML, no request to any network or file

The page is its script (``report.js``) and style (``report.css``), both
beside this module, and the document's data as compact JSON, each text
stored once.
"""

from __future__ import annotations

import datetime
import html
import json
import math
import os
from typing import Any, BinaryIO, Callable, cast

from kivra.reporter.export.document import (
    ERROR, FAILURE, INT_LIMIT, SHOWN, as_list, as_mapping, as_text, display_name, escape_text,
    escaped_excerpts, integer, is_plugin, joined, lines_of_text, log_request, preorder,
    report_of, result_name, seconds,
)
from kivra.reporter.export.excerpts import Request
from kivra.reporter.export.stream import Opener

__all__ = ["to_html"]

_HERE = os.path.dirname(os.path.abspath(__file__))


def _asset(name: str) -> str:
    with open(os.path.join(_HERE, name), encoding="utf-8") as f:
        return f.read()


class _Strings:
    """Texts of the page's data, each stored once; a node refers to its
    texts by index. Index 0 is the empty text."""

    def __init__(self) -> None:
        self.index: dict[str, int] = {"": 0}
        self.items: list[str] = [""]
        self.raw: dict[str, int] = {}

    def __call__(self, text: str) -> int:
        i = self.index.get(text)
        if i is None:
            i = self.index[text] = len(self.items)
            self.items.append(text)
        return i

    def of(self, value: object) -> int:
        """The index of ``value`` shown as text (``as_text``); document texts
        recur, so a raw text is looked up before it is escaped."""
        if type(value) is str:
            i = self.raw.get(value)
            if i is None:
                i = self.raw[value] = self(escape_text(value))
            return i
        return self(as_text(value))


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
_PairCache = dict[tuple[str | None, Any, type, Any], tuple[int, int]]


def _pair(prefix: str | None, key: object, value: object, intern: _Strings) -> tuple[int, int]:
    """The (key, text) index pair of a scalar of a node's extra data."""
    name = as_text(key) if prefix is None else prefix + "." + as_text(key)
    return intern(name), intern.of(value)


def _flatten(mapping: dict[Any, Any], prefix: str | None, out: list[int], intern: _Strings,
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


# The page's data: the job's mapping, the string table and one list per
# field (see _page_data).
PageData = dict[str, Any]


def _page_data(report: dict[Any, Any], logs_dir: str | None = None) -> PageData:
    strings = _Strings()
    intern = strings
    text_of: Callable[[object], int] = strings.of
    base = _micros(report.get("starttime"))
    # One column per field, one entry per node in pre-order: the compact
    # form that keeps the page near 50 bytes a section.
    parent: list[int] = []
    kind: list[int] = []
    name: list[int] = []
    ident: list[int] = []
    result: list[int] = []
    start: list[int] = []
    runtime: list[int] = []
    logfile: list[int] = []
    begin: list[int] = []
    size: list[int] = []
    nkids: list[int] = []
    # (node number, value) pairs, flat, for the fields few nodes have.
    reasons: list[int] = []
    descriptions: list[int] = []
    extras: list[int] = []
    ignore: list[int] = []
    fullids: list[int] = []
    odd_times: list[int] = []
    records: list[list[int]] = []
    record_index: dict[tuple[int, ...], int] = {}
    cache: _PairCache = {}
    scripts: list[list[int]] = []
    paths: list[str] = []
    bad_logs: list[Request] = []
    top_logs: list[Request] = []
    other_logs: list[Request] = []

    for i, (node, _, up) in enumerate(preorder(as_list(report.get("tasks")))):
        parent.append(up)
        if up >= 0:
            nkids[up] += 1
        nkids.append(0)
        kind.append(text_of(node.get("type")))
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
            result.append(intern(escape_text(value.lower()) if isinstance(value, str) else ""))
            why = res.get("reason")
            if why:
                reasons += (i, text_of(why))
        else:
            result.append(intern(escape_text(res.lower()) if isinstance(res, str) else ""))
        t = _micros(node.get("starttime"))
        start.append(-1 if t is None or base is None else t - base)
        rt = node.get("runtime")
        runtime.append(_micros_of(rt))
        if runtime[-1] == -1 and isinstance(rt, (int, float)) and not isinstance(rt, bool):
            # inf, NaN, a negative or an enormous time: shown as it is.
            odd_times += (i, intern(as_text(rt)))
        if up < 0 and not is_plugin(node):
            summary = as_mapping(node.get("summary"))
            scripts.append([i] + [integer(summary.get(k)) for k in ("passed", "failed")]
                           + [sum(integer(summary.get(k)) for k in ("errored", "aborted", "blocked"))]
                           + [integer(summary.get(k)) for k in ("skipped", "total")])
        req = log_request(i, node)
        if req is not None:
            res_name = result_name(node)
            if res_name in FAILURE or res_name in ERROR:
                bad_logs.append(req)
            elif up >= 0 and parent[up] < 0:
                top_logs.append(req)
            else:
                other_logs.append(req)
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
        flat: list[int] = []
        _flatten(node, None, flat, intern, cache)
        if flat:
            key = tuple(flat)
            r = record_index.get(key)
            if r is None:
                r = record_index[key] = len(records)
                records.append(flat)
            extras += (i, r)
        if node.get("ignore") is True:
            ignore.append(i)

    # The failures' output first, then the test cases', then the rest,
    # so that the cap on their total leaves out what matters least.
    excerpts: list[int] = []
    # The requests' keys are node numbers.
    found = cast("dict[int, str]", escaped_excerpts(bad_logs + top_logs + other_logs, logs_dir))
    for number, text in sorted(found.items()):
        excerpts += (number, intern(text))

    extra = as_mapping(report.get("extra"))
    job = {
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
        "logs": logs_dir is not None,
    }
    return {"job": job, "strings": strings.items, "parent": parent, "type": kind, "name": name,
            "id": ident, "fullid": fullids, "result": result, "start": start, "runtime": runtime,
            "rtext": odd_times, "file": logfile, "begin": begin, "size": size, "kids": nkids,
            "reason": reasons, "description": descriptions, "extra": extras, "records": records,
            "ignore": ignore, "excerpt": excerpts, "scripts": scripts}


def to_html(document: object, logs: str | None = None) -> bytes:
    """One self-contained HTML page of a results document, as UTF-8 bytes.

    The page carries its script, its style and the data (compact JSON,
    each text stored once) inline and requests nothing. ``logs`` is the
    folder that holds the document's log files; when given, each section's
    own output (the tail of a long one) is shown with it.
    """
    report = report_of(document)
    data = _page_data(report, logs)
    # "<" never appears raw inside the script element, so no text of the
    # document can close it early.
    payload = json.dumps(data, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    payload = payload.replace("<", "\\u003c")
    title = html.escape("Results of " + data["job"]["name"])
    page = (
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        # Nothing on the page may load from anywhere: the data, the script
        # and the style are all inline.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
        f"<title>{title}</title>\n<style>\n{_asset('report.css')}</style>\n</head>\n<body>\n"
        f"<script type=\"application/json\" id=\"kivra-data\">{payload}</script>\n"
        f"<script>\n{_asset('report.js')}</script>\n</body>\n</html>\n"
    )
    return page.encode("utf-8")


def write_html(opener: Opener, out: BinaryIO, logs: str | None = None) -> None:
    """The HTML page of the document that ``opener`` opens, written to ``out``."""
    with opener() as doc:
        tasks = list(doc.tasks())
        report = {**doc.head, "tasks": tasks, **doc.tail}
    out.write(to_html({"report": report}, logs))

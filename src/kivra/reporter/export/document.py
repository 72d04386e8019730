"""Reading a results document's nodes, leniently: what every export shares.

A document whose top level is not a results document raises DocumentError
(``report_of``). Anything below that is read leniently: a missing or oddly
typed value is shown as absent, never as an exception, since a damaged or
recovered document is exactly when someone needs to read it. Every text
read here is already free of the characters XML cannot hold
(``escape_text``); each format escapes it further for itself.
"""

from __future__ import annotations

import json
import re
from collections.abc import Hashable, Iterable, Iterator
from typing import Any, TypeGuard

from kivra.reporter.export.excerpts import Request, read_excerpts

__all__ = [
    "DocumentError", "ERROR", "FAILURE", "INT_LIMIT", "RESULT_NAMES", "SHOWN", "SKIPPED",
    "as_list", "as_mapping", "as_text", "display_name", "escape_text", "escaped_excerpts",
    "integer", "is_plugin", "joined", "lines_of_text", "log_request", "preorder",
    "problem_texts", "reason", "report_of", "result_name", "seconds",
]


class DocumentError(ValueError):
    """The input is not a results document."""


# Result names as the framework's result counters know them.
RESULT_NAMES = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")
FAILURE = frozenset(("failed",))
ERROR = frozenset(("errored", "aborted", "blocked"))
SKIPPED = frozenset(("skipped",))

# Characters an XML 1.0 document cannot hold, written as the legacy reports
# write them: "\xNN" for a C0 control (tab, line feed and carriage return
# stay), "\xfffe" and "\xffff" for the two non-characters, "\uXXXX" for a
# lone surrogate (which UTF-8 cannot encode either).
_UNSAFE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


def _escape_repl(match: re.Match[str]) -> str:
    c = ord(match.group())
    if 0xD800 <= c <= 0xDFFF:
        return "\\u%04x" % c
    return "\\x%02x" % c


def escape_text(text: str) -> str:
    """``text`` with every character XML cannot hold written as an escape."""
    if _UNSAFE.search(text) is None:
        return text
    return _UNSAFE.sub(_escape_repl, text)


def as_text(value: object) -> str:
    """Any value of a document as display text (None as the empty text)."""
    if value is None:
        return ""
    if isinstance(value, str):
        return escape_text(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        try:
            return repr(value)
        except ValueError:  # an integer past the interpreter's digit limit
            return "<integer of %d bits>" % int(value).bit_length()
    try:
        text = json.dumps(value, ensure_ascii=False, default=repr, skipkeys=True)
    except (ValueError, RecursionError):  # a value that contains itself, or nests too deep
        text = "<%s that cannot be shown>" % type(value).__name__
    return escape_text(text)


def as_mapping(value: object) -> dict[Any, Any]:
    return value if isinstance(value, dict) else {}


def as_list(value: object) -> list[Any]:
    return value if isinstance(value, list) else []


# Integers beyond this are not positions or counts a job can have; the page's
# script could not hold them exactly either.
INT_LIMIT = 1 << 53


def seconds(value: object) -> float:
    """A run time in seconds, as a finite float >= 0 (0 when unknown)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0.0
    if isinstance(value, int) and not -INT_LIMIT < value < INT_LIMIT:
        return 0.0
    value = float(value)
    if not value > 0.0 or value == float("inf"):
        return 0.0
    return value


def integer(value: object, default: int = 0) -> int:
    """``value`` when it is an integer a job can have, else ``default``."""
    if isinstance(value, bool) or not isinstance(value, int) or not -INT_LIMIT < value < INT_LIMIT:
        return default
    return value


def result_name(node: dict[Any, Any]) -> str:
    """The lower-case name of a node's result ("" when it has none)."""
    result = node.get("result")
    if isinstance(result, dict):
        result = result.get("value")
    if isinstance(result, str):
        return escape_text(result.lower())
    return ""


def reason(node: dict[Any, Any]) -> str:
    """The reason a node's result gives, as display text."""
    result = node.get("result")
    if isinstance(result, dict):
        return as_text(result.get("reason"))
    return ""


def is_plugin(node: dict[Any, Any]) -> bool:
    return node.get("type") == "Plugin"


def report_of(document: object) -> dict[Any, Any]:
    """The "report" mapping of a results document, or DocumentError."""
    if not isinstance(document, dict):
        raise DocumentError("the document is not a mapping")
    report = document.get("report")
    if not isinstance(report, dict):
        raise DocumentError('the document has no "report" mapping')
    return report


def display_name(node: dict[Any, Any], default: str) -> str:
    """A node's name for display: its name, else its id, else ``default``."""
    for key in ("name", "id"):
        value = node.get(key)
        if value is not None and value != "":
            text = as_text(value)
            if text.strip():
                return text
    return default


# Keys of a node shown by their own fields; everything else a node holds is
# its "extra data".
SHOWN = frozenset(("type", "id", "fullid", "idlist", "name", "starttime", "stoptime", "runtime",
                   "description", "logs", "result", "sections", "ignore", "logfile"))


# Keys under which a job keeps an exception's text, its traceback or its
# stack: shown with a failure, as the reader's first question is why.
_PROBLEM_KEYS = ("traceback", "exception", "stack", "error")


def joined(lines: list[str]) -> str:
    """Lines (each with or without its line feed) as one text."""
    return "".join(v if v.endswith("\n") else v + "\n" for v in lines).rstrip("\n")


def lines_of_text(value: object) -> TypeGuard[list[str]]:
    """Whether ``value`` is a text kept as a list of its lines (as
    ``traceback.format_exception`` gives it)."""
    return (isinstance(value, list) and len(value) > 1 and all(isinstance(v, str) for v in value)
            and any(v.endswith("\n") for v in value))


def problem_texts(node: dict[Any, Any]) -> list[tuple[str, str]]:
    """(key, text) of the exception or traceback texts a node holds, in its
    own data or its result's data (a list of lines counts as one text)."""
    found = []
    places = [node]
    result = node.get("result")
    if isinstance(result, dict) and isinstance(result.get("data"), dict):
        places.append(result["data"])
    extra = node.get("extra")
    if isinstance(extra, dict):
        places.append(extra)
    for place in places:
        for key, value in place.items():
            if not isinstance(key, str) or key in SHOWN or not any(w in key.lower() for w in _PROBLEM_KEYS):
                continue
            if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
                value = joined(value)
            if isinstance(value, str) and value.strip():
                found.append((escape_text(key), escape_text(value.rstrip("\n"))))
    return found


def log_request(key: Hashable, node: dict[Any, Any]) -> Request | None:
    """The excerpt request of a node's ``logs`` mapping, or None."""
    logs = node.get("logs")
    if not isinstance(logs, dict):
        return None
    name = logs.get("file")
    if not isinstance(name, str) or not name:
        return None
    size = logs.get("size")
    size = integer(size, -1) if size is not None else -1
    return Request(key, name, integer(logs.get("begin")), size if size >= 0 else None)


def escaped_excerpts(requests: list[Request], logs: str | None) -> dict[Hashable, str]:
    """Escaped excerpt text by request key; nothing when ``logs`` is None."""
    if logs is None or not requests:
        return {}
    return {key: escape_text(text) for key, text in read_excerpts(requests, logs).items()}


# (node, depth, pre-order number of its parent) as preorder yields it.
Visit = tuple[Any, int, int]
_Level = tuple[Iterator[Any], int, int]
_END = object()


def preorder(nodes: Iterable[Any]) -> Iterator[Visit]:
    """(node, depth, parent) for every mapping of ``nodes`` and of their
    "sections", in pre-order; parent is the pre-order number of the
    parent (-1 at the top). An explicit stack: a document may nest deeper
    than Python recurses."""
    stack: list[_Level] = [(iter(nodes), 0, -1)]
    count = 0
    seen: set[int] = set()  # a mapping built in Python (not parsed) may hold itself
    while stack:
        it, depth, up = stack[-1]
        node = next(it, _END)
        if node is _END:
            stack.pop()
            continue
        if not isinstance(node, dict) or id(node) in seen:
            continue
        seen.add(id(node))
        yield node, depth, up
        kids = node.get("sections")
        if isinstance(kids, list) and kids:
            stack.append((iter(kids), depth + 1, count))
        count += 1

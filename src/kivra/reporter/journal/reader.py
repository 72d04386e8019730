"""Reading a journal: its header, then one checked record a line.

    open_journal(path) -> Journal      the file read and its header checked
    Journal.records(notes, salvage)    (line number, record) of each line

A record is a JSON object: "e" its event (add, start, update, detail, stop,
change), "n" the number of its node, "t" its time in microseconds; an add
also has "p" (the parent's number), "k" (the kind of node) and "a" (the
constructor's arguments), the others "s" (the node's whole state) or "d"
(the event's data) or "x" (why the data could not be written).
"""

from __future__ import annotations

import json
import json.scanner
import re
from collections.abc import Callable, Iterator
from typing import Any, cast

from kivra.reporter import _files

__all__ = ["FORMAT", "KINDS", "Journal", "JournalError", "open_journal"]

FORMAT = 1
_MAGIC = "kivra-reporter"
_HEADER_START = b'{"journal":"kivra-reporter"'
_EVENTS = frozenset(("add", "start", "update", "detail", "stop", "change"))
# The kinds of node an add may name (the first node is the Campaign).
KINDS = ("Campaign", "Task", "Plugin", "Section", "ReportObjectBase")
_NOTHING = "the job stopped before it recorded anything"

Record = dict[str, Any]


class JournalError(Exception):
    """A journal that cannot be recovered; ``status`` is the command's exit
    status: 1 for a damaged or empty journal, 2 for a file that is not one.
    ``line`` is the number of the damaged line, for damage that salvage
    gets past, else None."""

    def __init__(self, message: str, status: int, line: int | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.line = line


class _SameText(str):
    """A key that a mapping held twice under one text (keys that differ but
    write alike, such as 1 and "1"): kept apart, so that the document is
    written as it was."""

    __slots__ = ()
    __hash__ = object.__hash__
    # The YAML document names the class of such a key: the name it has had
    # since recovery was one module, so that documents stay as they were.
    __module__ = "kivra.reporter.journal"

    def __eq__(self, other: object) -> bool:
        return self is other

    def __ne__(self, other: object) -> bool:
        return self is not other


def _pairs(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    d = dict(pairs)
    if len(d) == len(pairs):
        return d
    d = {}
    for key, value in pairs:
        d[_SameText(key) if key in d else key] = value
    return d


def _line_reader(decoder: json.JSONDecoder) -> Callable[[bytes], Any]:
    """decoder.decode of a line's UTF-8 text, quicker for a line that is one
    JSON value with nothing around it, as the writer writes every line: the
    scanner alone reads that. Any other text goes decode's own way, to its
    value or its error."""
    # The scanner reads the decoder's settings (typeshed types its argument as a scanner).
    scan, decode = json.scanner.make_scanner(cast(Any, decoder)), decoder.decode

    def read(line: bytes) -> Any:
        text = line.decode("utf-8")
        try:
            value, end = scan(text, 0)
        except (StopIteration, ValueError):
            return decode(text)
        return value if end == len(text) else decode(text)
    return read


_read_pairs = _line_reader(json.JSONDecoder(object_pairs_hook=_pairs))
_read_plain = _line_reader(json.JSONDecoder())
# Two keys of one mapping can only be written alike when one of them was not
# a string (1 and "1", True and "true"), so a line without a key that reads
# as a number or a JSON word is decoded the fast way.
_MAYBE_TWICE = re.compile(rb'"(?:-?[0-9][0-9.eE+-]*|true|false|null|NaN|-?Infinity)": ')


def _decoder(raw: bytes) -> Callable[[bytes], Any]:
    """A decoder for the lines of raw: the fast one when no key of the whole
    file may have been written twice."""
    if not _MAYBE_TWICE.search(raw):
        return _read_plain

    def decode(line: bytes) -> Any:
        return (_read_pairs if _MAYBE_TWICE.search(line) else _read_plain)(line)
    return decode


def _check(rec: Any, count: int) -> str | None:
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
        if rec.get("k") not in KINDS or (n == 0 and rec.get("k") != "Campaign"):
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


class Journal:
    """A journal file, read whole and its header checked: ``path``, the
    record ``lines`` (bytes, the header's line first) and ``torn``, an
    incomplete last line (b"" when there is none)."""

    def __init__(self, path: str, raw: bytes, lines: list[bytes], torn: bytes) -> None:
        self.path = path
        self.lines = lines
        self.torn = torn
        self._decode = _decoder(raw)

    def records(self, notes: list[str], salvage: bool = False) -> Iterator[tuple[int, Record]]:
        """(line number, record) of each line after the header, every one
        checked to fit the records before it: an add names the next node and
        a known parent, any other event a node added before it. At the first
        damaged line, JournalError; with salvage, a note in notes instead,
        and nothing more is read."""
        lines, decode, count = self.lines, self._decode, 0
        for lineno in range(2, len(lines) + 1):
            try:
                rec = decode(lines[lineno - 1])
                why = _check(rec, count)
            except ValueError as exc:  # includes a text that is not UTF-8
                why = f"not JSON ({exc})"
            if why:
                if not salvage:
                    raise JournalError(f"{self.path}:{lineno}: damaged record: {why}", 1, lineno)
                notes.append(f"line {lineno}: damaged record ({why}); "
                             f"it and the {len(lines) - lineno} records after it were left out")
                return
            if rec["e"] == "add":
                count += 1
            yield lineno, rec

    def record(self, lineno: int) -> Record:
        """The record of a line that records() gave, read again."""
        rec: Record = self._decode(self.lines[lineno - 1])
        return rec


def open_journal(path: str) -> Journal:
    """The journal at path, or JournalError: status 2 for a file that is not
    one (or cannot be read), 1 for a journal that holds no record."""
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
    return Journal(path, raw, lines, torn)

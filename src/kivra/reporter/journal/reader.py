"""Reading a journal: its header, then one checked record a line.

    open_journal(path) -> Journal      the file read and its header checked
    Journal.records(notes, salvage)    (line number, end offset, record) of each
                                       record, checked to fit those before it
    Journal.entries()                  the same without the checks, for a look

Both formats start with a JSON header line, {"journal":"kivra-reporter",
"format":F,...}, and then hold one JSON record a line. Lines are numbered as
in the file for format 1 (the header is line 1); format 2 numbers its header
page line 1 and its records from 2 on, so that a record has the same number
in both.

Format 1: the header line, then the records, each line appended whole; a
last line without its line break is a record the job was killed writing.
Every record has "t", the wall clock of the event in microseconds since the
Unix epoch.

Format 2: a header page of "page" bytes (4096): the header line, NUL bytes,
and in its last 8 bytes the committed length, an unsigned little-endian
integer, the offset just past the last record the writer finished. The
records follow the page. The writer maps the file and grows it in big
zero-filled steps, so what lies at or past the committed length is not
part of the journal. A committed length of 0 says the records were appended
with write() instead: then every complete line counts, as in format 1. A
committed length inside the header page, past the end of the file, or not
just past a line break is a damaged header.

A record is a JSON object: "e" its event (add, start, update, detail, stop,
change), "n" the number of its node (numbered in the order of their add
records, the Campaign first). An add has "p" (the parent's number, null for
the Campaign), "k" (the kind of node) and "a" (the constructor's id,
seq_num and type). Any other record holds either the node's whole state,
"s": [its mapping without the child lists, its result_rollup, its logfile],
or "x" (why that state could not be written), or what the operation was
given:

- format 1: "d", the data of an update or detail, or [start time as text,
  keywords, logs] of a start;
- format 2: a start's "t" (its start time: microseconds from
  1970-01-01T00:00:00 of the date-time's own fields) or "T" (that time as
  the results document writes it), "l" (a log file given first: its text,
  or true for the text of the last start that named one), "w" (the other
  keywords, in order) and "b" (where its log output begins); a stop's "t"
  or "T" (its stop time), "r" (the name of a result given first), "w" and
  "z" (the size of its log output); an update's or detail's "d".
"""

from __future__ import annotations

import datetime
import json
import json.scanner
import re
from collections.abc import Callable, Iterator
from typing import Any, cast

from kivra.reporter import _files

__all__ = ["FORMAT", "FORMATS", "KINDS", "Journal", "JournalError", "open_journal"]

FORMAT = 2  # the format the writer writes
FORMATS = (1, 2)  # the formats this reader reads
_MAGIC = "kivra-reporter"
_HEADER_START = b'{"journal":"kivra-reporter"'
_PAGE = 4096
_LENGTH = 8  # bytes of the committed length, at the end of the header page
_EVENTS = frozenset(("add", "start", "update", "detail", "stop", "change"))
# The kinds of node an add may name (the first node is the Campaign).
KINDS = ("Campaign", "Task", "Plugin", "Section", "ReportObjectBase")
_NOTHING = "the job stopped before it recorded anything"

Record = dict[str, Any]
# (line number, offset just past its line, record)
Entry = tuple[int, int, Record]

_UTC = datetime.timezone.utc
_UNIX = datetime.datetime(1970, 1, 1, tzinfo=_UTC)
_NAIVE_EPOCH = datetime.datetime(1970, 1, 1)
_DAY = datetime.timedelta(days=1)
_US = datetime.timedelta(microseconds=1)
# Format 1's clock is made a local date-time: a day's margin at either end
# keeps every time zone's conversion inside the years datetime holds.
_WALL_CLOCK = ((datetime.datetime.min.replace(tzinfo=_UTC) + _DAY - _UNIX) // _US,
               (datetime.datetime.max.replace(tzinfo=_UTC) - _DAY - _UNIX) // _US)
# Format 2's times are a date-time's own fields: exactly the years it holds.
_FIELDS = ((datetime.datetime.min - _NAIVE_EPOCH) // _US, (datetime.datetime.max - _NAIVE_EPOCH) // _US)


class JournalError(Exception):
    """A journal that cannot be recovered; ``status`` is the command's exit
    status: 1 for a damaged or empty journal, 2 for a file that is not one
    (or a tree too deep for its documents). ``line`` is the number of the
    damaged line, for damage that salvage gets past, else None."""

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
_NOT_NUL = re.compile(rb"[^\0]")


def _decoder(raw: bytes, start: int, end: int) -> Callable[[bytes], Any]:
    """A decoder for the lines of raw[start:end]: the fast one when no key
    of them may have been written twice."""
    if not _MAYBE_TWICE.search(raw, start, end):
        return _read_plain

    def decode(line: bytes) -> Any:
        return (_read_pairs if _MAYBE_TWICE.search(line) else _read_plain)(line)
    return decode


def _check_node(rec: Any, count: int) -> str | None:
    """Why rec is not a record of a node that fits after count nodes, or
    None: what both formats ask of every record."""
    if not isinstance(rec, dict):
        return "not a record"
    event, n = rec.get("e"), rec.get("n")
    if event not in _EVENTS:
        return f"unknown event {event!r}"
    if type(n) is not int:
        return "no node number"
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
    return None


def _check_time(t: Any, bounds: tuple[int, int]) -> str | None:
    if type(t) is not int:
        return "no time" if t is None else f"bad time {t!r}"
    if not bounds[0] <= t <= bounds[1]:
        return f"time {t} is out of the years a date-time holds"
    return None


def _check_1(rec: Any, count: int) -> str | None:
    """Why rec is not a format 1 record that fits after count nodes, or None."""
    if isinstance(rec, dict) and rec.get("e") in _EVENTS and (
            type(rec.get("n")) is not int or type(rec.get("t")) is not int):
        return "no node number or time"
    why = _check_node(rec, count) or _check_time(rec["t"], _WALL_CLOCK)
    if why:
        return why
    if rec["e"] == "start" and "d" in rec and not (
            isinstance(rec["d"], list) and len(rec["d"]) == 3 and isinstance(rec["d"][1], dict)):
        return "bad start record"
    return None


def _check_2(rec: Any, count: int) -> str | None:
    """Why rec is not a format 2 record that fits after count nodes, or None."""
    why = _check_node(rec, count)
    if why or rec["e"] == "add":
        return why
    if "t" in rec:
        why = _check_time(rec["t"], _FIELDS)
        if why:
            return why
    w = rec.get("w")
    if w is not None and not isinstance(w, dict):
        return "bad keywords"
    if rec["e"] == "start":
        log = rec.get("l")
        if log is not None and not (isinstance(log, str) or log is True):
            return "bad log file"
    elif rec["e"] == "stop" and "r" in rec and not isinstance(rec["r"], str):
        return "bad result name"
    return None


class Journal:
    """A journal file, read whole and its header checked: ``path``,
    ``format``, ``header`` (the header line's mapping), ``count`` (how many
    complete records it holds) and ``tail`` (how many bytes after them are
    left out: a record the job was killed writing)."""

    def __init__(self, path: str, raw: bytes, header: dict[str, Any], start: int, end: int,
                 tail: int, committed: bool = False, damage: str | None = None) -> None:
        self.path = path
        self.format: int = header["format"]
        self.header = header
        self._raw = raw
        self._start = start  # the first record's offset
        self._end = end  # just past the last complete record
        self.count = raw.count(b"\n", start, end)
        self.tail = tail
        self._committed = committed  # tail lies past a committed length
        self._damage = damage  # what is wrong with the header page
        self._decode = _decoder(raw, start, end)

    def _lines(self) -> Iterator[tuple[int, int, bytes]]:
        """(line number, offset just past it, its bytes without the line
        break) of each complete record line."""
        raw, pos, end = self._raw, self._start, self._end
        find = raw.find
        lineno = 1
        while pos < end:
            nl = find(b"\n", pos, end)
            lineno += 1
            yield lineno, nl + 1, raw[pos:nl]
            pos = nl + 1

    def tail_note(self) -> str | None:
        """The note for the bytes left out after the last complete record,
        or None when there are none."""
        if not self.tail:
            return None
        if self._committed:
            return (f"line {self.count + 2}: {self.tail} bytes past the committed length "
                    f"(a record not yet committed) were dropped")
        return f"line {self.count + 2}: an incomplete last record ({self.tail} bytes) was dropped"

    def entries(self) -> Iterator[Entry]:
        """(line number, offset just past its line, record) of each complete
        record, decoded but not checked: a line that is not JSON raises
        ValueError."""
        decode = self._decode
        for lineno, end, line in self._lines():
            yield lineno, end, decode(line)

    def records(self, notes: list[str], salvage: bool = False) -> Iterator[Entry]:
        """(line number, offset just past its line, record) of each record,
        every one checked to fit the records before it: an add names the
        next node and a known parent, any other event a node added before
        it, and its times lie in the years a date-time holds. At a damaged
        header or line, JournalError; with salvage, a note in notes instead,
        and, for a damaged line, nothing more is read."""
        if self._damage:
            if not salvage:
                raise JournalError(f"{self.path}:1: damaged header page: {self._damage}", 1, 1)
            notes.append(f"line 1: damaged header page ({self._damage}); "
                         f"the {self.count} complete records after it were kept")
        decode, count, total = self._decode, 0, self.count + 1
        check = _check_1 if self.format == 1 else _check_2
        for lineno, end, line in self._lines():
            try:
                rec = decode(line)
                why = check(rec, count)
            except ValueError as exc:  # includes a text that is not UTF-8
                why = f"not JSON ({exc})"
            if why:
                if not salvage:
                    raise JournalError(f"{self.path}:{lineno}: damaged record: {why}", 1, lineno)
                notes.append(f"line {lineno}: damaged record ({why}); "
                             f"it and the {total - lineno} records after it were left out")
                return
            if rec["e"] == "add":
                count += 1
            yield lineno, end, rec

    def record_ending(self, end: int) -> Record:
        """The record whose line ends at end (an offset records() gave), read again."""
        start = self._raw.rfind(b"\n", 0, end - 1) + 1
        rec: Record = self._decode(self._raw[start:end - 1])
        return rec


def _read(path: str) -> bytes:
    try:
        with _files.open_regular(path) as f:
            return f.read()
    except _files.NotRegularFile as exc:
        raise JournalError(f"{path}: {exc.strerror}", 2) from None
    except OSError as exc:
        raise JournalError(f"{path}: cannot read: {exc.strerror or exc}", 2) from None


def _first_nul(raw: bytes, at: int) -> int:
    """How many bytes from at on come before a NUL byte (or the end)."""
    z = raw.find(b"\0", at)
    return (len(raw) if z < 0 else z) - at


def _paged(path: str, raw: bytes, header: dict[str, Any], start: int) -> Journal:
    """A format 2 journal: its records found by the header page's committed length."""
    page = header.get("page", _PAGE)
    if type(page) is not int or page < start + _LENGTH:
        raise JournalError(f"{path}: damaged header page: page size {page!r} does not fit its header", 1)
    size = len(raw)
    if size < page:
        raise JournalError(f"{path}: {_NOTHING} (its header page is incomplete)", 1)
    committed = int.from_bytes(raw[page - _LENGTH:page], "little")
    damage = None
    if committed == 0:  # written with write(): every complete line counts
        bound = size
    elif committed < page:
        damage, bound = f"its committed length {committed} lies inside it", size
    elif committed > size:
        damage, bound = f"its committed length {committed} lies past the end of the file ({size} bytes)", size
    elif committed > page and raw[committed - 1] != 0x0A:
        damage, bound = f"its committed length {committed} does not end a record", committed
    else:
        bound = committed
    if damage or not committed:
        end = raw.rfind(b"\n", page, bound) + 1 or page
    else:
        end = committed
    # The writer's zero-filled allocation past the records is no record;
    # with a damaged header, what is kept is all the note says.
    tail = 0 if damage else _first_nul(raw, end)
    journal = Journal(path, raw, header, page, end, tail, committed=committed > 0 and not damage,
                      damage=damage)
    if not journal.count and not damage:
        extra = " (its first record is incomplete)" if tail else " (it holds only its header)"
        raise JournalError(f"{path}: {_NOTHING}{extra}", 1)
    return journal


def open_journal(path: str) -> Journal:
    """The journal at path, or JournalError: status 2 for a file that is not
    one (or cannot be read), 1 for a journal that holds no record."""
    raw = _read(path)
    # A journal is created empty and its header written next: a job killed
    # in between leaves an empty file, or a torn header; a file whose blocks
    # were allocated but never written (a machine crash) holds only NULs.
    if not raw:
        raise JournalError(f"{path}: empty file: {_NOTHING}", 1)
    if not _NOT_NUL.search(raw):
        raise JournalError(f"{path}: {_NOTHING} (it holds only NUL bytes)", 1)
    nl = raw.find(b"\n")
    if nl < 0:
        if _HEADER_START.startswith(raw[:len(_HEADER_START)]):
            raise JournalError(f"{path}: {_NOTHING} (its header is incomplete)", 1)
        raise JournalError(f"{path}: is not a kivra-reporter journal", 2)
    try:
        header = json.loads(raw[:nl])
    except ValueError:
        header = None
    if not isinstance(header, dict) or header.get("journal") != _MAGIC:
        raise JournalError(f"{path}: is not a kivra-reporter journal", 2)
    fmt = header.get("format")
    if type(fmt) is not int or fmt not in FORMATS:
        raise JournalError(f"{path}: journal format {fmt!r} is not supported "
                           f"(this reader knows formats {' and '.join(map(str, FORMATS))})", 2)
    if fmt == 2:
        return _paged(path, raw, header, nl + 1)
    end = raw.rfind(b"\n") + 1
    if end == nl + 1:
        extra = " (its first record is incomplete)" if end < len(raw) else " (it holds only its header)"
        raise JournalError(f"{path}: {_NOTHING}{extra}", 1)
    return Journal(path, raw, header, nl + 1, end, len(raw) - end)

"""A results document read as a stream: its tasks one at a time.

    with Stream(path) as doc:
        doc.head            # the report's keys before "tasks"
        for task in doc.tasks():
            ...
        doc.tail            # the report's keys after "tasks"
        doc.top             # the document's own keys but "report"

A job of a million testcases makes a document of hundreds of megabytes, and
as Python objects it would take several times that. Here only the text of
the task being read is decoded: the file is read in chunks, and each task
(and each other value of the report) is parsed by json's own scanner where
it starts, so values come out exactly as ``json.loads`` gives them. What the
tasks hold is never looked at; a task nested deeper than the interpreter
recurses is read in a thread with room for it, up to MAX_DEPTH levels.

Errors are StreamError (a ValueError), one line naming the input: not UTF-8
without a byte-order mark, not JSON, or not a results document at its top.
"""

from __future__ import annotations

import codecs
import itertools
import json
import json.scanner
import re
import sys
from collections.abc import Callable, Iterator
from typing import IO, Any

__all__ = ["CHUNK", "MAX_DEPTH", "Loaded", "Opener", "Reader", "Stream", "StreamError", "encoding_problem",
           "open_stream", "opener_of"]

# Bytes read at a time. Big enough that refills are rare against the cost of
# parsing, small enough to stay far below what a task's objects take.
CHUNK = 1 << 22

# How deep a document may nest (arrays and objects, each a level). The
# library writes documents as deep as its recursion limit lets it; this is
# far deeper than any real job and still parsed in well under a second.
MAX_DEPTH = 100_000

BOM_UTF8 = "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"
WIDE_TEXT = "is UTF-16 or UTF-32 text; results files are UTF-8"
NOT_UTF8 = "is not UTF-8 text (byte 0x{byte:02x} at offset {offset}); results files are UTF-8"
EMPTY = "empty file"
BLANK = "empty file (only white space)"

_SPACE = re.compile(r"[ \t\n\r]*")
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.S)
_NOT_BRACKET = re.compile(r"[^\[\]{}]+")
_STEP = {"[": 1, "{": 1, "]": -1, "}": -1}
_KINDS = {"[": "an array", '"': "a string", "t": "true or false", "f": "true or false", "n": "null"}


class StreamError(ValueError):
    """The input cannot be read as a results document; the text names it."""


def encoding_problem(head: bytes) -> str | None:
    """What is wrong with the first bytes of a file for a results document
    (UTF-8 without a byte-order mark), or None."""
    if head.startswith(codecs.BOM_UTF8):
        return BOM_UTF8
    # UTF-8 JSON text holds no NUL byte and starts with ASCII characters:
    # NULs among the first four bytes are UTF-16 or UTF-32 without a mark.
    if head[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE) or b"\0" in head[:4]:
        return WIDE_TEXT
    return None


def _depth(text: str) -> int:
    """How deep the arrays and objects of the JSON text nest."""
    brackets = _NOT_BRACKET.sub("", _STRING.sub("", text))
    return max(itertools.accumulate(map(_STEP.__getitem__, brackets)), default=0)


class _Truncated(Exception):
    """The buffer ended inside the value being read."""


class Stream:
    """The results document of a binary file, read front to back once."""

    def __init__(self, file: IO[bytes], name: str) -> None:
        self.name = name
        self._file = file
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._json = json.JSONDecoder()
        self._text = ""
        self._pos = 0  # in _text
        self._dropped = 0  # characters dropped from the front of _text
        self._lines = 0  # line feeds among them
        self._last_nl = -1  # where the last of them was
        self._bytes = 0  # bytes read so far
        self._eof = False
        self.top: dict[str, Any] = {}
        self.head: dict[str, Any] = {}
        self.tail: dict[str, Any] = {}
        self._after = ""  # what follows the "tasks" array: "report", "top" or "" (no tasks)
        self._has_report = False
        self._comma = 0  # where the last delimiter read was
        self._first()
        self._read_head()

    # -- context manager ---------------------------------------------------

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._file.close()

    # -- the buffer --------------------------------------------------------

    def _first(self) -> None:
        raw = self._file.read(max(CHUNK, 4))
        self._bytes = len(raw)
        problem = encoding_problem(raw)
        if problem is not None:
            raise StreamError(f"{self.name}: {problem}")
        self._feed(raw, final=not raw)

    def _feed(self, raw: bytes, final: bool = False) -> None:
        pending = len(self._decoder.getstate()[0])
        try:
            text = self._decoder.decode(raw, final)
        except UnicodeDecodeError as exc:
            offset = self._bytes - len(raw) - pending + exc.start
            data: bytes = exc.object
            raise StreamError(f"{self.name}: " + NOT_UTF8.format(byte=data[exc.start], offset=offset)) from None
        self._eof = final
        if self._pos > (1 << 20) and self._pos > len(self._text) // 2:
            self._lines += self._text.count("\n", 0, self._pos)
            nl = self._text.rfind("\n", 0, self._pos)
            if nl >= 0:
                self._last_nl = self._dropped + nl
            self._dropped += self._pos
            self._text = self._text[self._pos:]
            self._pos = 0
        self._text += text

    def _more(self, size: int = CHUNK) -> bool:
        """Read on; False at the end of the file."""
        if self._eof:
            return False
        raw = self._file.read(size)
        self._bytes += len(raw)
        self._feed(raw, final=not raw)
        return True

    def _fail(self, msg: str, pos: int) -> StreamError:
        at = self._dropped + pos
        line = self._lines + self._text.count("\n", 0, pos) + 1
        nl = self._text.rfind("\n", 0, pos)
        column = at - (self._dropped + nl if nl >= 0 else self._last_nl)
        return StreamError(f"{self.name}: not JSON: {msg}: line {line} column {column} (char {at})")

    def _peek(self) -> str:
        """The next character after white space ('' at the end)."""
        while True:
            m = _SPACE.match(self._text, self._pos)
            assert m is not None
            self._pos = m.end()
            if self._pos < len(self._text):
                return self._text[self._pos]
            if not self._more():
                return ""

    def _expect(self, chars: str, what: str) -> str:
        c = self._peek()
        if c == "" or c not in chars:
            raise self._fail(f"Expecting {what}", self._pos)
        self._comma = self._pos
        self._pos += 1
        return c

    def _trailing_comma(self, closer: str) -> None:
        """The error json gives for a comma just before ``closer``: from
        3.13 on it names the comma; before, the value it expected there."""
        if sys.version_info >= (3, 13):
            what = "array" if closer == "]" else "object"
            raise self._fail(f"Illegal trailing comma before end of {what}", self._comma)

    def _value(self, level: int) -> Any:
        """The JSON value that starts at the current position, ``level``
        arrays and objects deep in the document."""
        return self._value_and_text(level, False)[0]

    def _value_and_text(self, level: int, keep: bool) -> tuple[Any, str]:
        self._peek()
        while True:
            try:
                value, end = self._parse_at(self._pos, level)
            except _Truncated:
                # Read as much again as the value has so far: a big value is
                # parsed a few times, not once for every chunk it spans.
                if self._more(max(CHUNK, len(self._text) - self._pos)):
                    continue
                raise AssertionError("truncated at the end of the file") from None
            # A number (or a literal) may go on in the next chunk.
            if end == len(self._text) and not self._eof and self._more():
                continue
            text = self._text[self._pos:end] if keep else ""
            self._pos = end
            return value, text

    def _parse_at(self, pos: int, level: int) -> tuple[Any, int]:
        try:
            try:
                return self._json.raw_decode(self._text, pos)
            except RecursionError:
                return self._parse_deep(pos, level)
        except json.JSONDecodeError as exc:
            # Near the end of what is read so far, the error may only be
            # that the value goes on in the next chunk.
            if not self._eof and (exc.pos >= len(self._text) - 16 or exc.msg.startswith("Unterminated")):
                raise _Truncated from None
            raise self._fail(exc.msg, exc.pos) from None

    def _parse_deep(self, pos: int, level: int) -> tuple[Any, int]:
        # Rare: read the rest of the file, so that its depth can be measured
        # (the rest, not the value alone: an upper bound is enough).
        while self._more():
            pass
        depth = level + _depth(self._text[pos:])
        if depth > MAX_DEPTH:
            raise StreamError(f"{self.name}: nested {depth:,} levels deep; this reader follows at most {MAX_DEPTH:,}")
        from kivra.reporter._room import with_room

        text = self._text

        def parse() -> tuple[Any, int]:
            try:
                return self._json.raw_decode(text, pos)
            except RecursionError:
                # 3.12 and 3.13 count the C scanner's nesting against a fixed
                # limit; the pure-Python scanner nests as Python calls.
                decoder: Any = json.JSONDecoder()
                scanner: Any = json.scanner
                decoder.scan_once = scanner.py_make_scanner(decoder)
                result: tuple[Any, int] = decoder.raw_decode(text, pos)
                return result

        try:
            return with_room(parse, (16 << 20) + depth * 4096, 3 * depth + 100, "kivra-report-reader")
        except RecursionError:
            raise StreamError(f"{self.name}: nested too deeply to read") from None

    def _key(self) -> str:
        c = self._peek()
        if c != '"':
            if c == "}":  # every key but the first comes after a comma
                self._trailing_comma("}")
            raise self._fail("Expecting property name enclosed in double quotes", self._pos)
        key: str = self._value(0)
        self._expect(":", "':' delimiter")
        return key

    # -- the document ------------------------------------------------------

    def _read_head(self) -> None:
        c = self._peek()
        if c == "":
            raise StreamError(f"{self.name}: {BLANK if self._bytes else EMPTY}")
        if c != "{":
            if c in _KINDS or c == "-" or c.isdigit() or c in "NI":
                self._value(0)  # a JSON value, or the error that says why not
                kind = _KINDS.get(c, "a number")
                raise StreamError(f"{self.name}: not a results document (its top level is {kind}, not an object)")
            raise self._fail("Expecting value", self._pos)
        self._pos += 1
        if self._peek() == "}":
            self._pos += 1
            self._finish()
            raise StreamError(f'{self.name}: not a results document: the document has no "report" mapping')
        while True:
            key = self._key()
            if key == "report" and self._peek() == "{":
                self._pos += 1
                self.top.pop("report", None)
                self._has_report = True
                if self._report_head():
                    self._after = "report"
                    return
                self._after = ""
            else:
                self.top[key] = self._value(1)
            if self._expect(",}", "',' delimiter") == "}":
                break
        self._finish()
        if not self._has_report:
            raise StreamError(f'{self.name}: not a results document: the document has no "report" mapping')

    def _report_head(self) -> bool:
        """Read the report's keys up to its tasks; True when the tasks come next."""
        if self._peek() == "}":
            self._pos += 1
            return False
        while True:
            key = self._key()
            if key == "tasks" and self._peek() == "[":
                self._pos += 1
                self.head.pop("tasks", None)
                return True
            self.head[key] = self._value(2)
            if self._expect(",}", "',' delimiter") == "}":
                return False

    def _finish(self) -> None:
        if self._peek() != "":
            raise self._fail("Extra data", self._pos)

    def tasks(self) -> Iterator[dict[str, Any] | Any]:
        """Each element of the report's "tasks", in order; then the rest of
        the document is read (``tail``, ``top``). Once only."""
        for task, _ in self.tasks_with_text():
            yield task

    def tasks_with_text(self) -> Iterator[tuple[Any, str]]:
        """(element, its JSON text exactly as the file holds it) for each task."""
        if self._after != "report":
            return
        self._after = ""
        if self._peek() == "]":
            self._pos += 1
        else:
            while True:
                yield self._value_and_text(3, True)
                if self._expect(",]", "',' delimiter") == "]":
                    break
                if self._peek() == "]":
                    self._trailing_comma("]")
        # The rest of the report, then the rest of the document.
        if self._expect(",}", "',' delimiter") == ",":
            while True:
                key = self._key()
                self.tail[key] = self._value(2)
                if self._expect(",}", "',' delimiter") == "}":
                    break
        while self._expect(",}", "',' delimiter") == ",":
            key = self._key()
            self.top[key] = self._value(1)
        self._finish()

    def report(self) -> dict[str, Any]:
        """The report's keys but its tasks, head and tail (read the tasks first)."""
        merged = dict(self.head)
        merged.update(self.tail)
        return merged


def open_stream(path: str) -> Stream:
    """The Stream of the regular file at path; OSError (a _files.NotRegularFile
    for a folder, FIFO or device) when it cannot be opened."""
    from kivra.reporter import _files

    f = _files.open_regular(path)
    try:
        return Stream(f, path)
    except BaseException:
        f.close()
        raise


class Loaded:
    """A document already parsed (or built in Python), read like a Stream:
    what the exports take when they are given a mapping, not a file."""

    def __init__(self, document: object, name: str = "the document") -> None:
        self.name = name
        if not isinstance(document, dict):
            raise StreamError(f"{name}: not a results document: the document is not a mapping")
        report = document.get("report")
        if not isinstance(report, dict):
            raise StreamError(f'{name}: not a results document: the document has no "report" mapping')
        self.top = {k: v for k, v in document.items() if k != "report"}
        keys = list(report)
        cut = keys.index("tasks") if "tasks" in report else len(keys)
        self.head = {k: report[k] for k in keys[:cut]}
        self.tail = {k: report[k] for k in keys[cut + 1:]}
        tasks = report.get("tasks")
        if "tasks" in report and not isinstance(tasks, list):
            self.head["tasks"] = tasks
            tasks = None
        self._tasks: list[Any] = tasks if isinstance(tasks, list) else []

    def __enter__(self) -> Loaded:
        return self

    def __exit__(self, *exc: object) -> None:
        pass

    def close(self) -> None:
        pass

    def tasks(self) -> Iterator[Any]:
        return iter(self._tasks)

    def tasks_with_text(self) -> Iterator[tuple[Any, str]]:
        for task in self._tasks:
            yield task, json.dumps(task)

    def report(self) -> dict[str, Any]:
        merged = dict(self.head)
        merged.update(self.tail)
        return merged


# What the exports read: a function that opens the document afresh, each time
# it is called, so that an export may read it more than once.
Reader = Stream | Loaded
Opener = Callable[[], Reader]


def opener_of(document: object, name: str = "the document") -> Opener:
    """An Opener of a parsed document (for the functions that take one)."""
    Loaded(document, name)  # refused now, not at the first read
    return lambda: Loaded(document, name)

"""Journal files for the tests: read through the reader whatever their
format, taken apart and put together again, and made by hand.

A format 1 journal is a header line and a record a line. A format 2 journal
is a header page of PAGE bytes (the header line, NULs, and the committed
length, little-endian, in its last 8 bytes) and then a record a line; a
clean close leaves the committed length at the end of the file.
"""

import datetime
import json
import pathlib

from kivra.reporter.journal import reader

PAGE = 4096
EPOCH = datetime.datetime(1970, 1, 1)
FORMAT1 = pathlib.Path(__file__).resolve().parents[1] / "journal" / "format1"


def micros(t):
    """Format 2's time of a naive date-time: microseconds from EPOCH to its fields."""
    return (t - EPOCH) // datetime.timedelta(microseconds=1)


def records(path):
    """(line number, offset just past its line, record) of every complete
    record of the journal at path, as the reader finds them."""
    return list(reader.open_journal(path).entries())


def parts(path):
    """The journal at path as (format, head, record lines): head is its
    header line or page, each record line without its line break."""
    journal = reader.open_journal(path)
    raw = pathlib.Path(path).read_bytes()
    at = raw.index(b"\n") + 1 if journal.format == 1 else journal.header.get("page", PAGE)
    head, lines = raw[:at], []
    for _, end, _ in journal.entries():
        lines.append(raw[at:end - 1])
        at = end
    return journal.format, head, lines


def line(value):
    """The JSON line of a record (bytes are taken as they are)."""
    return value if isinstance(value, bytes) else json.dumps(value, separators=(",", ":")).encode()


def page(header_line, committed):
    """A format 2 header page around header_line, holding committed."""
    return header_line.ljust(PAGE - 8, b"\0") + committed.to_bytes(8, "little")


def header_line(fmt, **fields):
    header = {"journal": "kivra-reporter", "format": fmt, "module": None,
              "started": "2026-03-01T10:00:00.000000Z", "pid": 1}
    if fmt == 2:
        header["page"] = PAGE
    header.update(fields)
    return json.dumps(header, separators=(",", ":")).encode() + b"\n"


def _body(lines):
    return b"".join(line(x) + b"\n" for x in lines)


def put_together(path, fmt, head, lines, tail=b""):
    """Writes a journal of head and record lines, as its writer would have
    left it: a format 2 page's committed length is moved just past the
    records (or stays 0: written with write()). tail goes after the records.
    Returns the bytes written."""
    if fmt == 2 and head[PAGE - 8:PAGE] != bytes(8):
        raw = put_together_bytes(head, lines) + tail
    else:
        raw = head + _body(lines) + tail
    pathlib.Path(path).write_bytes(raw)
    return raw


def make(path, recs, fmt=2, committed=None, tail=b""):
    """A journal of the records recs (dicts, or lines as bytes) written at
    path. committed (format 2): None for just past the records, as a clean
    close leaves it; an int is written as it is (0: written with write()).
    Returns the bytes written."""
    head, body = header_line(fmt), _body(recs)
    if fmt == 2:
        head = page(head, PAGE + len(body) if committed is None else committed)
    raw = head + body + tail
    pathlib.Path(path).write_bytes(raw)
    return raw


def chain(levels, fmt=2):
    """The records of a campaign, a task and sections nested below it to
    levels levels in all, every node started and none stopped."""
    def timed(rec, n):
        if fmt == 1:
            rec["t"] = 1_772_359_200_000_000 + n
        return rec

    t0 = micros(datetime.datetime(2026, 3, 1, 10, 0, 0))
    kinds = ["Campaign", "Task"] + ["Section"] * (levels - 2)
    for n, kind in enumerate(kinds):
        yield timed({"e": "add", "n": n, "p": n - 1 if n else None, "k": kind,
                     "a": {"id": f"n{n}", "seq_num": n, "type": None}}, n)
        if fmt == 1:
            yield timed({"e": "start", "n": n, "d": ["2026-03-01 10:00:00", {}, None]}, n)
        else:
            yield {"e": "start", "n": n, "t": t0 + n}


def found(path):
    """The records the reader finds in the journal at path: None when there
    is no journal yet (no file, or not even its header line), [] when it
    holds none."""
    p = pathlib.Path(path)
    if not p.exists() or b"\n" not in p.read_bytes()[:PAGE]:
        return None
    try:
        return [rec for _, _, rec in records(p)]
    except reader.JournalError as exc:
        if "recorded anything" not in str(exc):
            raise
        return []


def committed_lines(raw):
    """The record lines of a format 2 journal's bytes, up to its committed length."""
    committed = int.from_bytes(raw[PAGE - 8:PAGE], "little")
    return raw[PAGE:committed].split(b"\n")[:-1]


def put_together_bytes(head, lines):
    """A format 2 journal's bytes: the header page head and the record lines
    lines, its committed length just past them."""
    body = _body(lines)
    return head[:PAGE - 8] + (PAGE + len(body)).to_bytes(8, "little") + body

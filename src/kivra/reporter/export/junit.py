"""JUnit XML of a results document, for CI servers.

    write_junit(opener, out, logs=None, reruns=False)   written to ``out`` as it is read
    to_junit(document, logs=None) -> bytes              the same, of a parsed document

One ``testsuite`` per task (script run), one ``testcase`` per section
directly below the task that the task's counts take in; the layout is valid
under both the strict schema and the looser one CI servers' readers accept.
The document is read one task at a time and each suite is written as soon
as its task is read, so a job of a million testcases never has more than
one task in memory. The root element carries no totals (the strict layout
allows it none), so one pass over the tasks is enough; only a document
whose report lacks one of the suites' shared fields (host, name, id,
submitter, extra, starttime) before its tasks is read twice, the first
time for the keys after them. Log excerpts are read a task at a time;
their cap holds for the whole file, the tasks taking its room in their
order (each task's test cases that did not pass first).

A testcase of a merged document that ran more than once keeps its attempts
in ``extra["attempts"]`` (start order, its own run the last). Its
``testcase`` element is its last attempt. By default the earlier attempts
are listed, one line each, in the suite's ``system-out`` and, for a
testcase that failed at last, in its failure's text: the strict layout
allows nothing more inside a test case. With ``reruns`` they are also
written as the elements CI servers read for reruns: each earlier failing
attempt of a testcase that passed at last as ``flakyFailure`` (failed) or
``flakyError`` (errored, aborted, blocked), and of a testcase that failed
at last as ``rerunFailure`` or ``rerunError`` after its ``failure`` or
``error``; earlier attempts that passed or were skipped have no element.
"""

from __future__ import annotations

import datetime
import os
import re
from collections.abc import Hashable, Iterable
from io import BytesIO
from typing import Any, BinaryIO, NamedTuple
from xml.sax.saxutils import escape

from kivra.reporter.export.document import (
    ERROR, FAILURE, RESULT_NAMES, SKIPPED, as_list, as_mapping, as_text, display_name, escape_text,
    integer, is_plugin, log_request, preorder, problem_texts, reason, report_of, result_name, seconds,
)
from kivra.reporter.export.excerpts import (
    TAIL_BYTES, TOTAL_BYTES, Request, _left_out, _plain_name, _probe, read_excerpts,
)
from kivra.reporter.export.stream import Loaded, Opener, Reader, opener_of

__all__ = ["SYSTEM_OUT_CAP", "to_junit", "write_junit"]

# The suite's step summary is cut to this many bytes of the file (UTF-8, XML
# entities included), keeping its head and tail.
SYSTEM_OUT_CAP = 64 * 1024

# A carriage return in element text would be read back as a line feed, and
# white space other than a blank in an attribute as a blank: written as
# character references, the reader gets them back.
_TEXT_ENTITIES = {"\r": "&#13;"}
_ATTR_ENTITIES = {'"': "&quot;", "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"}
# Most texts need no escaping: one search says so quicker than the replaces.
_NEEDS_TEXT = re.compile("[&<>\r]")
_NEEDS_ATTR = re.compile('[&<>"\n\r\t]')


def _xt(text: str) -> str:
    """Escaped element text (``text`` is already free of unsafe characters)."""
    if _NEEDS_TEXT.search(text) is None:
        return text
    return escape(text, _TEXT_ENTITIES)


def _xa(text: str) -> str:
    """Escaped text of an attribute value written between double quotes."""
    if _NEEDS_ATTR.search(text) is None:
        return text
    return escape(text, _ATTR_ENTITIES)


def _token(text: str, default: str) -> str:
    """A value for an xs:token attribute that must not be empty."""
    return text if text.strip() else default


_TIMESTAMP = re.compile(r"(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?")


def wall_clock(value: object) -> datetime.datetime | None:
    """The date-time a document's text starts with, to the microsecond,
    without a zone (the job's local wall clock); None when it names none."""
    if not isinstance(value, str):
        return None
    m = _TIMESTAMP.match(value)
    if m is None:
        return None
    year, month, day, hour, minute, second = map(int, m.groups()[:6])
    micro = int((m.group(7) or "")[:6].ljust(6, "0"))
    try:
        return datetime.datetime(year, month, day, hour, minute, second, micro)
    except ValueError:  # no such day or time
        return None


def _timestamp(*values: object) -> str:
    """The first of ``values`` that is a date-time, as YYYY-MM-DDTHH:MM:SS."""
    for value in values:
        when = wall_clock(value)
        if when is not None:
            return "%04d-%02d-%02dT%02d:%02d:%02d" % (when.year, when.month, when.day,
                                                      when.hour, when.minute, when.second)
    return "1970-01-01T00:00:00"


def _log_place(node: dict[Any, Any]) -> str:
    logs = node.get("logs")
    if not isinstance(logs, dict) or not logs.get("file"):
        return ""
    begin = integer(logs.get("begin"))
    size = integer(logs.get("size"), -1)
    where = as_text(logs.get("file"))
    if size < 0:
        return f"{where} from byte {begin} (size unknown)"
    return f"{where} bytes {begin}-{begin + size}"


def _step_line(node: dict[Any, Any], depth: int) -> str:
    line = "%s%s: %s %.3f s" % ("  " * depth, display_name(node, "?"), result_name(node) or "no result",
                                seconds(node.get("runtime")))
    place = _log_place(node)
    if place:
        line += ", log " + place
    why = reason(node)
    if why:
        line += ", reason: " + why
    return line


def _walk_steps(sections: list[Any], depth: int, out: list[str], problems: list[str]) -> None:
    for node, below, _ in preorder(sections):
        line = _step_line(node, depth + below)
        out.append(line)
        if result_name(node) not in ("passed", "passx", ""):
            problems.append(line.lstrip())


def _cap(lines: list[str], limit: int = SYSTEM_OUT_CAP) -> str:
    """``lines`` as escaped element text of at most about ``limit`` UTF-8
    bytes: whole lines from the head and the tail, with a line in between
    that says what was cut."""
    text = _xt("\n".join(lines))
    if len(text) <= limit // 4 or len(text.encode("utf-8")) <= limit:
        return text
    lines = [_xt(line) for line in lines]
    sizes = [len(line.encode("utf-8")) + 1 for line in lines]
    budget = limit - 100  # room for the line that says what was cut
    head, used = 0, 0
    while head < len(lines) and used + sizes[head] <= budget // 2:
        used += sizes[head]
        head += 1
    tail, used_tail = len(lines), 0
    while tail > head and used + used_tail + sizes[tail - 1] <= budget:
        used_tail += sizes[tail - 1]
        tail -= 1
    cut = tail - head
    marker = f"[... {cut} lines ({sum(sizes[head:tail])} bytes) cut here; the results document holds them all ...]"
    return "\n".join(lines[:head] + [marker] + lines[tail:])


def _excerpt_block(node: dict[Any, Any], excerpt: str | None) -> list[str]:
    """The lines that show a section's log excerpt (escaped text)."""
    place = _log_place(node)
    if excerpt is None:
        return ["log " + place] if place else []
    return ["log %s:" % place, excerpt.rstrip("\n") if excerpt.strip() else "(no output)"]


PASSING = frozenset(("passed", "passx"))


class Attempt(NamedTuple):
    """One run of a merged testcase, read leniently (texts as display text)."""

    shard: str
    start: str
    stop: str
    runtime: float | None  # None when the attempt holds no number
    result: str  # lower case, "" when unknown
    reason: str


def attempts_of(node: dict[Any, Any]) -> list[Attempt]:
    """The attempts of a testcase that ran more than once, in start order
    (its own run the last); [] for one that ran once."""
    runs = as_mapping(node.get("extra")).get("attempts")
    if not isinstance(runs, list) or len(runs) < 2:
        return []
    found = []
    for run in runs:
        run = as_mapping(run)
        runtime = run.get("runtime")
        number = isinstance(runtime, (int, float)) and not isinstance(runtime, bool)
        found.append(Attempt(as_text(run.get("shard")), as_text(run.get("start")), as_text(run.get("stop")),
                             seconds(runtime) if number else None, result_name(run),
                             as_text(run.get("reason"))))
    return found


def attempt_line(number: int, total: int, attempt: Attempt) -> str:
    """One line that says what an attempt was (display text)."""
    line = "attempt %d of %d: %s" % (number, total, attempt.result or "no result")
    if attempt.runtime is not None:
        line += " %.3f s" % attempt.runtime
    line += ", shard %s, start %s" % (attempt.shard or "?", attempt.start or "unknown")
    if attempt.reason:
        line += ", reason: " + attempt.reason
    return line


def _rerun_elements(result: str, attempts: list[Attempt]) -> list[str]:
    """The flaky or rerun elements of a testcase's earlier attempts."""
    if result in PASSING:
        kind = "flaky"
    elif result in FAILURE or result in ERROR:
        kind = "rerun"
    else:
        return []
    out = []
    for number, attempt in enumerate(attempts[:-1], 1):
        if attempt.result in FAILURE:
            tag = kind + "Failure"
        elif attempt.result in ERROR:
            tag = kind + "Error"
        else:
            continue
        message = ' message="%s"' % _xa(attempt.reason) if attempt.reason else ""
        out.append('      <%s type="%s"%s><system-out>%s</system-out></%s>' % (
            tag, _xa(attempt.result), message, _xt(attempt_line(number, len(attempts), attempt)), tag))
    return out


def _testcase(out: list[str], node: dict[Any, Any], classname: str, excerpt: str | None,
              attempts: list[Attempt], reruns: bool) -> None:
    result = result_name(node)
    name = _xa(_token(display_name(node, ""), "unnamed"))
    head = '    <testcase classname="%s" name="%s" time="%.3f"' % (
        classname, name, seconds(node.get("runtime")))
    children = []
    if result in FAILURE or result in ERROR:
        tag = "failure" if result in FAILURE else "error"
        why = reason(node)
        body = [why] if why else []
        desc = node.get("description")
        if desc:
            body.append(as_text(desc))
        for key, text in problem_texts(node):
            body += ["", key + ":", text]
        if attempts and not reruns:
            body += ["", "Earlier attempts:"] + [attempt_line(k, len(attempts), a)
                                                 for k, a in enumerate(attempts[:-1], 1)]
        block = _excerpt_block(node, excerpt)
        if block:
            body += [""] + block if body else block
        message = ' message="%s"' % _xa(why) if why else ""
        children.append('      <%s type="%s"%s>%s</%s>' % (tag, _xa(result), message, _xt("\n".join(body)), tag))
    elif result in SKIPPED:
        # The schemas agree on a message for skipped; not all of them allow a type.
        why = reason(node)
        message = ' message="%s"' % _xa(why) if why else ""
        children.append("      <skipped%s/>" % message)
    if reruns and attempts:
        children += _rerun_elements(result, attempts)
    if children:
        out.append("%s>\n%s\n    </testcase>" % (head, "\n".join(children)))
    else:
        out.append(head + "/>")


# The report's fields every suite shows.
_SHARED = ("id", "name", "host", "submitter", "extra", "starttime")


def _properties(report: dict[Any, Any]) -> list[tuple[str, str]]:
    extra = as_mapping(report.get("extra"))
    props = [("job_id", report.get("id")), ("release", extra.get("release")),
             ("testbed", extra.get("testbed")), ("host", report.get("host")),
             ("submitter", report.get("submitter"))]
    return [(name, as_text(value)) for name, value in props if value is not None and value != ""]


def counted(node: dict[Any, Any]) -> bool:
    """Whether a section directly below a task is one of its test cases."""
    return not (is_plugin(node) or node.get("ignore") is True or result_name(node) not in RESULT_NAMES)


class _Room:
    """What the whole file has left of the excerpts' cap. Excerpts are read
    a task at a time, each task's that did not pass first; the room goes to
    the tasks in their order."""

    def __init__(self) -> None:
        self.left = TOTAL_BYTES

    def share(self, requests: list[Request], logs: str) -> tuple[list[Request], dict[Hashable, str]]:
        """The requests to read, each range that can be read taking the
        room its tail needs; and the text for those past the cap."""
        sizes: dict[str, tuple[int, str]] = {}
        passed_on: list[Request] = []
        capped: dict[Hashable, str] = {}
        for req in requests:
            # A name outside the folder, a missing file or a range past its
            # end is left to read_excerpts, which says what is wrong.
            if _plain_name(req.file):
                if req.file not in sizes:
                    sizes[req.file] = _probe(os.path.join(logs, req.file))
                fsize, problem = sizes[req.file]
                stop = fsize if req.size is None else req.begin + req.size
                if not problem and 0 <= req.begin <= fsize and stop <= fsize:
                    want = min(stop - req.begin, TAIL_BYTES)
                    if want > self.left:
                        capped[req.key] = _left_out(stop - req.begin, ": the excerpts reached their cap of %d MB" % (
                            TOTAL_BYTES // (1024 * 1024)))
                        continue
                    self.left -= want
            passed_on.append(req)
        return passed_on, capped


def _junit_excerpts(suite_id: int, sections: list[Any], logs: str | None, room: _Room) -> dict[Hashable, str]:
    """The excerpts of one task's test cases, those that did not pass
    first, so that the cap on their total leaves out passed ones first."""
    if logs is None:
        return {}
    bad: list[Request] = []
    good: list[Request] = []
    for n, node in enumerate(sections):
        if isinstance(node, dict) and counted(node):
            req = log_request((suite_id, n), node)
            if req is not None:
                (good if result_name(node) in ("passed", "passx", "skipped") else bad).append(req)
    if not bad and not good:
        return {}
    wanted, found = room.share(bad + good, logs)
    found.update(read_excerpts(wanted, logs, total_bytes=TOTAL_BYTES))
    return {key: escape_text(text) for key, text in found.items()}


class _Suites:
    """Writes the suites of one document, task by task."""

    def __init__(self, report: dict[Any, Any], logs: str | None, reruns: bool) -> None:
        self.report = report
        self.logs = logs
        self.reruns = reruns
        self.host = _xa(_token(as_text(report.get("host")), "localhost"))
        self.package = _xa(_token(display_name(report, ""), "kivra"))
        props = "".join('      <property name="%s" value="%s"/>\n' % (name, _xa(value))
                        for name, value in _properties(report))
        self.props = "    <properties>\n%s    </properties>" % props if props else "    <properties/>"
        self.room = _Room()

    def suite(self, suite_id: int, task: dict[Any, Any]) -> list[str]:
        """The lines of the suite of one task."""
        name = _xa(_token(display_name(task, ""), "task%d" % suite_id))
        counts = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        cases: list[str] = []
        steps: list[str] = []
        problems: list[str] = []
        outside: list[str] = []
        tried: list[str] = []
        shown: list[str] = []
        sections = as_list(task.get("sections"))
        excerpts = _junit_excerpts(suite_id, sections, self.logs, self.room)
        for n, node in enumerate(sections):
            if not isinstance(node, dict):
                continue
            result = result_name(node)
            if not counted(node):
                # Not in the task's counts: listed with the steps instead.
                outside.append(_step_line(node, 0) + (" (plugin)" if is_plugin(node) else " (not counted)"))
            else:
                counts["tests"] += 1
                if result in FAILURE:
                    counts["failures"] += 1
                elif result in ERROR:
                    counts["errors"] += 1
                elif result in SKIPPED:
                    counts["skipped"] += 1
                excerpt = excerpts.get((suite_id, n))
                attempts = attempts_of(node)
                _testcase(cases, node, name, excerpt, attempts, self.reruns)
                if attempts:
                    flaky = ", flaky" if as_mapping(node.get("extra")).get("flaky") is True else ""
                    tried.append("%s: %s after %d attempts%s" % (display_name(node, "?"), result, len(attempts), flaky))
                    tried += ["  " + attempt_line(k, len(attempts), a) for k, a in enumerate(attempts[:-1], 1)]
                if excerpt is not None and result not in FAILURE and result not in ERROR:
                    shown.append("")
                    shown.append("%s (%s), %s" % (display_name(node, "?"), result,
                                                  "\n".join(_excerpt_block(node, excerpt))))
            children = node.get("sections")
            if isinstance(children, list) and children:
                steps.append(_step_line(node, 0))
                _walk_steps(children, 1, steps, problems)
        out = ['  <testsuite name="%s" package="%s" id="%d" hostname="%s" timestamp="%s" tests="%d"'
               ' failures="%d" errors="%d" skipped="%d" time="%.3f">'
               % (name, self.package, suite_id, self.host,
                  _timestamp(task.get("starttime"), self.report.get("starttime")),
                  counts["tests"], counts["failures"], counts["errors"], counts["skipped"],
                  seconds(task.get("runtime"))),
               self.props]
        out.extend(cases)
        if tried:
            tried.insert(0, "Test cases run more than once (the last attempt counts):")
        system_out = _cap(steps + outside + tried)
        if shown:
            system_out += ("\n" if system_out else "") + _xt("\n".join(["Output of the other test cases:"] + shown))
        out.append("    <system-out>%s</system-out>" % system_out)
        out.append("    <system-err>%s</system-err>" % _cap(problems))
        out.append("  </testsuite>")
        return out


def _reader(opener: Opener) -> tuple[Reader, dict[Any, Any]]:
    """A reader at the document's first task, and the report's keys but
    its tasks as far as the suites need them: those before the tasks,
    unless one of the shared fields is missing there (then the document
    is read through once for the rest, and opened again)."""
    doc = opener()
    if isinstance(doc, Loaded) or all(key in doc.head for key in _SHARED):
        return doc, {**doc.head, **doc.tail}
    with doc:
        for _ in doc.tasks():
            pass
        fields = {**doc.head, **doc.tail}
    return opener(), fields


def _suite_tasks(tasks: Iterable[Any]) -> Iterable[dict[Any, Any]]:
    return (task for task in tasks if isinstance(task, dict) and not is_plugin(task))


def write_junit(opener: Opener, out: BinaryIO, logs: str | None = None, reruns: bool = False) -> None:
    """JUnit XML of the document that ``opener`` opens, written to ``out``
    one suite at a time (see ``to_junit``). ``reruns`` writes a merged
    testcase's earlier attempts as flaky and rerun elements, which the
    strict layout does not allow."""
    doc, fields = _reader(opener)
    with doc:
        writer = _Suites(fields, logs, reruns)
        out.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>')
        for suite_id, task in enumerate(_suite_tasks(doc.tasks())):
            out.write(("\n" + "\n".join(writer.suite(suite_id, task))).encode("utf-8"))
    out.write(b"\n</testsuites>\n")


def to_junit(document: object, logs: str | None = None) -> bytes:
    """JUnit XML of a results document, as UTF-8 bytes.

    One ``testsuite`` per task (script run), one ``testcase`` per section
    directly below the task that the task's counts take in (common setup,
    testcases, common cleanup); nested steps are listed in the suite's
    ``system-out``, the steps that did not pass also in ``system-err``.

    ``logs`` is the folder that holds the document's log files. When given,
    a failure or error carries its test case's own log output (the tail
    of a long one), and the output of the other test cases follows the
    step list in the suite's ``system-out`` (the strict layout allows no
    output inside a test case).
    """
    report_of(document)
    buf = BytesIO()
    write_junit(opener_of(document), buf, logs)
    return buf.getvalue()

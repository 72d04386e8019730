"""JUnit XML of a results document, for CI servers.

    to_junit(document, logs=None) -> bytes    UTF-8 JUnit XML

One ``testsuite`` per task (script run), one ``testcase`` per section
directly below the task that the task's counts take in; the layout is valid
under both the strict schema and the looser one CI servers' readers accept.
"""

from __future__ import annotations

import datetime
import re
from collections.abc import Hashable
from typing import Any, BinaryIO
from xml.sax.saxutils import escape

from kivra.reporter.export.document import (
    ERROR, FAILURE, RESULT_NAMES, SKIPPED, as_list, as_mapping, as_text, display_name,
    escaped_excerpts, integer, is_plugin, log_request, preorder, problem_texts, reason,
    report_of, result_name, seconds,
)
from kivra.reporter.export.excerpts import Request
from kivra.reporter.export.stream import Opener

__all__ = ["SYSTEM_OUT_CAP", "to_junit"]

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


_TIMESTAMP = re.compile(r"(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})")


def _timestamp(*values: object) -> str:
    """The first of ``values`` that is a date-time, as YYYY-MM-DDTHH:MM:SS."""
    for value in values:
        if not isinstance(value, str):
            continue
        m = _TIMESTAMP.match(value)
        if m is None:
            continue
        year, month, day, hour, minute, second = map(int, m.groups())
        try:
            datetime.datetime(year, month, day, hour, minute, second)
        except ValueError:
            continue
        return "%s-%s-%sT%s:%s:%s" % m.groups()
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


def _testcase(out: list[str], node: dict[Any, Any], classname: str, excerpt: str | None) -> None:
    result = result_name(node)
    name = _xa(_token(display_name(node, ""), "unnamed"))
    head = '    <testcase classname="%s" name="%s" time="%.3f"' % (
        classname, name, seconds(node.get("runtime")))
    if result in FAILURE or result in ERROR:
        tag = "failure" if result in FAILURE else "error"
        why = reason(node)
        body = [why] if why else []
        desc = node.get("description")
        if desc:
            body.append(as_text(desc))
        for key, text in problem_texts(node):
            body += ["", key + ":", text]
        block = _excerpt_block(node, excerpt)
        if block:
            body += [""] + block if body else block
        message = ' message="%s"' % _xa(why) if why else ""
        out.append('%s>\n      <%s type="%s"%s>%s</%s>\n    </testcase>' % (
            head, tag, _xa(result), message, _xt("\n".join(body)), tag))
    elif result in SKIPPED:
        # The schemas agree on a message for skipped; not all of them allow a type.
        why = reason(node)
        message = ' message="%s"' % _xa(why) if why else ""
        out.append('%s>\n      <skipped%s/>\n    </testcase>' % (head, message))
    else:
        out.append(head + "/>")


def _properties(report: dict[Any, Any]) -> list[tuple[str, str]]:
    extra = as_mapping(report.get("extra"))
    props = [("job_id", report.get("id")), ("release", extra.get("release")),
             ("testbed", extra.get("testbed")), ("host", report.get("host")),
             ("submitter", report.get("submitter"))]
    return [(name, as_text(value)) for name, value in props if value is not None and value != ""]


def _counted(node: dict[Any, Any]) -> bool:
    """Whether a section directly below a task is one of its test cases."""
    return not (is_plugin(node) or node.get("ignore") is True or result_name(node) not in RESULT_NAMES)


def _junit_excerpts(tasks: list[dict[Any, Any]], logs: str | None) -> dict[Hashable, str]:
    """The excerpts of every task's test cases, those that did not pass
    first, so that the cap on their total leaves out passed ones first."""
    if logs is None:
        return {}
    bad: list[Request] = []
    good: list[Request] = []
    for t, task in enumerate(tasks):
        for n, node in enumerate(as_list(task.get("sections"))):
            if isinstance(node, dict) and _counted(node):
                req = log_request((t, n), node)
                if req is not None:
                    (good if result_name(node) in ("passed", "passx", "skipped") else bad).append(req)
    return escaped_excerpts(bad + good, logs)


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
    report = report_of(document)
    host = _xa(_token(as_text(report.get("host")), "localhost"))
    package = _xa(_token(display_name(report, ""), "kivra"))
    props = "".join('      <property name="%s" value="%s"/>\n' % (name, _xa(value))
                    for name, value in _properties(report))
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
    tasks = [task for task in as_list(report.get("tasks")) if isinstance(task, dict) and not is_plugin(task)]
    excerpts = _junit_excerpts(tasks, logs)
    for suite_id, task in enumerate(tasks):
        name = _xa(_token(display_name(task, ""), "task%d" % suite_id))
        counts = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        cases: list[str] = []
        steps: list[str] = []
        problems: list[str] = []
        outside: list[str] = []
        shown: list[str] = []
        for n, node in enumerate(as_list(task.get("sections"))):
            if not isinstance(node, dict):
                continue
            result = result_name(node)
            if not _counted(node):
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
                _testcase(cases, node, name, excerpt)
                if excerpt is not None and result not in FAILURE and result not in ERROR:
                    shown.append("")
                    shown.append("%s (%s), %s" % (display_name(node, "?"), result,
                                                  "\n".join(_excerpt_block(node, excerpt))))
            children = node.get("sections")
            if isinstance(children, list) and children:
                steps.append(_step_line(node, 0))
                _walk_steps(children, 1, steps, problems)
        out.append(
            '  <testsuite name="%s" package="%s" id="%d" hostname="%s" timestamp="%s" tests="%d"'
            ' failures="%d" errors="%d" skipped="%d" time="%.3f">'
            % (name, package, suite_id, host, _timestamp(task.get("starttime"), report.get("starttime")),
               counts["tests"], counts["failures"], counts["errors"], counts["skipped"],
               seconds(task.get("runtime"))))
        out.append("    <properties>\n%s    </properties>" % props if props else "    <properties/>")
        out.extend(cases)
        system_out = _cap(steps + outside)
        if shown:
            system_out += ("\n" if system_out else "") + _xt("\n".join(["Output of the other test cases:"] + shown))
        out.append("    <system-out>%s</system-out>" % system_out)
        out.append("    <system-err>%s</system-err>" % _cap(problems))
        out.append("  </testsuite>")
    out.append("</testsuites>\n")
    return "\n".join(out).encode("utf-8")


def write_junit(opener: Opener, out: BinaryIO, logs: str | None = None, reruns: bool = False) -> None:
    """JUnit XML of the document that ``opener`` opens, written to ``out``."""
    with opener() as doc:
        tasks = list(doc.tasks())
        report = {**doc.head, "tasks": tasks, **doc.tail}
    out.write(to_junit({"report": report}, logs))

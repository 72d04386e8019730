"""CTRF JSON of a results document (the Common Test Report Format), for
the dashboards and CI tools that read it.

    write_ctrf(opener, out, logs=None)    written to ``out`` as it is read
    to_ctrf(document) -> bytes            the same, of a parsed document

The tests are those of the JUnit export: one per section directly below a
task that the task's counts take in (plugins and ignored sections are
left out, and so are plugin tasks), and in addition one per section below
a task that has no result, or one whose name is not among the seven (a
section still running when its job was killed), as status "other". A
task with no sections at all is one test itself (a merged document's
shard that never reported is such a task).

Statuses, CTRF having five: passed and passx are "passed"; failed,
errored and aborted are "failed" (each stopped the test: CI's gate must
see them); blocked is "other" (the test never ran, for a failure
elsewhere that is counted there); skipped is "skipped"; no result, or a
name not among the seven, is "other". A test's ``rawStatus`` keeps the
result's own name, and the summary's ``extra.results`` counts the seven
names ("none" for the rest).

A merged testcase that ran more than once is its last attempt, with
``retries`` (the earlier attempts' number), ``retryAttempts`` (each with
its status, duration, times, reason as message, and its shard and result
name in its extra) and ``flaky`` (the document's own mark, which the merge
sets when an earlier attempt failed and the last passed); the summary
counts the flaky tests. "flaky" is never a status.

Times: the document's date-times are the job's local wall clock, without
a zone; as the JUnit export writes them unchanged, here they are read as
UTC, so that a start in milliseconds since 1970 shows, in UTC, exactly the
time the document and the JUnit file show. A test's times come from its
start and stop texts (left out when they name no date-time); durations
are its run time in whole milliseconds (0 when the document holds no
finite run time). The summary's start and stop are the job's, else the
earliest and latest of its tests', else 0.

Texts are read as every export reads them: characters XML cannot hold,
lone surrogates among them, are written as visible escapes ("\\x1b",
"\\ud800"), so the file is always UTF-8 that any JSON reader takes.

The file is written in one pass, one test at a time: "tests" comes before
"summary", "environment" and "extra", which need every test, and the
report's keys after its tasks (JSON objects have no order; CTRF's readers
read them by key).
"""

from __future__ import annotations

import datetime
import json
from io import BytesIO
from typing import Any, BinaryIO

from kivra.reporter.export.document import (
    INT_LIMIT, RESULT_NAMES, as_list, as_mapping, as_text, display_name, integer, is_plugin, problem_texts,
    reason, report_of, result_name, seconds,
)
from kivra.reporter.export.junit import _log_place, attempts_of, wall_clock
from kivra.reporter.export.stream import Opener, opener_of

__all__ = ["SPEC_VERSION", "STATUS", "to_ctrf", "write_ctrf"]

SPEC_VERSION = "1.0.0"

STATUS = {"passed": "passed", "passx": "passed", "failed": "failed", "errored": "failed", "aborted": "failed",
          "blocked": "other", "skipped": "skipped"}

_EPOCH = datetime.datetime(1970, 1, 1)
_MS = datetime.timedelta(milliseconds=1)


def _dumps(value: object) -> bytes:
    return json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode("utf-8")


def epoch_ms(value: object) -> int | None:
    """A document's date-time text as milliseconds since 1970, read as UTC."""
    when = wall_clock(value)
    return None if when is None else (when - _EPOCH) // _MS


def _duration(value: object) -> int:
    return min(round(seconds(value) * 1000), INT_LIMIT)


def _times(entry: dict[str, Any], start: object, stop: object) -> None:
    for key, value in (("start", start), ("stop", stop)):
        ms = epoch_ms(value)
        if ms is not None:
            entry[key] = ms


def _retry_attempts(node: dict[str, Any], test: dict[str, Any]) -> None:
    attempts = attempts_of(node)
    flaky = as_mapping(node.get("extra")).get("flaky") is True
    if attempts:
        test["retries"] = len(attempts) - 1
        earlier = []
        for number, attempt in enumerate(attempts[:-1], 1):
            entry: dict[str, Any] = {"attempt": number, "status": STATUS.get(attempt.result, "other")}
            if attempt.runtime is not None:
                entry["duration"] = _duration(attempt.runtime)
            if attempt.reason:
                entry["message"] = attempt.reason
            _times(entry, attempt.start, attempt.stop)
            entry["extra"] = {"shard": attempt.shard, "result": attempt.result}
            earlier.append(entry)
        test["retryAttempts"] = earlier
        test["flaky"] = flaky
        test["extra"]["shard"] = attempts[-1].shard
    elif flaky:
        test["flaky"] = True


def _test(node: dict[str, Any], name: str, suite: str, script: str) -> dict[str, Any]:
    """The CTRF test of one testcase (or of a task without sections)."""
    result = result_name(node)
    test: dict[str, Any] = {"name": name, "status": STATUS.get(result, "other"),
                            "duration": _duration(node.get("runtime"))}
    _times(test, node.get("starttime"), node.get("stoptime"))
    test["suite"] = [suite]
    why = reason(node)
    if why:
        test["message"] = why
    problems = problem_texts(node)
    if problems:
        test["trace"] = "\n\n".join("%s:\n%s" % pair for pair in problems)
    if result:
        test["rawStatus"] = result
    fullid = as_text(node.get("fullid"))
    if fullid:
        test["testId"] = fullid
    xref = as_mapping(node.get("xref"))
    path = as_text(xref.get("file")) if isinstance(xref.get("file"), str) else script
    if path:
        test["filePath"] = path
    line = integer(xref.get("line"))
    if line > 0:
        test["line"] = line
    test["extra"] = {k: v for k, v in (("id", as_text(node.get("id"))), ("type", as_text(node.get("type"))),
                                       ("log", _log_place(node))) if v}
    _retry_attempts(node, test)
    return test


def _tests_of(task: dict[str, Any], suite_id: int, job: str) -> list[dict[str, Any]]:
    name = display_name(task, "task%d" % suite_id)
    script = as_text(task.get("testscript")) if isinstance(task.get("testscript"), str) else ""
    sections = [node for node in as_list(task.get("sections")) if isinstance(node, dict)]
    if not sections:
        return [_test(task, name, job, script)]
    return [_test(node, display_name(node, "unnamed"), name, script) for node in sections
            if not is_plugin(node) and node.get("ignore") is not True]


class _Summary:
    """The counts of the tests written so far."""

    def __init__(self) -> None:
        self.counts = dict.fromkeys(("tests", "passed", "failed", "skipped", "pending", "other"), 0)
        self.results = dict.fromkeys(RESULT_NAMES + ("none",), 0)
        self.flaky = 0
        self.retried = 0
        self.first: int | None = None
        self.last: int | None = None

    def add(self, test: dict[str, Any]) -> None:
        self.counts["tests"] += 1
        self.counts[test["status"]] += 1
        raw = test.get("rawStatus")
        self.results[raw if raw in self.results else "none"] += 1
        self.flaky += test.get("flaky") is True
        self.retried += "retries" in test
        start, stop = test.get("start"), test.get("stop", test.get("start"))
        if start is not None and (self.first is None or start < self.first):
            self.first = start
        if stop is not None and (self.last is None or stop > self.last):
            self.last = stop

    def mapping(self, report: dict[Any, Any], suites: int) -> dict[str, Any]:
        start = epoch_ms(report.get("starttime"))
        stop = epoch_ms(report.get("stoptime"))
        start = start if start is not None else self.first if self.first is not None else 0
        stop = stop if stop is not None else self.last if self.last is not None else start
        summary: dict[str, Any] = dict(self.counts)
        summary.update(flaky=self.flaky, suites=suites, start=start, stop=stop)
        if stop >= start:
            summary["duration"] = stop - start
        summary["extra"] = {"results": self.results, "retried": self.retried}
        return summary


def _environment(report: dict[Any, Any]) -> dict[str, Any]:
    extra = as_mapping(report.get("extra"))
    env: dict[str, Any] = {}
    for key, value in (("reportName", display_name(report, "")), ("appVersion", as_text(extra.get("release"))),
                       ("testEnvironment", as_text(extra.get("testbed")))):
        if value:
            env[key] = value
    if "health_result" in report:
        env["healthy"] = result_name({"result": report["health_result"]}) in ("passed", "passx")
    about = {k: as_text(report.get(k)) for k in ("id", "host", "submitter", "user") if report.get(k) not in (None, "")}
    if about:
        env["extra"] = about
    return env


def _extra(report: dict[Any, Any]) -> dict[str, Any]:
    """The job's result and, for a merged document, its merge summary."""
    job: dict[str, Any] = {"result": result_name(report) or None, "reason": reason(report) or None,
                           "runtime": seconds(report.get("runtime"))}
    out: dict[str, Any] = {"job": job}
    merge = as_mapping(as_mapping(report.get("extra")).get("merge"))
    if merge:
        shards = [{"name": as_text(s.get("name")), "state": as_text(s.get("state")),
                   "inputs": [as_text(i) for i in as_list(s.get("inputs"))]}
                  for s in map(as_mapping, as_list(merge.get("shards")))]
        out["merge"] = {"shards": shards, "runtime_sum": seconds(merge.get("runtime_sum")),
                        "retried": integer(merge.get("retried")), "flaky": integer(merge.get("flaky"))}
    return out


def write_ctrf(opener: Opener, out: BinaryIO, logs: str | None = None) -> None:
    """The CTRF report of the document that ``opener`` opens, written to
    ``out`` one test at a time. ``logs`` is accepted like the other
    exports' and not read: CTRF's readers take no log excerpts."""
    del logs
    with opener() as doc:
        head = doc.head
        tool: dict[str, Any] = {"name": "kivra"}
        version = head.get("kivraversion")
        if isinstance(version, str) and version.strip():
            tool["version"] = as_text(version)
        start = b'{"reportFormat":"CTRF","specVersion":"' + SPEC_VERSION.encode() + b'","generatedBy":"kivra-report"'
        run = as_text(head.get("id"))
        if run.strip():
            start += b',"runId":' + _dumps(run)
        out.write(start + b',"results":{"tool":' + _dumps(tool) + b',"tests":[')
        job = display_name(head, "kivra")
        summary = _Summary()
        suites = 0
        sep = b"\n"
        for task in doc.tasks():
            if not isinstance(task, dict) or is_plugin(task):
                continue
            for test in _tests_of(task, suites, job):
                summary.add(test)
                out.write(sep + _dumps(test))
                sep = b",\n"
            suites += 1
        report = {**doc.head, **doc.tail}
    out.write(b'\n],"summary":' + _dumps(summary.mapping(report, suites)) + b',"environment":'
              + _dumps(_environment(report)) + b',"extra":' + _dumps(_extra(report)) + b"}}\n")


def to_ctrf(document: object) -> bytes:
    """The CTRF report of a parsed results document, as UTF-8 bytes."""
    report_of(document)
    buf = BytesIO()
    write_ctrf(opener_of(document), buf)
    return buf.getvalue()

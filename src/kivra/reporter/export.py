"""Exports of a results document: JUnit XML for CI servers and one
self-contained HTML page for people.

Both functions take the parsed results document (the mapping that
``json.loads`` gives for a results JSON file: "version" and "report") and
return the file's bytes. Neither changes the document.

    to_junit(document, logs=None) -> bytes    UTF-8 JUnit XML
    to_html(document, logs=None) -> bytes     UTF-8 HTML, no request to any network or file

``logs`` is the folder of the job's log files: with it, every failure
carries the output its section wrote (see ``excerpts``).

A document whose top level is not a results document raises DocumentError.
Anything below that is read leniently: a missing or oddly typed value is
shown as absent, never as an exception, since a damaged or recovered
document is exactly when someone needs to read it.
"""

import datetime as _dt
import html as _html
import json as _json
import math as _math
import os as _os
import re as _re

from kivra.reporter.excerpts import Request as _Request
from kivra.reporter.excerpts import read_excerpts as _read_excerpts

__all__ = ["DocumentError", "to_junit", "to_html"]


class DocumentError(ValueError):
    """The input is not a results document."""


# Result names as the framework's result counters know them.
RESULT_NAMES = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")
_FAILURE = frozenset(("failed",))
_ERROR = frozenset(("errored", "aborted", "blocked"))
_SKIPPED = frozenset(("skipped",))

# Characters an XML 1.0 document cannot hold, written as the legacy reports
# write them: "\xNN" for a C0 control (tab, line feed and carriage return
# stay), "\xfffe" and "\xffff" for the two non-characters, "\uXXXX" for a
# lone surrogate (which UTF-8 cannot encode either).
_UNSAFE = _re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


def _escape_repl(match):
    c = ord(match.group())
    if 0xD800 <= c <= 0xDFFF:
        return "\\u%04x" % c
    return "\\x%02x" % c


def escape_text(text):
    """``text`` with every character XML cannot hold written as an escape."""
    if _UNSAFE.search(text) is None:
        return text
    return _UNSAFE.sub(_escape_repl, text)


def _text(value):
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
            return "<integer of %d bits>" % value.bit_length()
    try:
        text = _json.dumps(value, ensure_ascii=False, default=repr, skipkeys=True)
    except (ValueError, RecursionError):  # a value that contains itself, or nests too deep
        text = "<%s that cannot be shown>" % type(value).__name__
    return escape_text(text)


def _mapping(value):
    return value if isinstance(value, dict) else {}


def _list(value):
    return value if isinstance(value, list) else []


# Integers beyond this are not positions or counts a job can have; the page's
# script could not hold them exactly either.
_INT_LIMIT = 1 << 53


def _seconds(value):
    """A run time in seconds, as a finite float >= 0 (0 when unknown)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return 0.0
    if isinstance(value, int) and not -_INT_LIMIT < value < _INT_LIMIT:
        return 0.0
    value = float(value)
    if not value > 0.0 or value == float("inf"):
        return 0.0
    return value


def _int(value, default=0):
    if isinstance(value, bool) or not isinstance(value, int) or not -_INT_LIMIT < value < _INT_LIMIT:
        return default
    return value


def _result_name(node):
    """The lower-case name of a node's result ("" when it has none)."""
    result = node.get("result")
    if isinstance(result, dict):
        result = result.get("value")
    if isinstance(result, str):
        return escape_text(result.lower())
    return ""


def _reason(node):
    result = node.get("result")
    if isinstance(result, dict):
        return _text(result.get("reason"))
    return ""


def _is_plugin(node):
    return node.get("type") == "Plugin"


def _report(document):
    if not isinstance(document, dict):
        raise DocumentError("the document is not a mapping")
    report = document.get("report")
    if not isinstance(report, dict):
        raise DocumentError('the document has no "report" mapping')
    return report


def _name(node, default):
    """A node's name for display: its name, else its id, else ``default``."""
    for key in ("name", "id"):
        value = node.get(key)
        if value is not None and value != "":
            text = _text(value)
            if text.strip():
                return text
    return default


_TIMESTAMP = _re.compile(r"(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})")


def _timestamp(*values):
    """The first of ``values`` that is a date-time, as YYYY-MM-DDTHH:MM:SS."""
    for value in values:
        if not isinstance(value, str):
            continue
        m = _TIMESTAMP.match(value)
        if m is None:
            continue
        try:
            _dt.datetime(*map(int, m.groups()))
        except ValueError:
            continue
        return "%s-%s-%sT%s:%s:%s" % m.groups()
    return "1970-01-01T00:00:00"


# Keys of a node shown by their own fields; everything else a node holds is
# its "extra data" in the details view.
_SHOWN = frozenset(("type", "id", "fullid", "idlist", "name", "starttime", "stoptime", "runtime",
                    "description", "logs", "result", "sections", "ignore", "logfile"))


_SCALARS = (str, int, float, bool, type(None))


# Keys under which a job keeps an exception's text, its traceback or its
# stack: shown with a failure, as the reader's first question is why.
_PROBLEM_KEYS = ("traceback", "exception", "stack", "error")


def _problem_texts(node):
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
            if not isinstance(key, str) or key in _SHOWN or not any(w in key.lower() for w in _PROBLEM_KEYS):
                continue
            if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
                value = _joined(value)
            if isinstance(value, str) and value.strip():
                found.append((escape_text(key), escape_text(value.rstrip("\n"))))
    return found


def _log_request(key, node):
    """The excerpt request of a node's ``logs`` mapping, or None."""
    logs = node.get("logs")
    if not isinstance(logs, dict):
        return None
    name = logs.get("file")
    if not isinstance(name, str) or not name:
        return None
    size = logs.get("size")
    size = _int(size, -1) if size is not None else -1
    return _Request(key, name, _int(logs.get("begin")), size if size >= 0 else None)


def _excerpts(requests, logs):
    """Escaped excerpt text by request key; nothing when ``logs`` is None."""
    if logs is None or not requests:
        return {}
    return {key: escape_text(text) for key, text in _read_excerpts(requests, logs).items()}


# ---------------------------------------------------------------- JUnit XML

# The suite's step summary is cut to this many bytes of the file (UTF-8, XML
# entities included), keeping its head and tail.
SYSTEM_OUT_CAP = 64 * 1024

_XML_TEXT = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;"})
_XML_ATTR = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                           "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})
_NEEDS_TEXT = _re.compile("[&<>\r]")
_NEEDS_ATTR = _re.compile('[&<>"\n\r\t]')


def _xt(text):
    """Escaped element text (``text`` is already free of unsafe characters)."""
    if _NEEDS_TEXT.search(text) is None:
        return text
    # A carriage return in element text would be read back as a line feed.
    return text.translate(_XML_TEXT).replace("\r", "&#13;")


def _xa(text):
    if _NEEDS_ATTR.search(text) is None:
        return text
    return text.translate(_XML_ATTR)


def _token(text, default):
    """A value for an xs:token attribute that must not be empty."""
    return text if text.strip() else default


def _log_place(node):
    logs = node.get("logs")
    if not isinstance(logs, dict) or not logs.get("file"):
        return ""
    begin = _int(logs.get("begin"))
    size = _int(logs.get("size"), -1)
    where = _text(logs.get("file"))
    if size < 0:
        return f"{where} from byte {begin} (size unknown)"
    return f"{where} bytes {begin}-{begin + size}"


def _step_line(node, depth):
    line = "%s%s: %s %.3f s" % ("  " * depth, _name(node, "?"), _result_name(node) or "no result",
                                _seconds(node.get("runtime")))
    place = _log_place(node)
    if place:
        line += ", log " + place
    reason = _reason(node)
    if reason:
        line += ", reason: " + reason
    return line


_END = object()


def _preorder(nodes):
    """(node, depth, parent) for every mapping of ``nodes`` and of their
    "sections", in pre-order; parent is the pre-order number of the
    parent (-1 at the top). An explicit stack: a document may nest deeper
    than Python recurses."""
    stack = [(iter(nodes), 0, -1)]
    count = 0
    seen = set()  # a mapping built in Python (not parsed) may hold itself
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


def _walk_steps(sections, depth, out, problems):
    for node, below, _ in _preorder(sections):
        line = _step_line(node, depth + below)
        out.append(line)
        if _result_name(node) not in ("passed", "passx", ""):
            problems.append(line.lstrip())


def _cap(lines, limit=SYSTEM_OUT_CAP):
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


def _excerpt_block(node, excerpt):
    """The lines that show a section's log excerpt (escaped text)."""
    place = _log_place(node)
    if excerpt is None:
        return ["log " + place] if place else []
    return ["log %s:" % place, excerpt.rstrip("\n") if excerpt.strip() else "(no output)"]


def _testcase(out, node, classname, excerpt):
    result = _result_name(node)
    name = _xa(_token(_name(node, ""), "unnamed"))
    head = '    <testcase classname="%s" name="%s" time="%.3f"' % (
        classname, name, _seconds(node.get("runtime")))
    if result in _FAILURE or result in _ERROR:
        tag = "failure" if result in _FAILURE else "error"
        reason = _reason(node)
        body = [reason] if reason else []
        desc = node.get("description")
        if desc:
            body.append(_text(desc))
        for key, text in _problem_texts(node):
            body += ["", key + ":", text]
        block = _excerpt_block(node, excerpt)
        if block:
            body += [""] + block if body else block
        message = ' message="%s"' % _xa(reason) if reason else ""
        out.append('%s>\n      <%s type="%s"%s>%s</%s>\n    </testcase>' % (
            head, tag, _xa(result), message, _xt("\n".join(body)), tag))
    elif result in _SKIPPED:
        # The schemas agree on a message for skipped; not all of them allow a type.
        reason = _reason(node)
        message = ' message="%s"' % _xa(reason) if reason else ""
        out.append('%s>\n      <skipped%s/>\n    </testcase>' % (head, message))
    else:
        out.append(head + "/>")


def _properties(report):
    extra = _mapping(report.get("extra"))
    props = [("job_id", report.get("id")), ("release", extra.get("release")),
             ("testbed", extra.get("testbed")), ("host", report.get("host")),
             ("submitter", report.get("submitter"))]
    return [(name, _text(value)) for name, value in props if value is not None and value != ""]


def _counted(node):
    """Whether a section directly below a task is one of its test cases."""
    return not (_is_plugin(node) or node.get("ignore") is True or _result_name(node) not in RESULT_NAMES)


def _junit_excerpts(tasks, logs):
    """The excerpts of every task's test cases, those that did not pass
    first, so that the cap on their total leaves out passed ones first."""
    if logs is None:
        return {}
    bad, good = [], []
    for t, task in enumerate(tasks):
        for n, node in enumerate(_list(task.get("sections"))):
            if isinstance(node, dict) and _counted(node):
                req = _log_request((t, n), node)
                if req is not None:
                    (good if _result_name(node) in ("passed", "passx", "skipped") else bad).append(req)
    return _excerpts(bad + good, logs)


def to_junit(document, logs=None):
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
    report = _report(document)
    host = _xa(_token(_text(report.get("host")), "localhost"))
    package = _xa(_token(_name(report, ""), "kivra"))
    props = "".join('      <property name="%s" value="%s"/>\n' % (name, _xa(value))
                    for name, value in _properties(report))
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
    tasks = [task for task in _list(report.get("tasks")) if isinstance(task, dict) and not _is_plugin(task)]
    excerpts = _junit_excerpts(tasks, logs)
    for suite_id, task in enumerate(tasks):
        name = _xa(_token(_name(task, ""), "task%d" % suite_id))
        counts = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        cases, steps, problems, outside, shown = [], [], [], [], []
        for n, node in enumerate(_list(task.get("sections"))):
            if not isinstance(node, dict):
                continue
            result = _result_name(node)
            if not _counted(node):
                # Not in the task's counts: listed with the steps instead.
                outside.append(_step_line(node, 0) + (" (plugin)" if _is_plugin(node) else " (not counted)"))
            else:
                counts["tests"] += 1
                if result in _FAILURE:
                    counts["failures"] += 1
                elif result in _ERROR:
                    counts["errors"] += 1
                elif result in _SKIPPED:
                    counts["skipped"] += 1
                excerpt = excerpts.get((suite_id, n))
                _testcase(cases, node, name, excerpt)
                if excerpt is not None and result not in _FAILURE and result not in _ERROR:
                    shown.append("")
                    shown.append("%s (%s), %s" % (_name(node, "?"), result, "\n".join(_excerpt_block(node, excerpt))))
            children = node.get("sections")
            if isinstance(children, list) and children:
                steps.append(_step_line(node, 0))
                _walk_steps(children, 1, steps, problems)
        out.append(
            '  <testsuite name="%s" package="%s" id="%d" hostname="%s" timestamp="%s" tests="%d"'
            ' failures="%d" errors="%d" skipped="%d" time="%.3f">'
            % (name, package, suite_id, host, _timestamp(task.get("starttime"), report.get("starttime")),
               counts["tests"], counts["failures"], counts["errors"], counts["skipped"],
               _seconds(task.get("runtime"))))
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


# --------------------------------------------------------------------- HTML

_HTML_DIR = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "html")


def _asset(name):
    with open(_os.path.join(_HTML_DIR, name), encoding="utf-8") as f:
        return f.read()


class _Strings:
    """Texts of the page's data, each stored once; a node refers to its
    texts by index. Index 0 is the empty text."""

    def __init__(self):
        self.index = {"": 0}
        self.items = [""]
        self.raw = {}

    def __call__(self, text):
        i = self.index.get(text)
        if i is None:
            i = self.index[text] = len(self.items)
            self.items.append(text)
        return i

    def of(self, value):
        """The index of ``value`` shown as text (``_text``); document texts
        recur, so a raw text is looked up before it is escaped."""
        if type(value) is str:
            i = self.raw.get(value)
            if i is None:
                i = self.raw[value] = self(escape_text(value))
            return i
        return self(_text(value))


_EPOCH = _dt.datetime(1970, 1, 1)
_MICROSECOND = _dt.timedelta(microseconds=1)


def _micros(value):
    """A document date-time as microseconds since 1970 (read without its
    zone, as the page shows times as written), or None."""
    if not isinstance(value, str) or len(value) < 19:
        return None
    try:
        t = _dt.datetime.fromisoformat(value)
    except ValueError:
        return None
    return (t.replace(tzinfo=None) - _EPOCH) // _MICROSECOND




def _flatten(mapping, prefix, out, intern, cache, depth=0):
    """(key, text) index pairs of a node's extra data; nested mappings (a
    few levels) give dotted keys, so every key and value is a text of the
    string table. ``cache`` maps (prefix, key, type, value) of a scalar to
    its pair: the same counters and flags recur on most nodes."""
    for key, value in mapping.items():
        if prefix is None and key in _SHOWN:
            continue
        cls = type(value)
        if cls in _SCALARS:
            memo = (prefix, key, cls, value)
            try:
                pair = cache.get(memo)
            except TypeError:  # an unhashable key
                pair, memo = None, None
            if pair is None:
                name = _text(key) if prefix is None else prefix + "." + _text(key)
                pair = (intern(name), intern.of(value))
                if memo is not None:
                    cache[memo] = pair
            out += pair
            continue
        name = _text(key) if prefix is None else prefix + "." + _text(key)
        if cls is dict and value and depth < 3:
            _flatten(value, name, out, intern, cache, depth + 1)
        else:
            out.append(intern(name))
            out.append(intern(_pretty(value)))


def _pretty(value):
    """A nested value as indented text for people, in the manner of YAML:
    one item a line, texts as they are (a traceback kept as a list of lines
    reads as a traceback, not as JSON with escaped line feeds). Past a few
    levels, compact JSON."""
    if isinstance(value, (dict, list)) and value:
        return "\n".join(_pretty_lines(value, 0))
    return _pretty_scalar(value)


def _pretty_scalar(value):
    if _lines_of_text(value):
        value = _joined(value)
    return escape_text(value) if isinstance(value, str) else _text(value)


def _pretty_lines(value, depth):
    if _lines_of_text(value) or not isinstance(value, (dict, list)) or not value or depth >= 8:
        text = _pretty_scalar(value)
        return text.split("\n")
    lines = []
    items = value.items() if isinstance(value, dict) else ((None, v) for v in value)
    for key, item in items:
        sub = _pretty_lines(item, depth + 1)
        nested = isinstance(item, (dict, list)) and item and not _lines_of_text(item) and depth + 1 < 8
        if key is None:  # a list's item: its first line follows the dash
            lines.append("- " + sub[0] if not nested or isinstance(item, dict) else "-")
            rest = sub[1:] if not nested or isinstance(item, dict) else sub
            lines.extend("  " + line for line in rest)
        elif nested or len(sub) > 1:
            lines.append(_text(key) + ":")
            lines.extend("  " + line for line in sub)
        else:
            lines.append(_text(key) + ": " + sub[0])
    return lines


def _joined(lines):
    return "".join(v if v.endswith("\n") else v + "\n" for v in lines).rstrip("\n")


def _lines_of_text(value):
    """Whether ``value`` is a text kept as a list of its lines (as
    ``traceback.format_exception`` gives it)."""
    return (isinstance(value, list) and len(value) > 1 and all(isinstance(v, str) for v in value)
            and any(v.endswith("\n") for v in value))


def _counts(counter):
    """The finite numbers of a result counter's mapping."""
    return {_text(k): v for k, v in _mapping(counter).items()
            if isinstance(v, (int, float)) and not isinstance(v, bool) and -_INT_LIMIT < v < _INT_LIMIT}


def _page_data(report, logs_dir=None):
    strings = _Strings()
    intern = strings
    text_of = strings.of
    base = _micros(report.get("starttime"))
    # One column per field, one entry per node in pre-order: the compact
    # form that keeps the page near 50 bytes a section.
    parent, kind, name, ident, result, start, runtime = [], [], [], [], [], [], []
    logfile, begin, size, nkids = [], [], [], []
    reasons, descriptions, extras, ignore, fullids, odd_times = [], [], [], [], [], []
    records, record_index, cache = [], {}, {}
    scripts, paths = [], []
    bad_logs, top_logs, other_logs = [], [], []

    for i, (node, _, up) in enumerate(_preorder(_list(report.get("tasks")))):
        parent.append(up)
        if up >= 0:
            nkids[up] += 1
        nkids.append(0)
        kind.append(text_of(node.get("type")))
        name.append(intern(_name(node, "?")))
        # A node's address in the page is its fullid; most are the ids of
        # the path joined by ".", so only those that differ are stored.
        own = node.get("id")
        own = _text(own) if own is not None else ""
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
            odd_times += (i, intern(_text(rt)))
        if up < 0 and not _is_plugin(node):
            summary = _mapping(node.get("summary"))
            scripts.append([i] + [_int(summary.get(k)) for k in ("passed", "failed")]
                           + [sum(_int(summary.get(k)) for k in ("errored", "aborted", "blocked"))]
                           + [_int(summary.get(k)) for k in ("skipped", "total")])
        req = _log_request(i, node)
        if req is not None:
            res_name = _result_name(node)
            if res_name in _FAILURE or res_name in _ERROR:
                bad_logs.append(req)
            elif up >= 0 and parent[up] < 0:
                top_logs.append(req)
            else:
                other_logs.append(req)
        logs = node.get("logs")
        if isinstance(logs, dict) and logs.get("file"):
            logfile.append(text_of(logs.get("file")))
            begin.append(_int(logs.get("begin")))
            size.append(_int(logs.get("size"), -1))
        else:
            logfile.append(0)
            begin.append(0)
            size.append(0)
        desc = node.get("description")
        if desc is not None and desc != "":
            descriptions += (i, text_of(desc))
        flat = []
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
    excerpts = []
    for key, text in sorted(_excerpts(bad_logs + top_logs + other_logs, logs_dir).items()):
        excerpts += (key, intern(text))

    extra = _mapping(report.get("extra"))
    summary = _counts(report.get("summary"))
    health = _counts(report.get("health_summary"))
    job = {
        "name": _name(report, "job"),
        "result": _result_name(report),
        "health": _result_name({"result": report.get("health_result")}),
        "summary": summary,
        "health_summary": health,
        "starttime": _text(report.get("starttime")),
        "stoptime": _text(report.get("stoptime")),
        "runtime": _seconds(report.get("runtime")),
        "host": _text(report.get("host")),
        "release": _text(extra.get("release")),
        "testbed": _text(extra.get("testbed")),
        "submitter": _text(report.get("submitter")),
        "version": _text(report.get("kivraversion")),
        "cli": _text(report.get("cli")),
        "base": base,
        "wall": _wall_clock(report),
        "logs": logs_dir is not None,
    }
    return {"job": job, "strings": strings.items, "parent": parent, "type": kind, "name": name,
            "id": ident, "fullid": fullids, "result": result, "start": start, "runtime": runtime,
            "rtext": odd_times, "file": logfile, "begin": begin, "size": size, "kids": nkids,
            "reason": reasons, "description": descriptions, "extra": extras, "records": records,
            "ignore": ignore, "excerpt": excerpts, "scripts": scripts}


def _micros_of(seconds):
    """A run time in whole microseconds, or -1 when it is not a time the
    page can hold exactly (absent, not finite, negative or enormous)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        return -1
    if isinstance(seconds, float) and not _math.isfinite(seconds):
        return -1
    if not 0 <= seconds < _INT_LIMIT / 1_000_000:
        return -1
    return round(seconds * 1_000_000)


def _wall_clock(report):
    """Seconds from the job's start to its stop, else its run time."""
    begin, end = _micros(report.get("starttime")), _micros(report.get("stoptime"))
    if begin is not None and end is not None and end >= begin:
        return (end - begin) / 1_000_000
    return _seconds(report.get("runtime"))


def to_html(document, logs=None):
    """One self-contained HTML page of a results document, as UTF-8 bytes.

    The page carries its script, its style and the data (compact JSON,
    each text stored once) inline and requests nothing. ``logs`` is the
    folder that holds the document's log files; when given, each section's
    own output (the tail of a long one) is shown with it.
    """
    report = _report(document)
    data = _page_data(report, logs)
    # "<" never appears raw inside the script element, so no text of the
    # document can close it early.
    payload = _json.dumps(data, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    payload = payload.replace("<", "\\u003c")
    title = _html.escape("Results of " + data["job"]["name"])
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

"""Exports of a results document: JUnit XML for CI servers and one
self-contained HTML page for people.

Both functions take the parsed results document (the mapping that
``json.loads`` gives for a results JSON file: "version" and "report") and
return the file's bytes. Neither changes the document.

    to_junit(document) -> bytes    UTF-8 JUnit XML
    to_html(document) -> bytes     UTF-8 HTML, no request to any network or file

A document whose top level is not a results document raises DocumentError.
Anything below that is read leniently: a missing or oddly typed value is
shown as absent, never as an exception, since a damaged or recovered
document is exactly when someone needs to read it.
"""

import datetime as _dt
import json as _json
import os as _os
import re as _re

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
        return result.lower()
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


def _testcase(out, node, classname):
    result = _result_name(node)
    name = _xa(_token(_name(node, ""), "unnamed"))
    head = '    <testcase classname="%s" name="%s" time="%.3f"' % (
        classname, name, _seconds(node.get("runtime")))
    if result in _FAILURE or result in _ERROR:
        tag = "failure" if result in _FAILURE else "error"
        reason = _reason(node)
        body = []
        place = _log_place(node)
        if place:
            body.append("log " + place)
        desc = node.get("description")
        if desc:
            body.append(_text(desc))
        message = ' message="%s"' % _xa(reason) if reason else ""
        out.append('%s>\n      <%s type="%s"%s>%s</%s>\n    </testcase>' % (
            head, tag, result, message, _xt("\n".join(body)), tag))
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


def to_junit(document, logs=None):
    """JUnit XML of a results document, as UTF-8 bytes.

    One ``testsuite`` per task (script run), one ``testcase`` per section
    directly below the task that the task's counts take in (common setup,
    testcases, common cleanup); nested steps are listed in the suite's
    ``system-out``, the steps that did not pass also in ``system-err``.
    """
    report = _report(document)
    host = _xa(_token(_text(report.get("host")), "localhost"))
    package = _xa(_token(_name(report, ""), "kivra"))
    props = "".join('      <property name="%s" value="%s"/>\n' % (name, _xa(value))
                    for name, value in _properties(report))
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
    suite_id = 0
    for task in _list(report.get("tasks")):
        if not isinstance(task, dict) or _is_plugin(task):
            continue
        name = _xa(_token(_name(task, ""), "task%d" % suite_id))
        counts = dict.fromkeys(("tests", "failures", "errors", "skipped"), 0)
        cases, steps, problems, outside = [], [], [], []
        for node in _list(task.get("sections")):
            if not isinstance(node, dict):
                continue
            result = _result_name(node)
            if _is_plugin(node) or node.get("ignore") is True or result not in RESULT_NAMES:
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
                _testcase(cases, node, name)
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
        out.append("    <system-out>%s</system-out>" % _cap(steps + outside))
        out.append("    <system-err>%s</system-err>" % _cap(problems))
        out.append("  </testsuite>")
        suite_id += 1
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


# Keys of a node shown by their own fields; everything else a node holds is
# its "extra data" in the details view.
_SHOWN = frozenset(("type", "id", "fullid", "idlist", "name", "starttime", "stoptime", "runtime",
                    "description", "logs", "result", "sections", "ignore", "logfile"))


_SCALARS = (str, int, float, bool, type(None))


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
            out.append(intern(_text(value)))


def _counts(counter):
    """The finite numbers of a result counter's mapping."""
    return {_text(k): v for k, v in _mapping(counter).items()
            if isinstance(v, (int, float)) and not isinstance(v, bool) and -_INT_LIMIT < v < _INT_LIMIT}


def _page_data(report):
    strings = _Strings()
    intern = strings
    text_of = strings.of
    base = _micros(report.get("starttime"))
    # One column per field, one entry per node in pre-order: the compact
    # form that keeps the page near 50 bytes a section.
    parent, kind, name, result, start, runtime = [], [], [], [], [], []
    logfile, begin, size, nkids = [], [], [], []
    reasons, descriptions, extras, ignore = [], [], [], []
    records, record_index, cache = [], {}, {}

    for i, (node, _, up) in enumerate(_preorder(_list(report.get("tasks")))):
        parent.append(up)
        if up >= 0:
            nkids[up] += 1
        nkids.append(0)
        kind.append(text_of(node.get("type")))
        name.append(intern(_name(node, "?")))
        res = node.get("result")
        if isinstance(res, dict):
            value = res.get("value")
            result.append(intern(value.lower() if isinstance(value, str) else ""))
            why = res.get("reason")
            if why:
                reasons += (i, text_of(why))
        else:
            result.append(intern(res.lower() if isinstance(res, str) else ""))
        t = _micros(node.get("starttime"))
        start.append(-1 if t is None or base is None else t - base)
        rt = node.get("runtime")
        runtime.append(round(_seconds(rt) * 1_000_000) if isinstance(rt, (int, float)) else -1)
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
    }
    return {"job": job, "strings": strings.items, "parent": parent, "type": kind, "name": name,
            "result": result, "start": start, "runtime": runtime, "file": logfile, "begin": begin,
            "size": size, "kids": nkids, "reason": reasons, "description": descriptions,
            "extra": extras, "records": records, "ignore": ignore}


def _html_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def to_html(document, logs=None):
    """One self-contained HTML page of a results document, as UTF-8 bytes.

    The page carries its script, its style and the data (compact JSON,
    each text stored once) inline and requests nothing.
    """
    report = _report(document)
    data = _page_data(report)
    # "<" never appears raw inside the script element, so no text of the
    # document can close it early.
    payload = _json.dumps(data, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    payload = payload.replace("<", "\\u003c")
    title = _html_escape("Results of " + data["job"]["name"])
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

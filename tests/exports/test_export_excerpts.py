"""Log excerpts in the exports: each section's own byte range of its log
file, cut to its tail, capped in all, and one line in place of a file that
cannot be used; JUnit failures and the page carry them."""

import json
import os
import threading
import xml.etree.ElementTree as ET

import pytest

from kivra.reporter import export
from kivra.reporter.campaign import Campaign
from kivra.reporter.export import excerpts
from kivra.results import TestResult

xmlschema = pytest.importorskip("xmlschema", reason="xmlschema is a test dependency (Makefile DEPS)")

HERE = os.path.dirname(os.path.abspath(__file__))
R = excerpts.Request


@pytest.fixture(scope="module")
def schemas():
    return [xmlschema.XMLSchema(os.path.join(HERE, "..", "support", "schemas", name))
            for name in ("junit-strict.xsd", "junit-ci.xsd")]


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# --------------------------------------------------------------- the reader

NUMBERED = b"".join(b"line %04d\n" % n for n in range(1000))  # 10 bytes a line


@pytest.mark.parametrize("begin,size,lines,tail,expected", [
    # A range is its own output, none of its neighbours'.
    (10, 20, 200, 65536, "line 0001\nline 0002\n"),
    (0, 0, 200, 65536, ""),
    # Cut to the last lines; the first line says how many bytes were left out.
    (0, 10000, 3, 65536, "[... 9970 bytes of this section's output left out; its last 3 lines or 64 KiB are shown ...]\n"
                         "line 0997\nline 0998\nline 0999\n"),
    # Cut to the last bytes when they are fewer than the lines, at a line's start.
    (0, 10000, 200, 25, "[... 9980 bytes of this section's output left out; its last 200 lines or 25 bytes are shown ...]\n"
                        "line 0998\nline 0999\n"),
    # Unknown size (a section still open when its job was killed): to the end.
    (9980, None, 200, 65536, "[its size is unknown: read to the end of a.log]\nline 0998\nline 0999\n"),
])
def test_a_range_is_read_and_cut_to_its_tail(tmp_path, begin, size, lines, tail, expected):
    write(tmp_path, "a.log", NUMBERED)
    got = excerpts.read_excerpts([R("k", "a.log", begin, size)], str(tmp_path), tail_lines=lines, tail_bytes=tail)
    assert got == {"k": expected}


def test_text_is_utf8_with_replacement_and_a_cut_never_splits_a_character(tmp_path):
    data = "é".encode() * 20 + b"\xff bad\n"  # 40 bytes of two-byte characters, then an invalid byte
    write(tmp_path, "u.log", data)
    got = excerpts.read_excerpts([R(1, "u.log", 0, len(data))], str(tmp_path), tail_bytes=len(data) - 1)
    # The cut falls inside the first character: the text starts at the next one.
    assert got[1].endswith("\n" + "é" * 19 + "\ufffd bad\n")
    assert got[1].startswith("[... 2 bytes")


@pytest.mark.parametrize("name,begin,size,expected", [
    ("missing.log", 0, 5, "missing.log: not found in {dir}"),
    ("a.log", 9990, 100, "a.log: holds 10000 bytes, fewer than this section's range (bytes 9990-10090) needs"),
    ("a.log", 20000, 1, "a.log: holds 10000 bytes, fewer than this section's range (bytes 20000-20001) needs"),
    ("sub", 0, 1, "sub: a folder, not a log file in {dir}"),
    # The names come from the document, which is outside input.
    ("../a.log", 0, 1, "../a.log: not a file name inside the log folder {dir}"),
    ("/etc/passwd", 0, 1, "/etc/passwd: not a file name inside the log folder {dir}"),
])
def test_a_file_that_cannot_be_used_gives_one_line(tmp_path, name, begin, size, expected):
    folder = tmp_path / "logs"
    folder.mkdir()
    (folder / "sub").mkdir()
    write(folder, "a.log", NUMBERED)
    write(tmp_path, "a.log", b"outside the folder\n")
    got = excerpts.read_excerpts([R(0, name, begin, size)], str(folder))
    assert got == {0: expected.format(dir=folder)}


def test_a_fifo_among_the_logs_is_refused_at_once(tmp_path):
    os.mkfifo(tmp_path / "pipe.log")
    done = {}
    reader = threading.Thread(target=lambda: done.update(
        excerpts.read_excerpts([R(0, "pipe.log", 0, 10)], str(tmp_path))), daemon=True)
    reader.start()
    reader.join(10)
    assert not reader.is_alive(), "reading a FIFO among the logs hangs"
    assert done == {0: f"pipe.log: not a regular file in {tmp_path}"}


def test_the_cap_on_all_excerpts_leaves_out_the_later_requests(tmp_path):
    write(tmp_path, "a.log", NUMBERED)
    reqs = [R(n, "a.log", n * 100, 100) for n in range(5)]
    got = excerpts.read_excerpts(reqs, str(tmp_path), total_bytes=250)
    assert [got[n] for n in range(2)] == [NUMBERED[0:100].decode(), NUMBERED[100:200].decode()]
    for n in range(2, 5):
        assert got[n].startswith("[... 100 bytes of this section's output left out: the excerpts reached their cap")


def test_each_file_is_opened_once_and_read_in_order(tmp_path, monkeypatch):
    write(tmp_path, "a.log", NUMBERED)
    write(tmp_path, "b.log", NUMBERED)
    opened, reads = [], []
    real_open, real_pread = os.open, os.pread
    monkeypatch.setattr(excerpts.os, "open", lambda path, *a: opened.append(os.path.basename(path)) or real_open(path, *a))
    monkeypatch.setattr(excerpts.os, "pread", lambda fd, n, at: reads.append(at) or real_pread(fd, n, at))
    reqs = [R(n, "ab"[n % 2] + ".log", (50 - n) * 100, 100) for n in range(40)]
    got = excerpts.read_excerpts(reqs, str(tmp_path))
    assert sorted(opened) == ["a.log", "b.log"]
    assert len(reads) == 40
    # Within each file the reads go forward.
    half = len(reads) // 2
    assert reads[:half] == sorted(reads[:half]) and reads[half:] == sorted(reads[half:])
    assert got[3] == NUMBERED[4700:4800].decode()


# ------------------------------------------------------------- a real job

TRACEBACK = ('Traceback (most recent call last):\n  File "tests/login.py", line 12, in test\n'
             '    assert page.title == "Welcome"\nAssertionError: title was "Error 500"\n')


def record_job(folder):
    """A job of the library itself with real log files: each section writes
    its own lines, one test case fails with a traceback in its data."""
    log = os.path.join(folder, "login.log")
    job = Campaign(id="nightly", seq_num=0)
    job.start(job_type="ci", host="lab-3")
    script = job.add_task(id="login", seq_num=1)
    script.start(logfile=log, testscript="tests/login.py")
    cases = [("tc1", "passed", None), ("tc2", "failed", "title mismatch"), ("tc3", "skipped", "no device"),
             ("tc4", "errored", "lost the device\x01\x1b")]
    for n, (name, result, reason) in enumerate(cases, start=1):
        case = script.add_section(id=name, seq_num=n, type="Testcase")
        case.start(logfile=log)
        with open(log, "a") as f:
            f.write(f"{name}: first line\n{name}: output \x1b[31mred\x1b[0m <&>\n")
        if result == "failed":
            case.update({"traceback": TRACEBACK})
        case.stop(result=TestResult(result, reason))
    script.stop()
    job.stop(num_tasks=1)
    return json.loads(job.dump_json())


@pytest.fixture
def job(tmp_path):
    return record_job(str(tmp_path)), tmp_path


def test_junit_failures_carry_reason_traceback_and_their_own_output(job, schemas):
    doc, folder = job
    data = export.to_junit(doc, logs=str(folder))
    for schema in schemas:
        schema.validate(data.decode("utf-8"))
    suite = ET.fromstring(data).find("testsuite")
    cases = {c.get("name"): c for c in suite.findall("testcase")}
    failure = cases["tc2"].find("failure")
    assert (failure.get("type"), failure.get("message")) == ("failed", "title mismatch")
    text = failure.text
    assert text.startswith("title mismatch\n")
    assert TRACEBACK.rstrip("\n") in text
    # Its own lines, escaped as the XML reports escape controls, and none of its neighbours'.
    assert "tc2: first line\ntc2: output \\x1b[31mred\\x1b[0m <&>" in text
    assert "tc1:" not in text and "tc3:" not in text
    error = cases["tc4"].find("error")
    assert error.get("message") == "lost the device\\x01\\x1b" and "tc4: first line" in error.text
    # The strict layout allows no output inside a test case: the others' is in the suite's.
    out = suite.find("system-out").text
    assert "tc1 (passed), log login.log" in out and "tc1: first line" in out and "tc3: first line" in out
    assert "tc2: first line" not in out


def test_junit_without_logs_has_no_excerpt(job, schemas):
    doc, _ = job
    data = export.to_junit(doc)
    for schema in schemas:
        schema.validate(data.decode("utf-8"))
    assert b"first line" not in data
    failure = ET.fromstring(data).find("testsuite/testcase/failure")
    assert TRACEBACK.splitlines()[-1] in failure.text and "log login.log bytes" in failure.text


def test_missing_log_folder_gives_a_line_not_an_error(job, tmp_path):
    doc, _ = job
    data = export.to_junit(doc, logs=str(tmp_path / "elsewhere"))
    failure = ET.fromstring(data).find("testsuite/testcase/failure")
    assert f"login.log: not found in {tmp_path / 'elsewhere'}" in failure.text


def test_page_data_holds_each_sections_excerpt(job):
    doc, folder = job
    page = export.to_html(doc, logs=str(folder))
    data = json.loads(page.split(b'id="kivra-data">')[1].split(b"</script>")[0])
    strings = data["strings"]
    names = [strings[i] for i in data["name"]]
    got = {names[i]: strings[s] for i, s in zip(data["excerpt"][::2], data["excerpt"][1::2])}
    assert got == {f"tc{n}": f"tc{n}: first line\ntc{n}: output \\x1b[31mred\\x1b[0m <&>\n" for n in range(1, 5)}
    assert data["job"]["logs"] is True
    bare = export.to_html(doc)
    assert b"first line" not in bare


@pytest.mark.parametrize("value", ["failed\x01\x1b", "fail\ud800ed", "\x00"])
def test_any_result_value_gives_valid_xml_and_a_page(value, schemas):
    doc = {"version": "3.4", "report": {"id": "j", "tasks": [{"type": "Task", "id": "t", "sections": [
        {"type": "Testcase", "id": "c", "result": {"value": value}, "runtime": 1.0,
         "sections": [{"type": "Step", "id": "s", "result": {"value": value}}]}]}]}}
    data = export.to_junit(doc)
    for schema in schemas:
        schema.validate(data.decode("utf-8"))
    assert export.escape_text(value.lower()).encode() in data
    page = export.to_html(doc)
    page.decode("utf-8")


def test_the_exports_walk_any_depth():
    # As deep as the library writes when the recursion limit is raised.
    deepest = node = {"type": "Testcase", "id": "c", "result": {"value": "failed", "reason": "deep"}, "sections": []}
    for _ in range(10_000):
        child = {"type": "Step", "id": "s", "result": {"value": "failed"}, "sections": []}
        node["sections"].append(child)
        node = child
    doc = {"version": "3.4", "report": {"id": "j", "tasks": [{"type": "Task", "id": "t", "sections": [deepest]}]}}
    data = export.to_junit(doc)
    ET.fromstring(data)
    page = export.to_html(doc)
    assert json.loads(page.split(b'id="kivra-data">')[1].split(b"</script>")[0])["parent"][-1] == 10_000

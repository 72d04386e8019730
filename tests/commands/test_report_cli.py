"""The kivra-report command: subcommands, output files, exit statuses and
one-line errors."""

import errno
import gc
import importlib.metadata
import io
import json
import os
import socket
import stat
import subprocess
import sys
import threading

import pytest

from kivra.reporter import _cli, _files, export, journal
from kivra.reporter.export import stream

from cli_output import error_line
from journal_files import PAGE, committed_lines, put_together_bytes

DOC = {"version": "3.4", "report": {"id": "job", "name": "job", "host": "h", "tasks": [
    {"type": "Task", "id": "s", "name": "s", "sections": [
        {"type": "Testcase", "name": "tc", "runtime": 1.0, "result": {"value": "failed", "reason": "r"}}]}]}}

EXPORTS = [("junit", export.to_junit), ("html", export.to_html)]
DOCUMENTS = ("results.json", "results.yaml", "ResultsDetails.xml", "ResultsSummary.xml")
FIFO_HINT = "; to stream a results document, pipe it into '-'"


@pytest.fixture
def results(tmp_path):
    path = tmp_path / "results.json"
    path.write_text(json.dumps(DOC))
    return path


@pytest.fixture
def journal_file(tmp_path, monkeypatch):
    """The journal of a job killed while its second testcase ran."""
    from kivra.reporter.campaign import Campaign
    from kivra.results import Passed

    path = tmp_path / "job.journal"
    monkeypatch.setenv("KIVRA_REPORTER_JOURNAL", str(path))
    monkeypatch.delenv("KIVRA_REPORTER_JOURNAL_SYNC", raising=False)
    job = Campaign(id="nightly", seq_num=0)
    job.start(host="lab-3")
    script = job.add_task(id="login", seq_num=1)
    script.start(testscript="login.py")
    case = script.add_section(id="tc1", seq_num=1, type="Testcase")
    case.start()
    case.stop(result=Passed)
    script.add_section(id="tc2", seq_num=2, type="Testcase").start()
    monkeypatch.delenv("KIVRA_REPORTER_JOURNAL")
    # Dropped, the job closes its journal (its file cut to its records) now,
    # not while a test has the file.
    del job, script, case
    gc.collect()
    return path


def run(*argv, timeout=60, **kwargs):
    return subprocess.run([sys.executable, "-m", "kivra.reporter", *map(str, argv)],
                          capture_output=True, timeout=timeout, check=False, **kwargs)


# --- exports ------------------------------------------------------------------

@pytest.mark.parametrize("command,make", EXPORTS)
def test_export_writes_the_file(command, make, results, tmp_path, capsys):
    out = tmp_path / ("out." + command)
    assert _cli.main([command, str(results), "-o", str(out)]) == 0
    assert out.read_bytes() == make(DOC, logs=str(tmp_path))
    assert capsys.readouterr().err == ""
    # Written through a temporary file that is gone afterwards.
    assert sorted(os.listdir(tmp_path)) == sorted(["results.json", out.name])


def test_export_to_standard_output(results):
    proc = run("junit", results)
    assert proc.returncode == 0
    assert proc.stdout == export.to_junit(DOC, logs=str(results.parent))


@pytest.mark.parametrize("content,message", [
    (None, "cannot read: No such file or directory"),
    (b"{not json", "not JSON: Expecting property name enclosed in double quotes"),
    (b"\xff\xfe", "is UTF-16 or UTF-32 text; results files are UTF-8"),
    (b"[1, 2]", "not a results document"),
    (b'{"version": "3.4"}', 'no "report" mapping'),
])
@pytest.mark.parametrize("command", ["junit", "html"])
def test_unusable_input_is_exit_2_with_one_line(command, content, message, tmp_path):
    path = tmp_path / "results.json"
    if content is not None:
        path.write_bytes(content)
    out = tmp_path / "out"
    proc = run(command, path, "-o", out)
    assert proc.returncode == 2
    lines = proc.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kivra-report: {path}: ") and message in lines[0]
    assert b"Traceback" not in proc.stderr
    assert not out.exists()


# The sentences for an empty file or one that is not UTF-8 are those of
# `kivra results` too, and tested with it (test_commands.py).
@pytest.mark.parametrize("content,reason", [
    (b"[1", "not JSON: Expecting ',' delimiter: line 1 column 3 (char 2)"),
    (b"[1, 2]", "not a results document (its top level is an array, not an object)"),
    (b'"report"', "not a results document (its top level is a string, not an object)"),
    (b"3.4", "not a results document (its top level is a number, not an object)"),
    (b"null", "not a results document (its top level is null, not an object)"),
])
def test_each_unusable_input_has_its_sentence(content, reason, tmp_path, capsys):
    path = tmp_path / "results.json"
    path.write_bytes(content)
    assert _cli.main(["junit", str(path)]) == 2
    assert error_line(capsys) == f"kivra-report: {path}: {reason}"


def test_standard_input_is_named_as_such(monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b"")))
    assert _cli.main(["html", "-"]) == 2
    assert error_line(capsys) == "kivra-report: standard input: empty file"


def unix_socket(tmp_path):
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
    return path


NOT_REGULAR = [
    (unix_socket, "is a socket, not a regular file" + FIFO_HINT),
    (lambda tmp: "/dev/null", "is a character device, not a regular file" + FIFO_HINT),
    (lambda tmp: tmp, "is a directory, not a regular file"),
]


@pytest.mark.parametrize("make,reason", NOT_REGULAR, ids=["socket", "device", "directory"])
@pytest.mark.parametrize("command", ["junit", "html"])
def test_an_input_that_is_not_a_regular_file_is_refused(command, make, reason, tmp_path, capsys):
    path = make(tmp_path)
    assert _cli.main([command, str(path)]) == 2
    assert error_line(capsys) == f"kivra-report: {path}: {reason}"


@pytest.mark.parametrize("argv", [["junit", "{fifo}"], ["html", "{fifo}"], ["recover", "{fifo}"],
                                  ["junit", "/dev/fd/{pipe}"]])
def test_a_fifo_or_pipe_is_refused_at_once(argv, tmp_path):
    # Opened, a FIFO with no writer blocks for ever; a pipe handed over as
    # /dev/fd/N (bash's <(...)) is refused too: '-' is the way to stream.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    r, w = os.pipe()
    os.write(w, json.dumps(DOC).encode())
    os.close(w)
    try:
        args = [a.format(fifo=fifo, pipe=r) for a in argv]
        proc = run(*args, pass_fds=(r,), timeout=20)
    finally:
        os.close(r)
    hint = "" if argv[0] == "recover" else FIFO_HINT
    assert (proc.returncode, proc.stdout) == (2, b"")
    assert proc.stderr.decode() == f"kivra-report: {args[1]}: is a FIFO or pipe, not a regular file{hint}\n"


def test_a_fifo_put_in_place_after_the_check_does_not_block_the_open(tmp_path, monkeypatch):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    regular, real_stat = os.stat(__file__), os.stat
    # The stat before opening sees a regular file, as when a rename swaps
    # the FIFO in between.
    monkeypatch.setattr(os, "stat", lambda p, *a, **k: regular if p == fifo else real_stat(p, *a, **k))
    outcome = []

    def attempt():
        try:
            outcome.append(_files.open_regular(fifo))
        except OSError as exc:
            outcome.append(exc)

    worker = threading.Thread(target=attempt, daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():
        with open(fifo, "wb"):  # a writer, so that the blocked open returns
            pass
        worker.join()
        pytest.fail("opening a FIFO blocked")
    [exc] = outcome
    assert isinstance(exc, _files.NotRegularFile) and (exc.kind, exc.filename) == ("a FIFO or pipe", fifo)


@pytest.mark.parametrize("command,make", EXPORTS)
def test_export_writes_through_no_planted_symlink(command, make, results, tmp_path):
    victims = tmp_path / "victims"
    victims.mkdir()
    out = tmp_path / "out"
    planted = {out: victims / "target", tmp_path / f"out.tmp{os.getpid()}": victims / "tmp"}
    for link, victim in planted.items():
        victim.write_bytes(b"victim")
        link.symlink_to(victim)
    assert _cli.main([command, str(results), "-o", str(out)]) == 0
    assert [v.read_bytes() for v in planted.values()] == [b"victim", b"victim"]
    assert not out.is_symlink() and out.read_bytes() == make(DOC, logs=str(tmp_path))
    assert os.readlink(tmp_path / f"out.tmp{os.getpid()}") == str(victims / "tmp")
    assert sorted(os.listdir(tmp_path)) == sorted(["results.json", "victims", "out", f"out.tmp{os.getpid()}"])


def fifo_at(tmp_path):
    os.mkfifo(tmp_path / "out")
    return tmp_path / "out"


def link_to_fifo(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "out").symlink_to(tmp_path / "fifo")
    return tmp_path / "out"


@pytest.mark.parametrize("make,kind,hint", [
    (fifo_at, "a FIFO or pipe", "; leave out -o to write to standard output"),
    (link_to_fifo, "a FIFO or pipe", "; leave out -o to write to standard output"),
    (lambda tmp: tmp, "a directory", ""),
], ids=["fifo", "link-to-fifo", "directory"])
def test_an_output_that_is_not_a_regular_file_is_left_alone(make, kind, hint, results, tmp_path, capsys):
    out = make(tmp_path)
    before = os.lstat(out)
    assert _cli.main(["junit", str(results), "-o", str(out)]) == 2
    assert error_line(capsys) == f"kivra-report: {out}: cannot write: is {kind}, not a regular file{hint}"
    after = os.lstat(out)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert not [n for n in os.listdir(out.parent) if n.endswith(".tmp")]


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_published_file_has_the_mode_of_a_new_file(tmp_path, umask):
    target = tmp_path / "out"
    old = os.umask(umask)
    try:
        _files.publish(str(target), b"data")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o666 & ~umask
    assert target.read_bytes() == b"data"


def test_a_failed_publish_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    target = tmp_path / "out"
    target.write_bytes(b"old")

    def replace(src, dst):
        raise OSError(errno.EIO, "Input/output error", src, None, dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(OSError) as info:
        _files.publish(str(target), b"new")
    assert (info.value.filename, info.value.filename2) == (str(target), None)
    assert os.listdir(tmp_path) == ["out"] and target.read_bytes() == b"old"


def test_unwritable_output_is_exit_2(results, tmp_path, capsys):
    target = tmp_path / "no-such-dir" / "out.xml"
    assert _cli.main(["junit", str(results), "-o", str(target)]) == 2
    assert error_line(capsys) == f"kivra-report: {target}: cannot write: No such file or directory"


def deep_text(depth):
    """A results document whose sections nest depth deep, written as text."""
    section = '{"type": "Step", "name": "s", "result": {"value": "passed"}, "sections": ['
    return ('{"version": "3.4", "report": {"id": "j", "name": "j", "tasks": [{"type": "Task", "id": "t", '
            '"name": "t", "sections": [' + section * depth + "]}" * depth + "]}]}}")


def deep_document(depth):
    """The document of deep_text(depth), built without recursion."""
    sections = []
    for _ in range(depth):
        sections = [{"type": "Step", "name": "s", "result": {"value": "passed"}, "sections": sections}]
    task = {"type": "Task", "id": "t", "name": "t", "sections": sections}
    return {"version": "3.4", "report": {"id": "j", "name": "j", "tasks": [task]}}


@pytest.mark.parametrize("command,make", EXPORTS)
def test_a_document_10000_sections_deep_is_exported(command, make, tmp_path):
    path = tmp_path / "deep.json"
    path.write_text(deep_text(10_000))
    proc = run(command, path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == make(deep_document(10_000), logs=str(tmp_path))


def test_deep_reading_puts_the_limits_back():
    limit, stack = sys.getrecursionlimit(), threading.stack_size()
    raw = ('{"report": {"tasks": [' + "[" * 50_000 + "]" * 50_000 + "]}}").encode()
    with stream.Stream(io.BytesIO(raw), "deep") as doc:
        [value] = list(doc.tasks())
    assert (sys.getrecursionlimit(), threading.stack_size()) == (limit, stack)
    depth = 0
    while value:
        [value] = value
        depth += 1
    assert depth == 49_999


def test_a_document_deeper_than_the_reader_follows_is_refused(tmp_path, capsys):
    path = tmp_path / "deep.json"
    depth = _cli.MAX_DEPTH + 1
    path.write_text('{"a": ' + '["x", ' * (depth - 1) + "1" + "]" * (depth - 1) + "}")
    assert _cli.main(["junit", str(path)]) == 2
    assert error_line(capsys) == f"kivra-report: {path}: nested 100,001 levels deep; this reader follows at most 100,000"


def _document_of(opener):
    with opener() as doc:
        tasks = list(doc.tasks())
        return {**doc.top, "report": {**doc.head, "tasks": tasks, **doc.tail}}


def _writer(seen, text):
    def write(opener, out, logs, **options):
        seen.append((_document_of(opener), logs))
        out.write(text)
    return write


@pytest.mark.parametrize("argv,logs", [
    ([], "{here}"),
    (["--logs", "{there}"], "{there}"),
    (["--no-logs"], None),
])
@pytest.mark.parametrize("command,name", [("junit", "write_junit"), ("html", "write_html")])
def test_exports_are_given_the_logs_folder(command, name, argv, logs, results, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(export, name, _writer(seen, b"page"))
    there = tmp_path / "logs"
    there.mkdir()
    monkeypatch.chdir(there)  # a relative RESULTS is still its own folder
    argv = [a.format(there=there) for a in argv]
    assert _cli.main([command, os.path.relpath(results), "-o", str(tmp_path / "out"), *argv]) == 0
    assert seen == [(DOC, logs and logs.format(here=tmp_path, there=there))]
    assert (tmp_path / "out").read_bytes() == b"page"


def test_standard_input_takes_its_logs_from_the_current_folder(tmp_path, monkeypatch, capsysbinary):
    seen = []
    monkeypatch.setattr(export, "write_junit", _writer(seen, b"xml"))
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(json.dumps(DOC).encode())))
    monkeypatch.chdir(tmp_path)
    assert _cli.main(["junit", "-"]) == 0
    assert seen == [(DOC, str(tmp_path))]
    assert capsysbinary.readouterr().out == b"xml"


@pytest.mark.parametrize("argv,message", [
    (["--logs", "{missing}"], "kivra-report: {missing}: no such folder (given to --logs)"),
    (["--logs", "{results}"], "kivra-report: {results}: no such folder (given to --logs)"),
])
def test_logs_must_be_a_folder(argv, message, results, tmp_path, capsys):
    names = {"missing": tmp_path / "missing", "results": results}
    argv = [a.format(**names) for a in argv]
    assert _cli.main(["html", str(results), *argv]) == 2
    assert error_line(capsys) == message.format(**names)


# --- arguments, help, version, faults -----------------------------------------

@pytest.mark.parametrize("argv", [["bogus"], ["junit"], ["html", "a", "b"], ["recover"],
                                  ["junit", "r.json", "--logs", "d", "--no-logs"], ["--bogus"]])
def test_bad_arguments_are_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(argv)
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("kivra-report") and ": error: " in err
    assert "(usage: kivra-report" in err


def test_no_command_prints_the_usage_and_exits_2(capsys):
    assert _cli.main([]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("usage: kivra-report ")
    assert all(name in captured.err for name in ("junit", "html", "recover"))


def test_version(capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(["--version"])
    assert exc.value.code == 0
    assert capsys.readouterr().out == f"kivra-report {importlib.metadata.version('kivra-reporter')}\n"


def test_help_lists_the_subcommands(capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(["--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert all(name in out for name in ("junit", "html", "recover", "--version"))


@pytest.mark.parametrize("debug", [None, "1"])
def test_an_internal_fault_is_one_line_asking_for_a_report(debug, results, monkeypatch, capsys):
    def broken(opener, out, logs, **options):
        raise KeyError("boom")

    monkeypatch.setattr(export, "write_junit", broken)
    if debug is None:
        monkeypatch.delenv(_cli.DEBUG_ENV, raising=False)
    else:
        monkeypatch.setenv(_cli.DEBUG_ENV, debug)
    assert _cli.main(["junit", str(results)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert lines[-1] == ("kivra-report: internal error, please report it: KeyError: 'boom' "
                         "(KIVRA_REPORT_DEBUG=1 shows where)")
    assert ("Traceback (most recent call last):" in captured.err) == (debug is not None)
    assert len(lines) == 1 or debug is not None


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "kivra-report")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, check=False)
    assert proc.returncode == 0 and "recover" in proc.stdout


# --- recover ------------------------------------------------------------------

@pytest.mark.parametrize("argv,expected", [
    (["recover", "{journal}"], ("{journal}", False, "{folder}")),
    (["recover", "{journal}", "--out", "{other}", "--salvage"], ("{journal}", True, "{other}")),
])
def test_recover_hands_over_to_the_journal_module(argv, expected, journal_file, tmp_path, monkeypatch, capsys):
    names = {"journal": journal_file, "folder": tmp_path, "other": tmp_path / "other"}
    (tmp_path / "other").mkdir()
    calls = []
    real_rebuild = journal.rebuild
    monkeypatch.setattr(journal, "rebuild", lambda path, salvage: calls.append((path, salvage)) or
                        real_rebuild(path, salvage))
    monkeypatch.setattr(journal, "write_documents", lambda rec, out_dir: calls.append(out_dir) or "{}")
    assert _cli.main([a.format(**names) for a in argv]) == 0
    journal_path, salvage, out_dir = (e.format(**names) if isinstance(e, str) else e for e in expected)
    assert calls == [(journal_path, salvage), out_dir]
    assert capsys.readouterr().out == (f"{journal_path}: 4 nodes recovered, 1 complete, 3 interrupted; "
                                       f"documents in {out_dir}\n")


def test_recover_writes_through_no_planted_symlink(journal_file, tmp_path, capsys):
    victims = tmp_path / "victims"
    victims.mkdir()
    for name in DOCUMENTS:
        (victims / name).write_bytes(b"victim")
        (tmp_path / name).symlink_to(victims / name)
    assert _cli.main(["recover", str(journal_file)]) == 0
    assert [(victims / name).read_bytes() for name in DOCUMENTS] == [b"victim"] * 4
    assert not any((tmp_path / name).is_symlink() for name in DOCUMENTS)

    reference = tmp_path / "reference"
    reference.mkdir()
    from kivra.reporter.chronicle import Chronicle

    rec = journal.rebuild(journal_file)
    Chronicle(str(reference), rec.campaign).generate_xml(None, None)
    (reference / "results.json").write_text(rec.campaign.dump_json())
    (reference / "results.yaml").write_text(rec.campaign.dump_yaml())
    for name in DOCUMENTS:
        assert (tmp_path / name).read_bytes() == (reference / name).read_bytes(), name
    # Neither the temporary files nor the XML's private folder are left.
    assert sorted(os.listdir(tmp_path)) == sorted([*DOCUMENTS, "job.journal", "victims", "reference"])


@pytest.mark.parametrize("argv,logs", [
    ([], "{folder}"),
    (["--logs", "{other}"], "{other}"),
    (["--no-logs"], None),
])
def test_recover_exports(argv, logs, journal_file, tmp_path, monkeypatch, capsys):
    names = {"folder": tmp_path, "other": tmp_path / "out"}
    out = tmp_path / "out"
    out.mkdir()
    seen = []
    for name in ("write_junit", "write_html"):
        real = getattr(export, name)
        monkeypatch.setattr(export, name, lambda opener, out, logs, real=real: seen.append(logs) or real(opener, out, logs=logs))
    argv = [a.format(**names) for a in argv]
    assert _cli.main(["recover", str(journal_file), "--out", str(out), "--exports", *argv]) == 0
    logs = logs and logs.format(**names)
    assert seen == [logs, logs]
    document = json.loads((out / "results.json").read_text())
    monkeypatch.undo()
    assert (out / "junit.xml").read_bytes() == export.to_junit(document, logs=logs)
    assert (out / "report.html").read_bytes() == export.to_html(document, logs=logs)
    assert capsys.readouterr().out.endswith(f"; documents in {out}\n")


def test_recover_logs_go_with_exports(journal_file, capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(["recover", str(journal_file), "--logs", "."])
    assert exc.value.code == 2
    assert error_line(capsys).startswith("kivra-report recover: error: --logs and --no-logs go with --exports (usage: ")


NOTHING = "the job stopped before it recorded anything"


@pytest.mark.parametrize("cut,status,reason", [
    (lambda raw: b"", 1, f"empty file: {NOTHING}"),
    (lambda raw: raw[:20], 1, f"{NOTHING} (its header is incomplete)"),
    (lambda raw: put_together_bytes(raw, []), 1, f"{NOTHING} (it holds only its header)"),
    (lambda raw: raw[:PAGE - 8] + bytes(8) + raw[PAGE:PAGE + 10], 1,  # written with write()
     f"{NOTHING} (its first record is incomplete)"),
    (lambda raw: put_together_bytes(raw, committed_lines(raw)[:1] + [b"garbage"] + committed_lines(raw)[1:]), 1,
     "damaged record: not JSON (Expecting value: line 1 column 1 (char 0)); "
     "--salvage recovers what comes before it"),
    (lambda raw: b"hello\n", 2, "is not a kivra-reporter journal"),
])
def test_recover_says_what_is_wrong_with_the_journal(cut, status, reason, journal_file, capsys):
    journal_file.write_bytes(cut(journal_file.read_bytes()))
    assert _cli.main(["recover", str(journal_file)]) == status
    line = error_line(capsys)
    where = f"{journal_file}:3" if "damaged" in reason else journal_file
    assert line == f"kivra-report: {where}: {reason}"
    assert os.listdir(journal_file.parent) == ["job.journal"]


@pytest.mark.parametrize("make,reason", NOT_REGULAR, ids=["socket", "device", "directory"])
def test_recover_refuses_a_journal_that_is_not_a_regular_file(make, reason, tmp_path, capsys):
    path = make(tmp_path)
    assert _cli.main(["recover", str(path), "--out", str(tmp_path)]) == 2
    assert error_line(capsys) == f"kivra-report: {path}: {reason.replace(FIFO_HINT, '')}"


def test_recover_into_a_missing_folder(journal_file, tmp_path, capsys):
    out = tmp_path / "no" / "such"
    assert _cli.main(["recover", str(journal_file), "--out", str(out)]) == 2
    assert error_line(capsys) == f"kivra-report: cannot write into {out}: no such folder"

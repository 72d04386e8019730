"""The kivra-report command: subcommands, output files, exit statuses and
one-line errors."""

import json
import os
import subprocess
import sys
import types

import pytest

from kivra.reporter import _cli, export

DOC = {"version": "3.4", "report": {"id": "job", "name": "job", "host": "h", "tasks": [
    {"type": "Task", "id": "s", "name": "s", "sections": [
        {"type": "Testcase", "name": "tc", "runtime": 1.0, "result": {"value": "failed", "reason": "r"}}]}]}}


@pytest.fixture
def results(tmp_path):
    path = tmp_path / "results.json"
    path.write_text(json.dumps(DOC))
    return path


@pytest.mark.parametrize("command,make", [("junit", export.to_junit), ("html", export.to_html)])
def test_export_writes_the_file(command, make, results, tmp_path, capsys):
    out = tmp_path / ("out." + command)
    assert _cli.main([command, str(results), "-o", str(out)]) == 0
    assert out.read_bytes() == make(DOC)
    assert capsys.readouterr().err == ""
    # Written through a temporary file that is gone afterwards.
    assert sorted(os.listdir(tmp_path)) == sorted(["results.json", out.name])


def test_export_to_standard_output(results):
    proc = subprocess.run([sys.executable, "-m", "kivra.reporter", "junit", str(results)],
                          capture_output=True, check=False)
    assert proc.returncode == 0
    assert proc.stdout == export.to_junit(DOC)


@pytest.mark.parametrize("content,message", [
    (None, "cannot read"),
    (b"{not json", "is not a JSON document"),
    (b"\xff\xfe", "is not a JSON document"),
    (b"[1, 2]", "not a results document"),
    (b'{"version": "3.4"}', 'no "report" mapping'),
])
@pytest.mark.parametrize("command", ["junit", "html"])
def test_unusable_input_is_exit_2_with_one_line(command, content, message, tmp_path):
    path = tmp_path / "results.json"
    if content is not None:
        path.write_bytes(content)
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-m", "kivra.reporter", command, str(path), "-o", str(out)],
                          capture_output=True, text=True, check=False)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kivra-report: ") and message in lines[0]
    assert "Traceback" not in proc.stderr
    assert not out.exists()


@pytest.mark.parametrize("argv", [[], ["bogus"], ["junit"], ["html", "a", "b"], ["recover"]])
def test_bad_arguments_are_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(argv)
    assert exc.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("kivra-report") and ": error: " in err


def test_help_lists_the_subcommands(capsys):
    with pytest.raises(SystemExit) as exc:
        _cli.main(["--help"])
    assert exc.value.code == 0
    out = capsys.readouterr().out
    assert all(name in out for name in ("junit", "html", "recover"))


def test_unwritable_output_is_exit_2(results, tmp_path, capsys):
    target = tmp_path / "no-such-dir" / "out.xml"
    assert _cli.main(["junit", str(results), "-o", str(target)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "cannot write" in err


@pytest.mark.parametrize("argv,expected", [
    (["recover", "job.journal"], ("job.journal", None, False)),
    (["recover", "j", "--out", "dir", "--salvage"], ("j", "dir", True)),
])
@pytest.mark.parametrize("status", [0, 1])
def test_recover_hands_over_to_the_journal_module(argv, expected, status, monkeypatch):
    calls = []
    fake = types.ModuleType("kivra.reporter.journal")
    fake.run_recover = lambda journal, out_dir, salvage: calls.append((journal, out_dir, salvage)) or status
    monkeypatch.setitem(sys.modules, "kivra.reporter.journal", fake)
    assert _cli.main(argv) == status
    assert calls == [expected]


def test_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "kivra-report")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, check=False)
    assert proc.returncode == 0 and "recover" in proc.stdout

import argparse
import json
import re
import subprocess
import sys
from importlib.metadata import EntryPoint

import pytest

import kivra.cli.main as front
from kivra.cli.base import ERROR, Subcommand

from cli_output import error_line


class CheckFile(Subcommand):
    """Accepts a JSON file unless it holds {"reject": true}; {"status": N}
    makes run return N; {"raise": true} raises RuntimeError."""

    name = "check"
    help = "check a small json file"
    usage = "{prog} [file]"
    description = "\nChecks the file.\n    Indented line kept as written.\n"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.parser.add_argument("file", metavar="[file]", type=str, help="file to check")

    def run(self, args):
        with open(args.file, encoding="utf-8") as stream:
            doc = json.loads(stream.read())
        if doc.get("raise"):
            raise RuntimeError("from run")
        if doc.get("reject"):
            print("rejected")
            return ERROR
        if "status" in doc:
            return doc["status"]
        print(f"{args.file} accepted")
        return None


class Greet(Subcommand):
    name = "greet"
    help = "say hello"

    def run(self, args):
        print("hello")


def _entry(name, target):
    return EntryPoint(name=name, value=target, group=front.ENTRY_POINT_GROUP)


@pytest.fixture
def installed(monkeypatch):
    """Replace the installed entry points by the given ones."""

    def install(*entries):
        monkeypatch.setattr(front, "entry_points", lambda group: list(entries) if group == front.ENTRY_POINT_GROUP else [])

    install(_entry("check", f"{__name__}:CheckFile"), _entry("greet", f"{__name__}:Greet"))
    return install


@pytest.fixture
def write(tmp_path):
    def write(content, name="doc.json"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return str(path)

    return write


def test_help_lists_subcommands_with_their_help(installed, capsys):
    assert front.main(["--help"]) == 0
    out = capsys.readouterr().out
    assert "usage: kivra" in out
    assert "check a small json file" in out and "say hello" in out


def test_subcommand_help_uses_usage_template_and_raw_description(installed, capsys):
    assert front.main(["check", "--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("usage: kivra check [file]\n")
    assert "\n    Indented line kept as written.\n" in out
    assert "file to check" in out


def test_no_subcommand_prints_help_and_exits_2(installed, capsys):
    assert front.main([]) == 2
    captured = capsys.readouterr()
    assert "usage: kivra" in captured.err and "check" in captured.err
    assert captured.out == ""


@pytest.mark.parametrize(
    "argv, start",
    [
        (["nosuch"], "kivra: error: argument SUBCOMMAND: invalid choice: 'nosuch'"),
        (["check"], "kivra check: error: the following arguments are required: [file]"),
        (["check", "a", "b"], "kivra check: error: unrecognized arguments: b"),
        (["greet", "--loud"], "kivra greet: error: unrecognized arguments: --loud"),
    ],
)
def test_command_line_errors_exit_2_with_one_line(installed, capsys, argv, start):
    assert front.main(argv) == 2
    line = error_line(capsys)
    # The usage closes the line, as argparse would print it above.
    assert line.startswith(start + " ") and re.search(r" \(usage: kivra( \w+)? .*\)$", line), line


@pytest.mark.parametrize(
    "content, status, out",
    [
        ('{"ok": 1}', 0, "{path} accepted\n"),
        ('{"reject": true}', ERROR, "rejected\n"),
        ('{"status": 7}', 7, ""),
    ],
)
def test_exit_status_follows_run(installed, write, capsys, content, status, out):
    path = write(content)
    assert front.main(["check", path]) == status
    assert capsys.readouterr().out == out.format(path=path)


def test_error_constant_is_a_failure_status():
    assert ERROR == 1


@pytest.mark.parametrize(
    "content, reason",
    [
        ("", "empty file"),
        ("  \n", "empty file (only white space)"),
        ("{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        (b"\xff\xfe{}", "is UTF-16 or UTF-32 text; results files are UTF-8"),
        (b"\xef\xbb\xbf{}", "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"),
        (b'{"a": "\xff"}', "is not UTF-8 text (byte 0xff at offset 7); results files are UTF-8"),
    ],
)
def test_bad_content_is_one_line_on_stderr(installed, write, capsys, content, reason):
    path = write(content)
    assert front.main(["check", path]) == 2
    assert error_line(capsys) == f"kivra check: error: {path}: {reason}"


@pytest.mark.parametrize("opening, closing", [("[", "]"), ('{"a":', "}")], ids=["arrays", "objects"])
def test_too_deeply_nested_content_is_one_line_on_stderr(installed, write, capsys, opening, closing):
    # Deeper than the JSON reader follows on any interpreter: it ends in
    # RecursionError, which is bad input like any other.
    depth = 100_000
    path = write(opening * depth + "1" + closing * depth)
    assert front.main(["check", path]) == 2
    line = error_line(capsys)
    # The reason in brackets is the interpreter's own ("maximum recursion
    # depth exceeded ...", or 3.14's "Stack overflow ...").
    assert re.fullmatch(rf"kivra check: error: {re.escape(path)}: nested too deeply to read \(.+\)", line)


def test_recursion_error_without_file_is_still_one_line(installed, capsys, monkeypatch):
    def deep(self, args):
        raise RecursionError("maximum recursion depth exceeded")

    monkeypatch.setattr(Greet, "run", deep)
    assert front.main(["greet"]) == 2
    assert error_line(capsys) == "kivra greet: error: nested too deeply to read (maximum recursion depth exceeded)"


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda tmp: tmp / "missing.json", "No such file or directory"),
        (lambda tmp: tmp, "Is a directory"),
    ],
)
def test_unopenable_file_is_one_line_with_strerror(installed, tmp_path, capsys, make, reason):
    path = str(make(tmp_path))
    assert front.main(["check", path]) == 2
    assert error_line(capsys) == f"kivra check: error: {path}: {reason}"


def test_relative_path_is_reported_as_given(installed, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert front.main(["check", "nope.json"]) == 2
    assert error_line(capsys) == "kivra check: error: nope.json: No such file or directory"


def test_other_exceptions_are_not_swallowed(installed, write):
    path = write('{"raise": true}')
    with pytest.raises(RuntimeError, match="from run"):
        front.main(["check", path])


def test_broken_entry_point_is_skipped_with_a_warning(installed, capsys):
    installed(
        _entry("broken", "kivra_no_such_module_for_tests:Thing"),
        _entry("greet", f"{__name__}:Greet"),
    )
    assert front.main(["greet"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "hello\n"
    assert "warning" in captured.err and "broken" in captured.err
    assert "Traceback" not in captured.err


def test_duplicate_subcommand_name_is_skipped(installed, capsys):
    installed(_entry("greet", f"{__name__}:Greet"), _entry("greet2", f"{__name__}:Greet"))
    assert front.main(["greet"]) == 0
    assert "greet2" in capsys.readouterr().err


def test_standalone_parser_without_subparsers():
    command = CheckFile()
    assert isinstance(command.parser, argparse.ArgumentParser)
    assert command.parser.prog == "kivra check"
    assert command.parser.format_usage() == "usage: kivra check [file]\n"
    assert command.parser.parse_args(["x.json"]).file == "x.json"


def test_base_run_is_abstract():
    with pytest.raises(NotImplementedError):
        Subcommand.run(Greet(), argparse.Namespace())


def test_python_dash_m_kivra_runs_the_front_end():
    done = subprocess.run(
        [sys.executable, "-m", "kivra", "--help"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: kivra")
    assert "Traceback" not in done.stderr


def test_installed_results_subcommand_through_the_front_end(write, capsys):
    pytest.importorskip("kivra.reporter.commands")
    good = write('{"version": "3.4", "report": {"type": "Campaign", "id": 1, "fullid": 1, "idlist": [1]}}', "good.json")
    bad = write('{"version": "3.4", "report": {"type": "Campaign", "id": 1, "fullid": 1, "idlist": [1], "x": 0}}', "bad.json")
    assert front.main(["results", good]) == 0
    assert capsys.readouterr().out == f"{good} accepted\n"
    assert front.main(["results", bad]) == ERROR
    assert capsys.readouterr().out == "$.report.x: unexpected key\n"
    assert front.main(["results", write("[", "broken.json")]) == 2
    assert error_line(capsys).startswith("kivra results: error: ")

"""The `results` subcommand: checks a results JSON file."""

import argparse
import builtins
import io
import json
import locale
import logging
import os
import shutil
import socket
import subprocess
import sys

import pytest

from kivra.cli import base
from kivra.reporter import _cli, commands, schema

VALID = {
    "version": "3.4",
    "report": {"type": "Campaign", "id": "job", "fullid": "job", "idlist": ["job"]},
}
INVALID = {"version": "3.4", "report": {"type": "Campaign"}}


def ns(path):
    return argparse.Namespace(file=str(path))


@pytest.fixture
def write(tmp_path):
    def write(content, name="results.json"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        return path

    return write


@pytest.fixture
def opened(monkeypatch):
    """The file objects that run() opens, through the builtin open."""
    files = []
    real_open = builtins.open

    def spy_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        files.append((args, kwargs, f))
        return f

    monkeypatch.setattr(builtins, "open", spy_open)
    return files


@pytest.fixture
def command():
    return commands.ValidateResultsFile()


def test_namespace_order_and_imports():
    public = [k for k in vars(commands) if not k.startswith("__")]
    assert public == [
        "logging",
        "json",
        "Subcommand",
        "ERROR",
        "validate",
        "logger",
        "DEVICE_ATTRIBUTES_TO_CHECK",
        "ValidateResultsFile",
    ]
    assert commands.logging is logging
    assert commands.json is json
    assert commands.Subcommand is base.Subcommand
    assert commands.ERROR is base.ERROR
    assert commands.validate is schema.validate
    assert commands.logger is logging.getLogger("kivra.reporter.commands")
    assert commands.DEVICE_ATTRIBUTES_TO_CHECK == ["type", "os", "platform"]
    assert type(commands.DEVICE_ATTRIBUTES_TO_CHECK) is list


def test_class_shape():
    cls = commands.ValidateResultsFile
    assert cls.__bases__ == (base.Subcommand,)
    assert issubclass(cls, base.Subcommand)
    assert type(cls) is type(base.Subcommand)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "ValidateResultsFile",
        "ValidateResultsFile",
        "kivra.reporter.commands",
    )
    assert cls.__doc__ == "\n    Validates that a results file is loadable\n    "
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == ["name", "help", "usage", "description", "__init__", "run"]
    assert cls.name == "results"
    assert cls.help == "validate your results file json syntax"
    assert cls.usage == "{prog} [file]"
    assert cls.description == (
        "\nValidates the provided results json file for syntax and content completeness.\n    "
    )


def test_init_passes_arguments_to_base_and_adds_file_argument():
    front = argparse.ArgumentParser(prog="kivra")
    sub = front.add_subparsers(dest="subcommand")
    command = commands.ValidateResultsFile(sub, prog="kivra")
    assert vars(command) == {"parser": command.parser}
    args = front.parse_args(["results", "some/file.json"])
    assert (args.subcommand, args.file) == ("results", "some/file.json")
    [action] = [a for a in command.parser._actions if a.dest == "file"]
    assert (action.metavar, action.type, action.help) == ("[file]", str, "Results JSON file to validate")
    assert action.option_strings == []


def test_init_calls_next_init_in_the_mro():
    seen = []

    class Mixin(base.Subcommand):
        def __init__(self, *args, **kwargs):
            seen.append((type(self).__name__, args, kwargs))
            super().__init__(*args, **kwargs)

    class Derived(commands.ValidateResultsFile, Mixin):
        pass

    command = Derived(prog="tool")
    assert seen == [("Derived", (), {"prog": "tool"})]
    assert command.parser.prog == "tool results"
    assert command.parser.parse_args(["x.json"]).file == "x.json"


def test_init_errors_of_the_base_propagate():
    with pytest.raises(TypeError):
        commands.ValidateResultsFile(unknown_keyword=1)


def test_accepted_file(write, command, capsys, opened):
    path = write(json.dumps(VALID))
    assert command.run(ns(path)) is None
    assert capsys.readouterr().out == f"{path} accepted\n"
    [(args, kwargs, f)] = opened
    assert (args, kwargs) == ((str(path), "r"), {})
    assert f.closed


def test_relative_path_is_printed_as_given(write, command, capsys, monkeypatch):
    path = write(json.dumps(VALID))
    monkeypatch.chdir(path.parent)
    assert command.run(ns(path.name)) is None
    assert capsys.readouterr().out == "results.json accepted\n"


def test_rejected_file_prints_findings(write, command, capsys, opened):
    path = write(json.dumps(INVALID))
    assert command.run(ns(path)) is commands.ERROR
    out = capsys.readouterr().out
    assert out == str(schema.validate(INVALID)) + "\n"
    assert "accepted" not in out
    assert len(out.splitlines()) == 3  # id, fullid and idlist are missing
    assert opened[0][2].closed


@pytest.mark.parametrize(
    "result, printed",
    [
        ([], "[]\n"),
        ("", "\n"),
        (0, "0\n"),
        (False, "False\n"),
        (["one", "two"], "['one', 'two']\n"),
    ],
    ids=["empty-list", "empty-string", "zero", "false", "list"],
)
def test_any_result_other_than_none_rejects(write, command, capsys, monkeypatch, result, printed):
    monkeypatch.setattr(commands, "validate", lambda doc: result)
    assert command.run(ns(write("{}"))) is commands.ERROR
    assert capsys.readouterr().out == printed


def test_comparison_with_none_uses_the_result_s_own_inequality(write, command, capsys, monkeypatch):
    class EqualsEverything:
        def __ne__(self, other):
            return False

    monkeypatch.setattr(commands, "validate", lambda doc: EqualsEverything())
    path = write("{}")
    assert command.run(ns(path)) is None
    assert capsys.readouterr().out == f"{path} accepted\n"


@pytest.mark.parametrize("content, parsed", [("[1, 2]", [1, 2]), ("42", 42), ('"text"', "text"), ("null", None)])
def test_any_json_value_is_handed_to_the_checker(write, command, monkeypatch, content, parsed):
    seen = []
    monkeypatch.setattr(commands, "validate", lambda doc: seen.append(doc))
    assert command.run(ns(write(content))) is None
    assert seen == [parsed]


def test_module_names_are_read_at_call_time(write, command, capsys, monkeypatch):
    class FakeJson:
        @staticmethod
        def loads(text):
            return ("parsed", text)

    seen = []
    monkeypatch.setattr(commands, "json", FakeJson)
    monkeypatch.setattr(commands, "validate", lambda doc: seen.append(doc) or "bad")
    monkeypatch.setattr(commands, "ERROR", "rejected")
    assert command.run(ns(write("not json at all"))) == "rejected"
    assert seen == [("parsed", "not json at all")]
    assert capsys.readouterr().out == "bad\n"


def test_file_is_open_while_the_checker_runs(write, command, monkeypatch, opened):
    states = []
    monkeypatch.setattr(commands, "validate", lambda doc: states.append(opened[0][2].closed))
    command.run(ns(write("{}")))
    assert states == [False]
    assert opened[0][2].closed


def _undecodable():
    """Bytes that the default text encoding cannot decode."""
    encoding = locale.getpreferredencoding(False)
    for candidate in (b'{"a": "\xff\xfe\xc3"}', b"\x81\x8d\x8f\x90\x9d"):
        try:
            candidate.decode(encoding)
        except UnicodeDecodeError:
            return candidate
    pytest.skip(f"default encoding {encoding} decodes every byte")


@pytest.mark.parametrize(
    "content, error",
    [
        ("", json.JSONDecodeError),
        ("   \n", json.JSONDecodeError),
        ('{"a": 1', json.JSONDecodeError),
        ("{'a': 1}", json.JSONDecodeError),
        (None, UnicodeDecodeError),
    ],
    ids=["empty", "blank", "truncated", "single-quotes", "undecodable"],
)
def test_unreadable_content_raises_before_the_checker(write, command, capsys, monkeypatch, opened, content, error):
    called = []
    monkeypatch.setattr(commands, "validate", lambda doc: called.append(doc))
    with pytest.raises(error):
        command.run(ns(write(_undecodable() if content is None else content)))
    assert called == []
    assert capsys.readouterr().out == ""
    assert opened[0][2].closed


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda tmp: tmp / "missing.json", FileNotFoundError),
        (lambda tmp: tmp, IsADirectoryError),
    ],
    ids=["missing", "directory"],
)
def test_unopenable_file_raises_os_error(tmp_path, command, capsys, make, error):
    path = make(tmp_path)
    with pytest.raises(error) as info:
        command.run(ns(path))
    assert info.value.filename == str(path)
    assert capsys.readouterr().out == ""


def unix_socket(tmp_path):
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
    return path


@pytest.mark.parametrize(
    "make, reason",
    [
        (unix_socket, "is a socket, not a regular file"),
        (lambda tmp: "/dev/null", "is a character device, not a regular file"),
    ],
    ids=["socket", "device"],
)
def test_a_special_file_is_refused_before_it_is_opened(tmp_path, command, capsys, opened, make, reason):
    path = str(make(tmp_path))
    with pytest.raises(shutil.SpecialFileError) as info:
        command.run(ns(path))
    assert (info.value.errno, info.value.strerror, info.value.filename) == (None, reason, path)
    assert opened == []
    assert capsys.readouterr().out == ""


def test_checker_error_propagates_and_file_is_closed(write, command, capsys, monkeypatch, opened):
    def broken(doc):
        raise KeyError("checker bug")

    monkeypatch.setattr(commands, "validate", broken)
    with pytest.raises(KeyError, match="checker bug"):
        command.run(ns(write("{}")))
    assert opened[0][2].closed
    assert capsys.readouterr().out == ""


class Manager:
    """A file stand-in that records how the with-block used it."""

    def __init__(self, text, exit_result=None, exit_error=None):
        self.text = text
        self.exit_result = exit_result
        self.exit_error = exit_error
        self.events = []

    def __enter__(self):
        self.events.append("enter")
        return io.StringIO(self.text)

    def __exit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, exc))
        if self.exit_error is not None:
            raise self.exit_error
        return self.exit_result


def test_with_block_protocol(command, monkeypatch):
    mgr = Manager('{"a": 1}')
    monkeypatch.setattr(builtins, "open", lambda *a, **k: mgr)
    monkeypatch.setattr(commands, "validate", lambda doc: None)
    assert command.run(ns("x")) is None
    assert mgr.events == ["enter", ("exit", None, None)]


def test_with_block_gets_the_error_and_reraises_it(command, monkeypatch):
    mgr = Manager("{")
    monkeypatch.setattr(builtins, "open", lambda *a, **k: mgr)
    with pytest.raises(json.JSONDecodeError) as info:
        command.run(ns("x"))
    assert mgr.events == ["enter", ("exit", json.JSONDecodeError, info.value)]
    assert info.value.__traceback__ is not None


def test_error_raised_by_exit_has_the_body_error_as_context(command, monkeypatch):
    mgr = Manager("{", exit_error=RuntimeError("close failed"))
    monkeypatch.setattr(builtins, "open", lambda *a, **k: mgr)
    with pytest.raises(RuntimeError, match="close failed") as info:
        command.run(ns("x"))
    assert isinstance(info.value.__context__, json.JSONDecodeError)


def test_suppressed_error_leaves_no_result(command, monkeypatch, capsys):
    mgr = Manager("{", exit_result=True)
    monkeypatch.setattr(builtins, "open", lambda *a, **k: mgr)
    with pytest.raises(UnboundLocalError):
        command.run(ns("x"))
    assert capsys.readouterr().out == ""


def test_args_without_file_raise_attribute_error(command):
    with pytest.raises(AttributeError):
        command.run(argparse.Namespace(path="x"))


# Through the front end, as a user runs it.


def kivra(*argv, cwd=None, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "kivra", *argv],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "PYTHONIOENCODING": "utf-8"},
        **kwargs,
    )


def test_front_end_accepts(write):
    path = write(json.dumps(VALID))
    done = kivra("results", str(path))
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{path} accepted\n", "")


def test_front_end_rejects_with_status_1(write):
    path = write(json.dumps(INVALID))
    done = kivra("results", str(path))
    assert done.returncode == commands.ERROR == 1
    assert done.stdout == str(schema.validate(INVALID)) + "\n"
    assert done.stderr == ""


@pytest.mark.parametrize(
    "content, reason",
    [
        ("", "empty file"),
        ("[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"),
        (None, "No such file or directory"),
    ],
    ids=["empty", "malformed", "missing"],
)
def test_front_end_bad_input_exits_2_with_one_line(tmp_path, content, reason):
    path = tmp_path / "results.json"
    if content is not None:
        path.write_text(content, encoding="utf-8")
    done = kivra("results", str(path))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == f"kivra results: error: {path}: {reason}\n"


@pytest.mark.parametrize("depth", [1000, 100_000])
def test_front_end_too_deeply_nested_file_exits_2_with_one_line(tmp_path, depth):
    # How deep the JSON reader follows depends on the interpreter (3.11
    # counts frames, 3.14 measures the C stack): 1,000 is too deep for the
    # one and a plain document for the other, 100,000 too deep for both.
    text = "[" * depth + "]" * depth
    try:
        json.loads(text)
        readable = True
    except RecursionError:
        readable = False
    assert depth < 100_000 or not readable
    path = tmp_path / "deep.json"
    path.write_text(text, encoding="utf-8")
    done = kivra("results", str(path))
    assert "Traceback" not in done.stderr
    if readable:
        # Parsed: a list is no document, which the checker says.
        assert (done.returncode, done.stderr) == (1, "")
        assert done.stdout.startswith("$: [[[")
        return
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"kivra results: error: {path}: nested too deeply to read (")
    assert done.stderr.count("\n") == 1


def test_front_end_directory_exits_2(tmp_path):
    done = kivra("results", str(tmp_path))
    assert done.returncode == 2
    assert done.stderr == f"kivra results: error: {tmp_path}: Is a directory\n"


@pytest.mark.parametrize("how", ["fifo", "pipe"])
def test_front_end_refuses_a_fifo_at_once(tmp_path, how):
    # Opened, a FIFO with no writer blocks for ever; a pipe handed over as
    # /dev/fd/N (bash's <(...)) is no regular file either.
    r, w = os.pipe()
    os.write(w, json.dumps(VALID).encode())
    os.close(w)
    path = f"/dev/fd/{r}"
    if how == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
    try:
        done = kivra("results", path, pass_fds=(r,), timeout=20)
    finally:
        os.close(r)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"kivra results: error: {path}: is a FIFO or pipe, not a regular file\n"


ENCODINGS = [
    (b"", "empty file"),
    (b"\n \t\r\n", "empty file (only white space)"),
    (b'\xef\xbb\xbf{"version": "3.4"}', "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"),
    ('{"version": "3.4"}'.encode("utf-16"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"version": "3.4"}'.encode("utf-16-le"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"version": "3.4"}'.encode("utf-16-be"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"version": "3.4"}'.encode("utf-32"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"version": "3.4"}'.encode("utf-32-le"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"version": "3.4"}'.encode("utf-32-be"), "is UTF-16 or UTF-32 text; results files are UTF-8"),
    ('{"id": "café"}'.encode("latin-1"), "is not UTF-8 text (byte 0xe9 at offset 11); results files are UTF-8"),
    (b'\xef\xbb\xbf{"id": "\xe9"}', "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"),
]


@pytest.mark.parametrize("content, reason", ENCODINGS)
def test_both_commands_say_the_same_of_a_file_that_is_not_utf8_json(write, capsys, content, reason):
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("run() reads with the default encoding, which is not UTF-8 here")
    from kivra.cli import main as front

    path = write(content)
    assert front.main(["results", str(path)]) == 2
    assert _cli.main(["junit", str(path)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [f"kivra results: error: {path}: {reason}", f"kivra-report: {path}: {reason}"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["results", "a", "b"], "kivra results: error: unrecognized arguments: b (usage: kivra results [file])"),
        (["results"], "kivra results: error: the following arguments are required: [file] (usage: kivra results [file])"),
        (["results", "--bogus", "x"], "kivra results: error: unrecognized arguments: --bogus (usage: kivra results [file])"),
    ],
)
def test_front_end_argument_errors_are_one_line(argv, message):
    done = kivra(*argv)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")


def test_front_end_lists_the_subcommand():
    done = kivra("--help")
    assert done.returncode == 0
    assert "results" in done.stdout
    assert "validate your results file json syntax" in done.stdout


def test_front_end_subcommand_help():
    done = kivra("results", "--help")
    assert done.returncode == 0
    assert done.stdout.startswith(
        "usage: kivra results [file]\n"
        "\n"
        "Validates the provided results json file for syntax and content completeness.\n"
    )
    assert "[file]      Results JSON file to validate" in done.stdout


def test_front_end_missing_argument_exits_2():
    done = kivra("results")
    assert done.returncode == 2
    assert "usage: kivra results [file]" in done.stderr


@pytest.mark.parametrize("content, verdict", [("{}", None), ("{}", "bad"), ("{", None)], ids=["accepted", "rejected", "malformed"])
def test_no_reference_leaks(write, command, capsys, monkeypatch, content, verdict):
    monkeypatch.setattr(commands, "validate", lambda doc: verdict)
    args = ns(write(content))

    def run():
        try:
            command.run(args)
        except ValueError:
            pass

    # None's count moves with everything else the interpreter does; only a
    # verdict of our own making can show a leak.
    watched = [args] + ([verdict] if verdict is not None else [])
    run()  # warm up
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(300):
        run()
    capsys.readouterr()
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize(
    "setup, message",
    [
        ("sys.modules['kivra.cli.base'] = types.ModuleType('kivra.cli.base')", "cannot import name 'Subcommand'"),
        ("import kivra.reporter.schema as s; del s.validate", "cannot import name 'validate'"),
        ("sys.modules['kivra.reporter.schema'] = None", "kivra.reporter.schema"),
    ],
    ids=["no-subcommand", "no-validate", "no-schema-module"],
)
def test_missing_framework_names_fail_the_import(setup, message):
    code = (
        "import sys, types\n"
        f"{setup}\n"
        "try:\n"
        "    import kivra.reporter.commands\n"
        "except ImportError as exc:\n"
        "    chain = []\n"
        "    while exc is not None:\n"
        "        chain.append(str(exc))\n"
        "        exc = exc.__cause__ or exc.__context__\n"
        "    print(' | '.join(chain))\n"
        "else:\n"
        "    print('imported')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert message in done.stdout

"""The ``kivra`` front end.

Subcommands are classes derived from ``kivra.cli.base.Subcommand`` that
installed distributions declare in the entry-point group
"kivra.subcommands". ``main(argv)`` returns the exit status:

- 0 when the subcommand's ``run`` returns None, else what it returned;
- 2 for a command-line error, including no subcommand at all (the help is
  printed), and for a subcommand that raised OSError, UnicodeError or
  ValueError: those are bad input, such as a missing or malformed file, and
  are reported as one line on standard error, with no traceback. So is a
  RecursionError: the readers of nested data (``json.loads`` first) end in
  it on input nested deeper than the interpreter's recursion limit.

A command-line error is one line too: ``kivra NAME: error: MESSAGE (usage:
...)``. A file that is empty or not UTF-8 without a byte-order mark (what
JSON files are, RFC 8259) is named as such rather than in the decoder's
words.
"""

import argparse
import codecs
import sys
from collections.abc import Sequence
from importlib.metadata import entry_points
from typing import Optional

__all__ = ["ENTRY_POINT_GROUP", "PROG", "USAGE_ERROR", "build_parser", "discover_subcommands", "main"]

ENTRY_POINT_GROUP = "kivra.subcommands"
PROG = "kivra"
USAGE_ERROR = 2

# Exceptions that mean "the input is bad" rather than "the program is broken".
# RecursionError is what a file nested too deeply for the readers looks like.
_INPUT_ERRORS = (OSError, UnicodeError, ValueError, RecursionError)

# Results files are UTF-8 without a byte-order mark (RFC 8259); kivra-report
# says the same of its inputs.
_BOM_UTF8 = "starts with a UTF-8 byte-order mark; results files are UTF-8 without one"
_WIDE_TEXT = "is UTF-16 or UTF-32 text; results files are UTF-8"
_NOT_UTF8 = "is not UTF-8 text (byte 0x{byte:02x} at offset {offset}); results files are UTF-8"


class _Parser(argparse.ArgumentParser):
    """A parser whose errors are one line, the usage at its end (exit 2)."""

    def error(self, message):
        usage = " ".join(self.format_usage().split())
        self.exit(USAGE_ERROR, _one_line(f"{self.prog}: error: {message} ({usage})") + "\n")


def _warn(message):
    print(f"{PROG}: warning: {_one_line(message)}", file=sys.stderr)


def _one_line(text):
    return " ".join(str(text).splitlines())


def discover_subcommands():
    """The subcommand classes declared by installed distributions, as
    (entry-point name, class) pairs sorted by name. An entry point that fails
    to load is reported on standard error and left out, so one broken
    distribution does not take the other subcommands down with it."""
    found = []
    for ep in sorted(entry_points(group=ENTRY_POINT_GROUP), key=lambda ep: ep.name):
        try:
            found.append((ep.name, ep.load()))
        except Exception as exc:  # any import-time failure of a third party
            _warn(f"subcommand {ep.name!r} ({ep.value}) could not be loaded: {type(exc).__name__}: {exc}")
    return found


def build_parser(subcommands):
    """The front end's parser and a mapping of subcommand name -> instance,
    for the (name, class) pairs given."""
    parser = _Parser(prog=PROG)
    subparsers = parser.add_subparsers(dest="subcommand", title="subcommands", metavar="SUBCOMMAND")
    commands = {}
    for ep_name, cls in subcommands:
        # Older argparse lets a second parser of the same name replace the first.
        if getattr(cls, "name", None) in commands:
            _warn(f"subcommand {ep_name!r} skipped: the name {cls.name!r} is taken")
            continue
        try:
            command = cls(subparsers, prog=PROG)
        except Exception as exc:
            _warn(f"subcommand {ep_name!r} could not be set up: {type(exc).__name__}: {exc}")
            continue
        commands[command.name] = command
    return parser, commands


def _wide(head):
    """Whether a file's first bytes are UTF-16 or UTF-32: a byte-order mark,
    or a NUL among the first four (UTF-8 JSON text holds no NUL byte and
    starts with ASCII characters)."""
    return head[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE) or b"\0" in head[:4]


def _decoding_reason(exc):
    """A sentence for a file that could not be read as UTF-8 JSON text, or
    None to use the exception's own words."""
    if isinstance(exc, UnicodeDecodeError) and isinstance(exc.object, bytes):
        if exc.object.startswith(codecs.BOM_UTF8):
            return _BOM_UTF8
        if _wide(exc.object):
            return _WIDE_TEXT
        if exc.encoding.lower().replace("_", "-") in ("utf-8", "utf8"):
            return _NOT_UTF8.format(byte=exc.object[exc.start], offset=exc.start)
    doc = getattr(exc, "doc", None)  # json.JSONDecodeError's text
    if isinstance(exc, ValueError) and isinstance(doc, str):
        if not doc.strip(" \t\n\r"):
            return "empty file (only white space)" if doc else "empty file"
        if doc.startswith("\ufeff"):
            return _BOM_UTF8
        if "\0" in doc[:4]:  # the NULs of UTF-16 or UTF-32, read as UTF-8
            return _WIDE_TEXT
    return None


def _report(command, args, exc):
    path = getattr(args, "file", None)
    if isinstance(exc, OSError):
        reason = exc.strerror or str(exc)
        if path is None:
            path = exc.filename
    elif isinstance(exc, RecursionError):
        reason = f"nested too deeply to read ({exc})"
    else:
        reason = _decoding_reason(exc) or str(exc) or type(exc).__name__
    where = f"{path}: " if path is not None else ""
    print(_one_line(f"{PROG} {command.name}: error: {where}{reason}"), file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Parse ``argv`` (default: the process's arguments), run the chosen
    subcommand and return the exit status."""
    parser, commands = build_parser(discover_subcommands())
    try:
        args, extra = parser.parse_known_args(argv)
        if extra:
            # Said by the subcommand's parser, whose arguments they are not.
            where = commands.get(args.subcommand)
            (where.parser if where else parser).error(f"unrecognized arguments: {' '.join(extra)}")
    except SystemExit as stop:  # argparse's own exit: --help or a usage error
        code = stop.code
        return code if isinstance(code, int) else USAGE_ERROR
    if args.subcommand is None:
        parser.print_help(sys.stderr)
        return USAGE_ERROR
    command = commands.get(args.subcommand)
    if command is None:  # registered its parser but failed during set-up
        print(f"{PROG}: error: subcommand {args.subcommand!r} is not available", file=sys.stderr)
        return USAGE_ERROR
    try:
        status = command.run(args)
    except _INPUT_ERRORS as exc:
        _report(command, args, exc)
        return USAGE_ERROR
    return 0 if status is None else status

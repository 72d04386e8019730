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
"""

import argparse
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
    parser = argparse.ArgumentParser(prog=PROG)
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


def _report(command, args, exc):
    path = getattr(args, "file", None)
    if isinstance(exc, OSError):
        reason = exc.strerror or str(exc)
        if path is None:
            path = exc.filename
    elif isinstance(exc, RecursionError):
        reason = f"nested too deeply to read ({exc})"
    else:
        reason = str(exc) or type(exc).__name__
    where = f"{path}: " if path is not None else ""
    print(_one_line(f"{PROG} {command.name}: error: {where}{reason}"), file=sys.stderr)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Parse ``argv`` (default: the process's arguments), run the chosen
    subcommand and return the exit status."""
    parser, commands = build_parser(discover_subcommands())
    try:
        args = parser.parse_args(argv)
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

"""The `kivra-report` command: exports and recovery of results documents.

    kivra-report junit RESULTS [-o OUT] [--reruns] [--logs DIR | --no-logs]
    kivra-report html RESULTS [-o OUT] [--logs DIR | --no-logs] [--history DIR]
    kivra-report ctrf RESULTS [-o OUT]
    kivra-report merge INPUT... -o OUT [--manifest FILE] [--id NAME] [--history DIR]
    kivra-report recover JOURNAL [--out DIR] [--salvage] [--exports [--logs DIR | --no-logs]] [--history DIR]
    kivra-report history add|diff|flaky|slow|show|trend|compact ... [--store DIR]

Exit status: 0 success, 1 findings or damaged input, 2 unusable input
(including bad arguments). Errors are one line on standard error; no
tracebacks reach the user (KIVRA_REPORT_DEBUG=1 shows the traceback of an
internal fault).

Inputs are regular files, or '-' (standard input) for the exports: a FIFO
or a device named on the command line is refused before it is read, since
nothing promises that a writer comes or that the data ends. Outputs are
written whole into a new file beside the target and renamed onto it, so a
symlink planted at the target or anywhere near it is never written through.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any, BinaryIO, NoReturn

from kivra.reporter import _files
from kivra.reporter.export.stream import MAX_DEPTH  # how deep a document may nest

__all__ = ["EXIT_FINDINGS", "EXIT_OK", "EXIT_UNUSABLE", "MAX_DEPTH", "UsageError", "main"]

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_UNUSABLE = 2

DEBUG_ENV = "KIVRA_REPORT_DEBUG"


class UsageError(Exception):
    """An input the command cannot use at all (exit 2)."""


class _Parser(argparse.ArgumentParser):
    # argparse's own error path prints usage and exits 2, which matches our
    # "unusable input" status; keep it, but make the message one line.
    def error(self, message: str) -> NoReturn:
        usage = " ".join(self.format_usage().split())
        self.exit(EXIT_UNUSABLE, _one_line(f"{self.prog}: error: {message} ({usage})") + "\n")


class _Version(argparse.Action):
    """--version, looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: Any = argparse.SUPPRESS, help: str | None = None) -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: str | Sequence[Any] | None, option_string: str | None = None) -> None:
        from importlib import metadata

        try:
            version = metadata.version("kivra-reporter")
        except metadata.PackageNotFoundError:
            version = "(version unknown: the distribution is not installed)"
        print(f"kivra-report {version}")
        parser.exit(EXIT_OK)


def _one_line(text: object) -> str:
    return " ".join(str(text).splitlines())


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc) or type(exc).__name__


# --- reading and writing ----------------------------------------------------

def _logs_folder(args: argparse.Namespace, default: str) -> str | None:
    """What the exports get as logs=: a folder (str), or None."""
    if args.no_logs:
        return None
    if args.logs is None:
        return default
    folder: str = args.logs
    if not os.path.isdir(folder):
        raise UsageError(f"{folder}: no such folder (given to --logs)")
    return folder


def _opener(path: str) -> tuple[Any, contextlib.ExitStack]:
    """An Opener of the document at PATH ('-': standard input, kept in a
    temporary file so that an export may read it more than once), and the
    stack that closes what it holds."""
    from kivra.reporter.export import stream

    stack = contextlib.ExitStack()
    if path == "-":
        if sys.stdin is None:
            raise UsageError("standard input: it is closed")
        spool = stack.enter_context(tempfile.TemporaryFile(prefix="kivra-report-"))
        try:
            shutil.copyfileobj(sys.stdin.buffer, spool, 1 << 20)
        except OSError as exc:
            stack.close()
            raise UsageError(f"standard input: cannot read: {_reason(exc)}") from None

        def from_spool() -> stream.Stream:
            spool.seek(0)
            f = os.fdopen(os.dup(spool.fileno()), "rb")
            try:
                return stream.Stream(f, "standard input")
            except BaseException:
                f.close()
                raise

        opener: Callable[[], stream.Stream] = from_spool
    else:
        def opener() -> stream.Stream:
            try:
                return stream.open_stream(path)
            except _files.NotRegularFile as exc:
                hint = "" if exc.kind == "a directory" else "; to stream a results document, pipe it into '-'"
                raise UsageError(f"{path}: {exc.strerror}{hint}") from None
            except OSError as exc:
                raise UsageError(f"{path}: cannot read: {_reason(exc)}") from None

    def checked() -> Any:
        try:
            return opener()
        except stream.StreamError as exc:
            raise UsageError(str(exc)) from None

    # The first look at the input says whether it is a results document at
    # all, before anything is written.
    try:
        checked().close()
    except BaseException:
        stack.close()
        raise
    return checked, stack


@contextlib.contextmanager
def _output(out: str | None) -> Iterator[BinaryIO]:
    """Where an export writes: standard output, or OUT published whole."""
    if out is None or out == "-":
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    try:
        with _files.publishing(out) as f:
            yield f
    except _files.NotRegularFile as exc:
        hint = "; leave out -o to write to standard output" if exc.kind != "a directory" else ""
        raise UsageError(f"{out}: cannot write: {exc.strerror}{hint}") from None
    except OSError as exc:
        if exc.filename != out:
            raise
        raise UsageError(f"{out}: cannot write: {_reason(exc)}") from None


def _export(args: argparse.Namespace, name: str, **options: Any) -> int:
    from kivra.reporter import export
    from kivra.reporter.export import stream

    opener, stack = _opener(args.results)
    with stack:
        here = os.getcwd() if args.results == "-" else os.path.dirname(os.path.abspath(args.results))
        logs = _logs_folder(args, here) if hasattr(args, "no_logs") else None
        write: Callable[..., None] = getattr(export, name)
        with _output(args.out) as out:
            try:
                write(opener, out, logs=logs, **options)
            except stream.StreamError as exc:
                raise UsageError(str(exc)) from None
    return EXIT_OK


def _cmd_junit(args: argparse.Namespace) -> int:
    return _export(args, "write_junit", reruns=args.reruns)


def _cmd_html(args: argparse.Namespace) -> int:
    return _export(args, "write_html", history=args.history)


def _cmd_ctrf(args: argparse.Namespace) -> int:
    return _export(args, "write_ctrf")


def _cmd_merge(args: argparse.Namespace) -> int:
    from kivra.reporter import merge

    try:
        outcome = merge.merge(args.inputs, args.out, manifest=args.manifest, name=args.id)
    except merge.MergeError as exc:
        raise UsageError(str(exc)) from None
    for note in outcome.notes:
        print(_one_line(f"kivra-report: {note}"), file=sys.stderr)
    print(_one_line(outcome.summary))
    if args.history is not None:
        from kivra.reporter.history import cli as history_cli

        print(_one_line(history_cli.add_to_store(args.out, args.history)))
    return EXIT_FINDINGS if outcome.problems else EXIT_OK


def _cmd_recover(args: argparse.Namespace) -> int:
    if not args.exports and (args.logs is not None or args.no_logs):
        args.parser.error("--logs and --no-logs go with --exports")
    # Imported here: recovery is its own module and the exports do not need it.
    try:
        from kivra.reporter import journal
    except ModuleNotFoundError as exc:
        if exc.name != "kivra.reporter.journal":
            raise
        raise UsageError("recover: the journal module is not installed") from None

    try:
        rec = journal.rebuild(args.journal, args.salvage)
    except journal.JournalError as exc:
        hint = ""
        if exc.line == 1:  # the header page: the records after it are whole
            hint = "; --salvage keeps the complete records after it"
        elif exc.line is not None:
            hint = "; --salvage recovers what comes before it"
        print(_one_line(f"kivra-report: {exc}{hint}"), file=sys.stderr)
        return exc.status
    for note in rec.notes:
        print(_one_line(f"kivra-report: note: {note}"), file=sys.stderr)

    here = os.path.dirname(os.path.abspath(args.journal))
    out_dir = here if args.out is None else args.out
    logs = _logs_folder(args, here) if args.exports else None
    if not os.path.isdir(out_dir):
        reason = "not a folder" if os.path.exists(out_dir) else "no such folder"
        raise UsageError(f"cannot write into {out_dir}: {reason}")
    try:
        journal.write_documents(rec, out_dir)
    except journal.JournalError as exc:
        print(_one_line(f"kivra-report: {args.journal}: {exc}"), file=sys.stderr)
        return exc.status
    except OSError as exc:
        raise UsageError(f"{exc.filename or out_dir}: cannot write: {_reason(exc)}") from None
    if args.exports:
        from kivra.reporter import export

        # Read back from the file just written, one task at a time, as the
        # exports read any document.
        opener, stack = _opener(os.path.join(out_dir, "results.json"))
        with stack:
            for name, write in (("junit.xml", export.write_junit), ("report.html", export.write_html)):
                with _output(os.path.join(out_dir, name)) as f:
                    write(opener, f, logs=logs)
    total = rec.complete + rec.interrupted
    print(_one_line(f"{args.journal}: {total} nodes recovered, {rec.complete} complete, "
                    f"{rec.interrupted} interrupted; documents in {out_dir}"))
    if args.history is not None:
        from kivra.reporter.history import cli as history_cli

        print(_one_line(history_cli.add_to_store(os.path.join(out_dir, "results.json"), args.history)))
    return EXIT_OK


def _add_logs(parser: argparse.ArgumentParser, default: str) -> None:
    logs = parser.add_mutually_exclusive_group()
    logs.add_argument("--logs", metavar="DIR",
                      help=f"the folder where the document's log files lie (default: {default})")
    logs.add_argument("--no-logs", action="store_true", help="read no log files")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="kivra-report",
        description="Export or recover kivra results documents.",
        epilog="Exit status: 0 done, 1 findings or damaged input, 2 unusable input or arguments.",
    )
    parser.add_argument("--version", action=_Version, help="print the version and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    for command, func, what in (("junit", _cmd_junit, "write JUnit XML of a results document"),
                                ("html", _cmd_html, "write a self-contained HTML page of a results document"),
                                ("ctrf", _cmd_ctrf, "write a CTRF JSON report of a results document")):
        export = sub.add_parser(command, help=what, description=what[0].upper() + what[1:] + ".")
        export.add_argument("results", metavar="RESULTS",
                            help="results JSON file, a regular file ('-' for standard input)")
        export.add_argument("-o", "--out", metavar="OUT", help="output file (default: standard output)")
        if command == "junit":
            export.add_argument("--reruns", action="store_true",
                                help="write earlier attempts as flakyFailure/rerunFailure elements")
        if command != "ctrf":
            _add_logs(export, "the folder that holds RESULTS; for '-', the current folder")
        if command == "html":
            export.add_argument("--history", metavar="DIR",
                                help="label each failure new, flaky or known from the job's earlier runs in the "
                                     "run history at DIR, with its last results (default: none)")
        export.set_defaults(func=func)

    merge = sub.add_parser("merge", help="merge the documents and journals of a run's shards into one document",
                           description="Merge the results documents and journals of a run's shards and retries "
                                       "into one results document.")
    merge.add_argument("inputs", metavar="INPUT", nargs="+",
                       help="a results document, a journal, or a folder that holds them")
    merge.add_argument("-o", "--out", metavar="OUT", required=True, help="the merged results document")
    merge.add_argument("--manifest", metavar="FILE", help="the expected shard names, one a line")
    merge.add_argument("--id", metavar="NAME", default="merged", help="the merged campaign's id (default: merged)")
    merge.set_defaults(func=_cmd_merge)

    recover = sub.add_parser("recover", help="rebuild the results documents from a job's journal",
                             description="Rebuild the results documents from a job's journal.")
    recover.add_argument("journal", metavar="JOURNAL", help="the journal file")
    recover.add_argument("--out", metavar="DIR", help="folder for the rebuilt documents (default: the journal's folder)")
    recover.add_argument("--salvage", action="store_true", help="keep what a damaged journal still holds")
    recover.add_argument("--exports", action="store_true",
                         help="also write junit.xml and report.html into the folder")
    _add_logs(recover, "the journal's folder; with --exports")
    recover.set_defaults(func=_cmd_recover, parser=recover)

    # (imported here: the history's command module imports this one)
    from kivra.reporter.history import cli as history_cli

    history_cli.add_history_option(merge)
    history_cli.add_history_option(recover)
    history_cli.add_parser(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_UNUSABLE
    command: Callable[[argparse.Namespace], int] = args.func
    try:
        return command(args)
    except UsageError as exc:
        print(_one_line(f"kivra-report: {exc}"), file=sys.stderr)
        return EXIT_UNUSABLE
    except BrokenPipeError:
        # The reader went away (`| head`): not our failure to report. Point
        # stdout at /dev/null so the flush at exit does not fail again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_OK
    except KeyboardInterrupt:
        print("kivra-report: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        print("kivra-report: out of memory", file=sys.stderr)
        return EXIT_UNUSABLE
    except Exception as exc:  # a last line of defence: one line, no traceback
        if os.environ.get(DEBUG_ENV, "") not in ("", "0"):
            import traceback

            traceback.print_exc()
        print(_one_line(f"kivra-report: internal error, please report it: {type(exc).__name__}: {exc} "
                        f"({DEBUG_ENV}=1 shows where)"), file=sys.stderr)
        return EXIT_UNUSABLE

"""The `kivra-report` command: exports and recovery of results documents.

    kivra-report junit RESULTS [-o OUT]     JUnit XML for CI servers
    kivra-report html RESULTS [-o OUT]      one self-contained HTML page
    kivra-report recover JOURNAL [--out DIR] [--salvage]

Exit status: 0 success, 1 findings or damaged input, 2 unusable input
(including bad arguments). Errors are one line on standard error; no
tracebacks reach the user.
"""

import argparse
import json
import os
import sys

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_UNUSABLE = 2


class UsageError(Exception):
    """An input the command cannot use at all (exit 2)."""


class _Parser(argparse.ArgumentParser):
    # argparse's own error path prints usage and exits 2, which matches our
    # "unusable input" status; keep it, but make the message one line.
    def error(self, message):
        self.exit(EXIT_UNUSABLE, f"{self.prog}: error: {message}\n")


def _read_document(path):
    """The parsed results document of PATH ('-' for standard input)."""
    try:
        if path == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                raw = f.read()
    except OSError as exc:
        raise UsageError(f"cannot read {path}: {exc.strerror or exc}") from None
    try:
        document = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as exc:
        raise UsageError(f"{path} is not a JSON document: {exc}") from None
    if not isinstance(document, dict):
        raise UsageError(f"{path} is not a results document (its top level is not a mapping)")
    return document


def _write_output(data, out):
    if out is None or out == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    # Written beside the target and renamed, so a reader never sees half a file.
    tmp = f"{out}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, out)
    except OSError as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise UsageError(f"cannot write {out}: {exc.strerror or exc}") from None


def _export(args, name):
    from kivra.reporter import export

    document = _read_document(args.results)
    try:
        data = getattr(export, name)(document)
    except export.DocumentError as exc:
        raise UsageError(f"{args.results}: {exc}") from None
    _write_output(data, args.out)
    return EXIT_OK


def _cmd_junit(args):
    return _export(args, "to_junit")


def _cmd_html(args):
    return _export(args, "to_html")


def _cmd_recover(args):
    # Imported here: recovery is its own module and the exports do not need it.
    try:
        from kivra.reporter.journal import run_recover
    except ModuleNotFoundError as exc:
        if exc.name != "kivra.reporter.journal":
            raise
        raise UsageError("recover: the journal module is not installed") from None

    return run_recover(args.journal, args.out, args.salvage)


def _parser():
    parser = _Parser(
        prog="kivra-report",
        description="Export or recover kivra results documents.",
        epilog="Exit status: 0 done, 1 findings or damaged input, 2 unusable input or arguments.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    junit = sub.add_parser("junit", help="write JUnit XML of a results document")
    junit.add_argument("results", metavar="RESULTS", help="results JSON file ('-' for standard input)")
    junit.add_argument("-o", "--out", metavar="OUT", help="output file (default: standard output)")
    junit.set_defaults(func=_cmd_junit)

    html = sub.add_parser("html", help="write a self-contained HTML page of a results document")
    html.add_argument("results", metavar="RESULTS", help="results JSON file ('-' for standard input)")
    html.add_argument("-o", "--out", metavar="OUT", help="output file (default: standard output)")
    html.set_defaults(func=_cmd_html)

    recover = sub.add_parser("recover", help="rebuild the results documents from a job's journal")
    recover.add_argument("journal", metavar="JOURNAL", help="the journal file")
    recover.add_argument("--out", metavar="DIR", help="folder for the rebuilt documents (default: the journal's folder)")
    recover.add_argument("--salvage", action="store_true", help="keep what a damaged journal still holds")
    recover.set_defaults(func=_cmd_recover)
    return parser


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except UsageError as exc:
        print(f"kivra-report: {exc}", file=sys.stderr)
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
    except Exception as exc:  # a last line of defence: one line, no traceback
        print(f"kivra-report: {type(exc).__name__}: {exc}", file=sys.stderr)
        return EXIT_UNUSABLE

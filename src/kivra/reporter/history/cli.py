"""`kivra-report history`: the run history's commands.

    kivra-report history add RESULTS... [--store DIR]
    kivra-report history diff [A [B]] [--job NAME] [--json]
    kivra-report history flaky [--runs N] [--job NAME] [--json]
    kivra-report history slow [--runs N] [--job NAME] [--json]
    kivra-report history show SCRIPT TESTCASE [--runs N] [--job NAME] [--json]
    kivra-report history trend [--days N] [--job NAME] [--json]
    kivra-report history compact [--store DIR]

``--store`` is the store's folder (default: $KIVRA_HISTORY, else ./history).
Exit status: 0 done, 1 damaged files were named and skipped (the answer
covers the rest), 2 unusable input or arguments, in one line.

kivra-report's own parser takes these through add_parser(subparsers), and
``merge --history DIR`` / ``recover --history DIR`` through
add_history_option(parser) and add_to_store(document, store).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any

from kivra.reporter import _cli
from kivra.reporter.history import _deps
from kivra.reporter.history.writer import HistoryError

__all__ = ["STORE_ENV", "add_history_option", "add_parser", "add_to_store", "default_store"]

STORE_ENV = "KIVRA_HISTORY"

Command = Callable[[argparse.Namespace], int]


def default_store() -> str:
    return os.environ.get(STORE_ENV) or "history"


def _guarded(command: Command) -> Command:
    """command with the history's errors turned into kivra-report's."""

    def run(args: argparse.Namespace) -> int:
        try:
            return command(args)
        except HistoryError as exc:
            if exc.status != _cli.EXIT_UNUSABLE:
                print(_cli._one_line(f"kivra-report: {exc}"), file=sys.stderr)
                return exc.status
            raise _cli.UsageError(str(exc)) from None
        except _deps.MissingDependency as exc:
            raise _cli.UsageError(f"history: {exc}") from None
        except OSError as exc:
            where = exc.filename if exc.filename is not None else args.store
            raise _cli.UsageError(f"{where}: {exc.strerror or exc}") from None

    return run


def add_to_store(document_path: str, store: str) -> str:
    """Adds the run of the results document to the store; the line that
    says what was done. UsageError (exit 2) when it cannot be."""
    from kivra.reporter.history.writer import add_documents

    try:
        return " ".join(add_documents([document_path], store).lines)
    except HistoryError as exc:
        raise _cli.UsageError(f"history: {exc}") from None
    except _deps.MissingDependency as exc:
        raise _cli.UsageError(f"history: {exc}") from None
    except OSError as exc:
        raise _cli.UsageError(f"history: {exc.filename or store}: {exc.strerror or exc}") from None


def add_history_option(parser: argparse.ArgumentParser) -> None:
    """--history DIR, for the commands that write a results document."""
    parser.add_argument("--history", metavar="DIR",
                        help="also add the written document's run to the run history at DIR")


# --- output -----------------------------------------------------------------

def _finite(value: Any) -> Any:
    return None if isinstance(value, float) and not math.isfinite(value) else value


def _json(value: Any) -> None:
    if isinstance(value, dict):
        value = {k: _json_rows(v) for k, v in value.items()}
    else:
        value = _json_rows(value)
    print(json.dumps(value, indent=1))


def _json_rows(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{k: _finite(v) for k, v in row.items()} for row in rows]


def _cell(value: Any, kind: str) -> str:
    if value is None:
        return "-"
    if kind == "s":
        return f"{value:.3f} s"
    if kind == "%":
        return f"{100 * value:.1f}%"
    if kind == "pct":
        return f"{value:.1f}%"
    if kind == "x":
        return f"{value:.2f}x"
    return " ".join(str(value).split())


def _table(rows: list[dict[str, Any]], columns: Sequence[tuple[str, str, str]], indent: str = "") -> None:
    """rows as aligned text: columns are (key, heading, kind); numbers and
    times right-aligned."""
    cells = [[_cell(row.get(key), kind) for key, _, kind in columns] for row in rows]
    widths = [max([len(heading)] + [len(r[i]) for r in cells]) for i, (_, heading, _) in enumerate(columns)]
    right = [kind != "" and kind != "t" for _, _, kind in columns]

    def line(values: list[str]) -> str:
        parts = [v.rjust(w) if r else v.ljust(w) for v, w, r in zip(values, widths, right)]
        return (indent + "  ".join(parts)).rstrip()

    print(line([heading for _, heading, _ in columns]))
    for r in cells:
        print(line(r))


def _damaged(answer_damaged: list[tuple[str, str]]) -> int:
    for path, reason in answer_damaged:
        print(_cli._one_line(f"kivra-report: {path}: damaged, skipped: {reason}"), file=sys.stderr)
    return _cli.EXIT_FINDINGS if answer_damaged else _cli.EXIT_OK


_KEY = (("script", "script", "t"), ("testcase", "testcase", "t"))
_DIFF_COLUMNS: dict[str, tuple[tuple[str, str, str], ...]] = {
    "newly_failing": (*_KEY, ("result_a", "was", "t"), ("result_b", "now", "t"), ("reason", "reason", "t")),
    "newly_passing": (*_KEY, ("result_a", "was", "t"), ("result_b", "now", "t")),
    "slower": (*_KEY, ("runtime_a", "was", "s"), ("runtime_b", "now", "s")),
    "added": (*_KEY, ("result_b", "result", "t"), ("runtime_b", "runtime", "s")),
    "removed": (*_KEY, ("result_a", "result", "t"), ("runtime_a", "runtime", "s")),
}


# --- the commands -----------------------------------------------------------

def _cmd_add(args: argparse.Namespace) -> int:
    from kivra.reporter.history.writer import add_documents

    for line in add_documents(args.results, args.store).lines:
        print(_cli._one_line(line))
    return _cli.EXIT_OK


def _cmd_diff(args: argparse.Namespace) -> int:
    from kivra.reporter.history import queries

    answer = queries.diff(args.store, args.a, args.b, job=args.job)
    groups = answer.grouped()
    if args.json:
        _json(groups)
    else:
        first, second = answer.runs
        print(_cli._one_line(f"from {first.run_id} to {second.run_id}"))
        for category in queries.CATEGORIES:
            rows = groups[category]
            print(f"{category.replace('_', ' ')}: {len(rows)}")
            if rows:
                _table(rows, _DIFF_COLUMNS[category], indent="  ")
    return _damaged(answer.damaged)


# Each listing: how its answer is asked for, its title, its columns.
_LISTINGS: dict[str, tuple[Callable[[argparse.Namespace], Any], Callable[[argparse.Namespace], str],
                           tuple[tuple[str, str, str], ...]]] = {
    "flaky": (lambda a: _queries().flaky(a.store, a.runs, job=a.job),
              lambda a: "flaky testcases",
              (("flip_rate", "flip rate", "%"), ("flips", "flips", "n"), ("runs", "runs", "n"),
               ("marked_flaky", "merge flaky", "n"), *_KEY)),
    "slow": (lambda a: _queries().slow(a.store, a.runs, job=a.job),
             lambda a: f"median run times, the last {a.runs} runs against the {a.runs} before,",
             (("median_before", "before", "s"), ("median_now", "now", "s"), ("rise", "rise", "s"),
              ("ratio", "ratio", "x"), *_KEY)),
    "show": (lambda a: _queries().show(a.store, a.script, a.testcase, a.runs, job=a.job),
             lambda a: f"{a.script} {a.testcase}",
             (("run_id", "run", "t"), ("shard", "shard", "t"), ("attempt", "attempt", "n"),
              ("result", "result", "t"), ("start", "start", "t"), ("runtime", "runtime", "s"),
              ("reason", "reason", "t"))),
    "trend": (lambda a: _queries().trend(a.store, a.days, job=a.job),
              lambda a: "results per day",
              (("run_day", "day", "t"), ("runs", "runs", "n"), ("testcases", "testcases", "n"),
               ("passed", "passed", "n"), ("failed", "failed", "n"), ("skipped", "skipped", "n"),
               ("pass_rate", "pass rate", "pct"))),
}


def _queries() -> Any:
    from kivra.reporter.history import queries

    return queries


def _cmd_listing(args: argparse.Namespace) -> int:
    ask, title, columns = _LISTINGS[args.history_command]
    answer = ask(args)
    limit = getattr(args, "limit", 0)
    rows = answer.rows[:limit] if limit else answer.rows
    if args.json:
        _json(rows)
    else:
        print(_cli._one_line(f"{title(args)} over {len(answer.runs)} runs of job {answer.job}"))
        _table(rows, columns)
    return _damaged(answer.damaged)


def _cmd_compact(args: argparse.Namespace) -> int:
    from kivra.reporter.history.compact import compact

    if not os.path.isdir(args.store):
        raise HistoryError(f"{args.store}: no such history store")
    done = compact(args.store)
    before = sum(d.bytes_before for d in done.days)
    after = sum(d.bytes_after for d in done.days)
    rows = sum(d.rows for d in done.days)
    for d in done.days:
        per_row = (f"{d.bytes_before / d.rows:,.1f} bytes a row before, {d.bytes_after / d.rows:,.1f} after"
                   if d.rows else "no rows")
        print(f"day={d.day}: {d.files} files, {d.runs} runs, {d.rows:,} rows, into one: {per_row}")
    if done.days:
        print(f"compacted {len(done.days)} days ({rows:,} rows): "
              f"{before / max(rows, 1):,.1f} bytes a row before, {after / max(rows, 1):,.1f} after"
              + (f"; {done.kept} finished days were one file already" if done.kept else ""))
    else:
        print(f"nothing to compact: {done.kept} finished days, each one file already")
    return _damaged(done.damaged)


def _at_least(low: int) -> Callable[[str], int]:
    def whole(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}: {value}")
        return value

    return whole


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Adds `history` and its commands to kivra-report's subparsers."""
    history: argparse.ArgumentParser = subparsers.add_parser(
        "history", help="keep runs in a Parquet store and ask it what changed",
        description="Keep each run's testcases in a Parquet store (one file a run, a folder a day) "
                    "and query it with DuckDB.",
        epilog="Exit status: 0 done, 1 damaged store files skipped, 2 unusable input or arguments.")
    commands = history.add_subparsers(dest="history_command", metavar="COMMAND")

    def command(name: str, func: Command, what: str, query: bool = True) -> argparse.ArgumentParser:
        parser: argparse.ArgumentParser = commands.add_parser(name, help=what, description=what[0].upper()
                                                              + what[1:] + ".")
        parser.add_argument("--store", metavar="DIR", default=None,
                            help=f"the store's folder (default: ${STORE_ENV}, else ./history)")
        if query:
            parser.add_argument("--job", metavar="NAME", help="the job (default: the job of the latest run)")
            parser.add_argument("--json", action="store_true", help="write the answer as JSON")
        parser.set_defaults(func=_with_store(_guarded(func)))
        return parser

    add = command("add", _cmd_add, "add the runs of results documents to the store", query=False)
    add.add_argument("results", metavar="RESULTS", nargs="+", help="a results document")

    diff = command("diff", _cmd_diff, "testcases newly failing, newly passing, slower, added and removed "
                                      "from run A to run B")
    diff.add_argument("a", metavar="A", nargs="?", help="the earlier run's id (default: the run before B)")
    diff.add_argument("b", metavar="B", nargs="?", help="the later run's id (default: the job's latest run)")

    for name, func, what in (("flaky", _cmd_listing, "testcases whose result flipped over the last runs, "
                                                   "and those a merge marked flaky"),
                             ("slow", _cmd_listing, "testcases whose median run time rose, the biggest rise first")):
        parser = command(name, func, what)
        parser.add_argument("--runs", metavar="N", type=_at_least(1), default=20, help="how many runs (default: 20)")
        if name == "slow":
            parser.add_argument("--limit", metavar="K", type=_at_least(0), default=20,
                                help="list the first K (default: 20; 0: all)")

    show = command("show", _cmd_listing, "a testcase's last results and times, the newest first")
    show.add_argument("script", metavar="SCRIPT", help="the script (a task's testscript, else its name)")
    show.add_argument("testcase", metavar="TESTCASE", help="the testcase's id ('' for a task without testcases)")
    show.add_argument("--runs", metavar="N", type=_at_least(1), default=20, help="how many runs (default: 20)")

    trend = command("trend", _cmd_listing, "pass rate and counts per day")
    trend.add_argument("--days", metavar="N", type=_at_least(1), help="only the last N days, today's among them")

    command("compact", _cmd_compact, "merge each finished day of the store into one file", query=False)
    history.set_defaults(func=_usage(history))
    return history


def _with_store(command: Command) -> Command:
    def run(args: argparse.Namespace) -> int:
        if args.store is None:
            args.store = default_store()
        return command(args)

    return run


def _usage(parser: argparse.ArgumentParser) -> Command:
    def run(args: argparse.Namespace) -> int:
        parser.print_help(sys.stderr)
        return _cli.EXIT_UNUSABLE

    return run

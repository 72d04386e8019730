"""The queries' SQL, and the embedded DuckDB engine that runs it.

Each query is a file of this package (sql/NAME.sql) that reads one view,
``attempts`` (the store's columns, one row an attempt), and bound
parameters, in SQL that DuckDB and Spark SQL (3.4 and later) both run
unchanged: CTEs, window functions (ROW_NUMBER, LAG), CASE, COUNT, SUM,
median(), CAST(... AS TIMESTAMP | DOUBLE | DATE).

Parameters are written ``:name``, Spark's own named-parameter form
(``spark.sql(text, args={"name": value})``). DuckDB's parser does not take
that form: the runner here rewrites each ``:name`` outside string literals,
quoted names and comments to ``$name``, DuckDB's, and binds the values; no
value is ever put into the text.

The runner registers the view over the files the caller chose (Python
finds the runs from the store's folder and file names, so a query reads
only the runs it is about), keeping only the chosen runs where a file also
holds others; on Spark the same is
``spark.read.parquet(*files).filter(col("run_id").isin(runs)).createOrReplaceTempView("attempts")``.
"""

from __future__ import annotations

import datetime
import functools
import importlib.resources
import os
import re
from collections.abc import Iterable
from typing import Any

from kivra.reporter.history import _deps

__all__ = ["DamagedFile", "Engine", "Vanished", "duckdb_text", "load_sql"]

VIEW = "attempts"

_TOKENS = re.compile(r"""('(?:[^']|'')*'|"(?:[^"]|"")*"|--[^\n]*|/\*.*?\*/|::)|:([A-Za-z_][A-Za-z0-9_]*)""", re.S)


@functools.cache
def load_sql(name: str) -> str:
    """The text of the query NAME, as the package holds it."""
    return importlib.resources.files(__package__).joinpath("sql", f"{name}.sql").read_text(encoding="utf-8")


def duckdb_text(text: str) -> str:
    """text with its ``:name`` parameters written as DuckDB's ``$name``."""
    return _TOKENS.sub(lambda m: m.group(1) or f"${m.group(2)}", text)


class Vanished(Exception):
    """A file the query was given is gone (a compaction swapped its day)."""


class DamagedFile(Exception):
    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"{path}: {reason}")
        self.path = path
        self.reason = reason


def _one_line(text: str, path: str | None = None) -> str:
    if path is not None:  # the line names the file already
        text = text.replace(f" '{path}'", "").replace(f' "{path}"', "")
    text = " ".join(text.split())
    return "".join(ch if ch.isprintable() else f"\\x{ord(ch):02x}" for ch in text)


def _value(value: Any) -> Any:
    """A query's value as JSON can hold it: times as the documents write them."""
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ", timespec="microseconds")
    if isinstance(value, datetime.date):
        return value.isoformat()
    return value


class Engine:
    """One DuckDB connection in memory, a view at a time."""

    def __init__(self) -> None:
        self._duckdb = _deps.duckdb()
        self._con = self._duckdb.connect(":memory:")

    def close(self) -> None:
        self._con.close()

    def register(self, name: str, table: Any) -> None:
        """A table (pyarrow) that queries may read beside the view: values
        a query is about, never put into its text."""
        self._con.register(name, table)

    def _view(self, files: list[str], runs: Iterable[str] | None, by_name: bool) -> None:
        duckdb = self._duckdb
        relation = self._con.read_parquet(files, union_by_name=by_name, hive_partitioning=False)
        if runs is not None:
            wanted = [duckdb.ConstantExpression(run) for run in sorted(runs)]
            relation = relation.filter(duckdb.ColumnExpression("run_id").isin(*wanted))
        relation.create_view(VIEW, replace=True)

    def run(self, name: str, params: dict[str, Any], files: list[str],
            runs: Iterable[str] | None = None) -> tuple[list[dict[str, Any]], list[DamagedFile]]:
        """The rows of query NAME over the files (only the runs given, when
        some file holds others), and the files found damaged and left out.
        Vanished when a file is gone."""
        files = list(files)
        damaged: list[DamagedFile] = []
        text = duckdb_text(load_sql(name))
        # Files of one column set are read as one (matching each file's
        # columns by name means reading every footer first: 3.8 s against
        # 1.5 s over 10,000 files); files of several versions, by name.
        by_name = False
        while files:
            try:
                self._view(files, runs, by_name)
                cursor = self._con.execute(text, params)
                names = [column[0] for column in cursor.description]
                return [{k: _value(v) for k, v in zip(names, row)} for row in cursor.fetchall()], damaged
            except self._duckdb.Error as exc:
                if any(not os.path.exists(path) for path in files):
                    raise Vanished() from None
                if not by_name:
                    by_name = True
                    continue
                bad = self._culprit(str(exc), files)
                if bad is None:
                    raise
                damaged.append(bad)
                files.remove(bad.path)
        return [], damaged

    def _culprit(self, message: str, files: list[str]) -> DamagedFile | None:
        """The file an error is about: the one it names, else the first
        that pyarrow cannot read whole."""
        for path in files:
            if f"'{path}'" in message or f'"{path}"' in message:
                return DamagedFile(path, _one_line(message, path))
        pq = _deps.parquet()
        for path in files:
            try:
                pq.ParquetFile(path).read()
            except Exception as exc:  # whatever pyarrow says of a damaged file
                return DamagedFile(path, _one_line(f"{type(exc).__name__}: {exc}", path))
        return None

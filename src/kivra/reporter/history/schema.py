"""The columns of the history's Parquet files, and what each file says of itself.

Each file's key-value metadata holds ``kivra.history.version`` (the column
set's version, "1"), ``kivra.history.columns`` (the columns, comma
separated) and ``kivra.history.runs`` (a JSON list of [run id, job, run
start] of the runs it holds), so that a reader knows what a file holds
from its footer alone. A later version only adds nullable columns; readers
take the files' columns by name, so older files read as rows whose new
columns are null.
"""

from __future__ import annotations

import datetime
import json
from typing import Any

from kivra.reporter.history import _deps

__all__ = ["COLUMNS", "KEY_COLUMNS", "KEY_RUNS", "KEY_VERSION", "NOT_NULL", "RUN_FILE_OPTIONS", "VERSION",
           "file_metadata", "runs_of_metadata", "schema"]

VERSION = "1"
KEY_VERSION = b"kivra.history.version"
KEY_COLUMNS = b"kivra.history.columns"
KEY_RUNS = b"kivra.history.runs"

# (name, type, nullable), in the files' order.
_COLUMNS: tuple[tuple[str, str, bool], ...] = (
    ("run_id", "string", False),  # the job's id and its start: "nightly-3@2027-01-02T03:10:00.120000"
    ("job", "string", False),  # the campaign's id
    ("run_start", "timestamp", False),  # the campaign's start (naive local time)
    ("shard", "string", False),  # the attempt's shard in a merged document, else the job
    ("host", "string", True),
    ("script", "string", False),  # the task's testscript, else its name
    ("testcase", "string", False),  # "" for a task without testcases
    ("name", "string", True),
    ("result", "string", True),  # lower-case
    ("reason", "string", True),  # at most REASON_BYTES of UTF-8
    ("start", "timestamp", True),  # the attempt's own start
    ("runtime", "double", True),  # seconds
    ("attempt", "int32", False),  # 1-based; the highest is the one that counts
    ("flaky", "bool", False),  # a merge marked the testcase flaky in this run
    ("task_id", "string", True),
    ("fullid", "string", True),
)

COLUMNS = tuple(name for name, _, _ in _COLUMNS)
NOT_NULL = frozenset(name for name, _, nullable in _COLUMNS if not nullable)

# How a run's own file is written (pyarrow.parquet.ParquetWriter's keywords).
# Within one run a testcase, its name and its fullid are all different:
# a dictionary of them only grows the file (by half again) and the time to
# write it, so only the columns that repeat are dictionary-encoded. The
# statistics are kept for the columns a reader may filter on. A compacted
# day repeats every testcase once a run and keeps the defaults.
RUN_FILE_OPTIONS: dict[str, Any] = {
    "compression": "zstd",
    "use_dictionary": ["run_id", "job", "shard", "host", "script", "result", "task_id"],
    "write_statistics": ["run_id", "run_start", "script", "testcase", "result", "start", "runtime", "attempt"],
}


def schema(runs: list[tuple[str, str, datetime.datetime]]) -> Any:
    """The pyarrow schema of a file that holds ``runs`` ([run id, job, start])."""
    pa = _deps.pyarrow()
    types = {"string": pa.string(), "timestamp": pa.timestamp("us"), "double": pa.float64(),
             "int32": pa.int32(), "bool": pa.bool_()}
    fields = [pa.field(name, types[kind], nullable=nullable) for name, kind, nullable in _COLUMNS]
    return pa.schema(fields, metadata=file_metadata(runs))


def file_metadata(runs: list[tuple[str, str, datetime.datetime]]) -> dict[bytes, bytes]:
    listed = [[run_id, job, start.isoformat(timespec="microseconds")] for run_id, job, start in runs]
    return {KEY_VERSION: VERSION.encode(), KEY_COLUMNS: ",".join(COLUMNS).encode(),
            KEY_RUNS: json.dumps(listed, ensure_ascii=False).encode("utf-8")}


def runs_of_metadata(metadata: dict[bytes, bytes] | None) -> list[tuple[str, str, datetime.datetime]]:
    """The runs a file's key-value metadata lists; ValueError when it lists none."""
    if not metadata or KEY_RUNS not in metadata:
        raise ValueError("its metadata names no runs (not a file of the run history)")
    try:
        listed = json.loads(metadata[KEY_RUNS].decode("utf-8"))
        return [(str(run_id), str(job), datetime.datetime.fromisoformat(start)) for run_id, job, start in listed]
    except (ValueError, TypeError) as exc:
        raise ValueError(f"its list of runs cannot be read: {exc}") from None

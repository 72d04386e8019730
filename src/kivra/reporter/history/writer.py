"""Results documents into the store: one Parquet file a run.

    add_documents(paths, root) -> Added     every document, or none of them

A document is read as a stream, one task at a time, and its rows go to the
file in row groups as they come, so a job of a million testcases never
stands in memory as rows. Each run is written whole under a temporary name
(a leading "." so that readers pass it by) in its day folder and synced;
only when every document given has been written are they linked into
place, each under its own name: a link never replaces a file, so two adds
of one run cannot overwrite each other, and a killed add leaves only a
hidden temporary file (compaction removes those).
"""

from __future__ import annotations

import dataclasses
import datetime
import errno
import json
import os
import tempfile
from collections.abc import Iterator, Sequence
from typing import IO, Any

from kivra.reporter import _files
from kivra.reporter.export.stream import Reader, StreamError, open_stream
from kivra.reporter.history import _deps, schema, store
from kivra.reporter.merge.inputs import moment, script_of, testcase_key, testcases

__all__ = ["Added", "HistoryError", "REASON_BYTES", "ROWS_PER_GROUP", "RunInfo", "add_documents", "run_info"]

REASON_BYTES = 1024
# Rows a row group holds: big enough for good compression, small enough
# that a group's Python values stay a few megabytes.
ROWS_PER_GROUP = 65_536



class HistoryError(Exception):
    """A store, document or argument the history cannot use; the text names
    it. ``status``: 2 (unusable) or 1 (damaged files skipped)."""

    def __init__(self, message: str, status: int = 2) -> None:
        super().__init__(message)
        self.status = status


def _text(value: object) -> str | None:
    if value is None:
        return None
    return value if isinstance(value, str) else json.dumps(value, default=repr)


def _clean(value: str) -> str:
    """value as text Parquet can hold (a lone surrogate becomes "?")."""
    return value.encode("utf-8", "replace").decode("utf-8")


def _reason(value: object) -> str | None:
    text = _text(value)
    if text is None or len(text) * 4 <= REASON_BYTES:
        return text
    raw = text.encode("utf-8", "replace")
    # "ignore" drops only the character the cut went through.
    return raw[:REASON_BYTES].decode("utf-8", "ignore") if len(raw) > REASON_BYTES else text


def _seconds(value: object) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _lower(value: object) -> str | None:
    return value.lower() if isinstance(value, str) else None


@dataclasses.dataclass(frozen=True, slots=True)
class RunInfo:
    """What every row of a run shares."""

    run_id: str
    job: str
    start: datetime.datetime
    host: str | None
    path: str


def run_info(path: str, head: dict[str, Any]) -> RunInfo:
    """The run a document's report head tells of; HistoryError when it is
    not a job's."""
    if head.get("type") not in (None, "Campaign") or head.get("id") in (None, ""):
        raise HistoryError(f"{path}: not a results document: its report is not a job's (no Campaign with an id)")
    start = moment(head.get("starttime"))
    if start is None:
        raise HistoryError(f"{path}: its job has no start time, by which a run is named")
    job = _clean(_text(head["id"]) or "")
    return RunInfo(store.run_id_of(job, start), job, start, _text(head.get("host")), path)


def _task_shards(head: dict[str, Any]) -> Iterator[str | None]:
    """The shard of each task of a merged document, in order: the merge
    lists its shards in the order of their tasks, with how many each gave."""
    merge = head.get("extra", {}).get("merge") if isinstance(head.get("extra"), dict) else None
    shards = merge.get("shards") if isinstance(merge, dict) else None
    if not isinstance(shards, list):
        return
    for shard in shards:
        if isinstance(shard, dict) and isinstance(shard.get("tasks"), int):
            for _ in range(shard["tasks"]):
                yield _text(shard.get("name"))


# The columns whose values come row by row; a run's id, job and start
# are the same in every row of its file.
_PER_ROW = schema.COLUMNS[3:]


class RunWriter:
    """The rows of one run, written to a binary file in row groups."""

    def __init__(self, file: IO[bytes], run: RunInfo, head: dict[str, Any] | None = None) -> None:
        self._pa = _deps.pyarrow()
        self._schema = schema.schema([(run.run_id, run.job, run.start)])
        self._writer = _deps.parquet().ParquetWriter(file, self._schema, **schema.RUN_FILE_OPTIONS)
        self._run = run
        # A row group's values column by column, not as a tuple a row: no
        # object a row to make, track and take apart again.
        self._columns: dict[str, list[Any]] = {name: [] for name in _PER_ROW}
        self.count = 0
        # Occurrences of each (script, testcase), for a script run twice in one job.
        self._seen: dict[tuple[str, str], int] = {}
        self._shards = _task_shards(head or {})

    def add_task(self, task: object) -> None:
        listed = next(self._shards, None)  # every task takes its place in the list
        if not isinstance(task, dict):
            return
        self._add_rows(task, listed)
        if len(self._columns["testcase"]) >= ROWS_PER_GROUP:
            self._flush()

    def _add_rows(self, task: dict[str, Any], listed: str | None) -> None:
        run = self._run
        script = script_of(task)
        host = _text(task.get("host")) or run.host
        task_id = _text(task.get("id"))
        extra = task.get("extra")
        own_shard = _text(extra.get("shard")) if isinstance(extra, dict) else None
        shard = own_shard or listed or run.job
        c = self._columns
        before = len(c["testcase"])
        nodes = [node for _, node in testcases(task)]
        row = self._row
        if not nodes:
            row(shard, script, "", task, False)
        for node in nodes:
            ident = node.get("id")
            testcase = ident if type(ident) is str else testcase_key(node)
            extra = node.get("extra")
            if extra is None:  # most testcases: no data of their own
                row(shard, script, testcase, node, False)
                continue
            flaky = isinstance(extra, dict) and extra.get("flaky") is True
            records = extra.get("attempts") if isinstance(extra, dict) else None
            if isinstance(records, list) and records and all(isinstance(r, dict) for r in records):
                name, fullid = _text(node.get("name")), _text(node.get("fullid"))
                for n, record in enumerate(records, start=1):
                    c["shard"].append(_text(record.get("shard")) or shard)
                    c["testcase"].append(testcase)
                    c["name"].append(name)
                    c["result"].append(_lower(record.get("result")))
                    c["reason"].append(_reason(record.get("reason")))
                    c["start"].append(moment(record.get("start")))
                    c["runtime"].append(_seconds(record.get("runtime")))
                    c["attempt"].append(n)
                    c["flaky"].append(flaky)
                    c["fullid"].append(fullid)
                continue
            row(shard, script, testcase, node, flaky)
        added = len(c["testcase"]) - before
        c["script"].extend([script] * added)
        c["host"].extend([host] * added)
        c["task_id"].extend([task_id] * added)

    def _row(self, shard: str, script: str, testcase: str, node: dict[str, Any], flaky: bool) -> None:
        key = (script, testcase)
        n = self._seen.get(key, 0) + 1
        self._seen[key] = n
        get = node.get
        result = get("result")
        # The common case in line (a text, a short reason): a document of
        # forty thousand testcases spends most of its time here.
        value = reason = None
        if type(result) is dict:
            value = result.get("value")
            value = value.lower() if type(value) is str else None
            reason = result.get("reason")
            if not (reason is None or (type(reason) is str and len(reason) * 4 <= REASON_BYTES)):
                reason = _reason(reason)
        name, fullid = get("name"), get("fullid")
        if not (name is None or type(name) is str):
            name = _text(name)
        if not (fullid is None or type(fullid) is str):
            fullid = _text(fullid)
        runtime = get("runtime")
        c = self._columns
        c["shard"].append(shard)
        c["testcase"].append(testcase)
        c["name"].append(name)
        c["result"].append(value)
        c["reason"].append(reason)
        c["start"].append(get("starttime"))  # as its text: the column is read as a whole (_batch)
        c["runtime"].append(float(runtime) if type(runtime) is float or type(runtime) is int else _seconds(runtime))
        c["attempt"].append(n)
        c["flaky"].append(flaky)
        c["fullid"].append(fullid)

    def _flush(self) -> None:
        rows = len(self._columns["testcase"])
        if not rows:
            return
        try:
            batch = self._batch(rows)
        except UnicodeEncodeError:  # a lone surrogate somewhere in the text
            for values in self._columns.values():
                values[:] = [_clean(v) if isinstance(v, str) else v for v in values]
            batch = self._batch(rows)
        self._writer.write_batch(batch)
        self.count += rows
        self._columns = {name: [] for name in _PER_ROW}

    def _batch(self, rows: int) -> Any:
        pa = self._pa
        run = self._run
        fields = list(self._schema)
        starts = self._columns["start"]
        starts[:] = self._starts(starts)
        arrays = [pa.repeat(pa.scalar(value, type=field.type), rows)
                  for value, field in zip((run.run_id, run.job, run.start), fields)]
        arrays += [pa.array(self._columns[field.name], type=field.type) for field in fields[3:]]
        return pa.RecordBatch.from_arrays(arrays, schema=self._schema)

    @staticmethod
    def _starts(column: Sequence[Any]) -> list[datetime.datetime | None]:
        """The start column, each text read as ``moment`` reads it: in one
        pass here (pyarrow's own cast would be quicker, but loading its
        compute module costs more than this pass over 40,000 rows)."""
        return [v if v is None or isinstance(v, datetime.datetime) else moment(v) for v in column]

    def abandon(self) -> None:
        """Closes the writer of a file that is being thrown away (else it
        would write its footer when collected, into a closed file)."""
        try:
            self._writer.close()
        except Exception:  # the file is removed whatever this says
            pass

    def close(self) -> int:
        """Writes what is left and the footer; the number of rows."""
        self._flush()
        self._writer.close()
        return self.count


@dataclasses.dataclass
class _Staged:
    run: RunInfo
    tmp: str
    final: str
    rows: int


@dataclasses.dataclass
class Added:
    """What an add did: one line for each document (for standard output)."""

    lines: list[str]
    added: list[str]


def _umask() -> int:
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _open_reader(path: str) -> Reader:
    try:
        return open_stream(path)
    except _files.NotRegularFile as exc:
        raise HistoryError(f"{path}: {exc.strerror}") from None
    except OSError as exc:
        raise HistoryError(f"{path}: cannot read: {exc.strerror or exc}") from None
    except StreamError as exc:
        raise HistoryError(str(exc)) from None


def _stage(reader: Reader, run: RunInfo, root: str) -> _Staged:
    folder = os.path.join(root, store.day_name(run.start))
    os.makedirs(folder, exist_ok=True)
    name = store.run_file_name(run.job, run.start)
    fd, tmp = tempfile.mkstemp(prefix=f".{name[:100]}.", suffix=".tmp", dir=folder)
    try:
        with open(fd, "wb", buffering=1 << 20) as f:
            os.fchmod(f.fileno(), 0o666 & ~_umask())
            writer = RunWriter(f, run, reader.head)
            try:
                for task in reader.tasks():
                    writer.add_task(task)
            except BaseException as exc:
                writer.abandon()
                if isinstance(exc, StreamError):
                    raise HistoryError(str(exc)) from None
                raise
            rows = writer.close()
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        _remove(tmp)
        raise
    return _Staged(run, tmp, os.path.join(folder, name), rows)


def _link(staged: _Staged) -> bool:
    """Puts a staged file in place; False when its run's name is taken."""
    try:
        os.link(staged.tmp, staged.final)
    except FileExistsError:
        return False
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EOPNOTSUPP):  # a file system without hard links
            raise
        # Reserved first, so that of two adds of the run only one renames.
        try:
            os.close(os.open(staged.final, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        except FileExistsError:
            return False
        os.replace(staged.tmp, staged.final)
    store.fsync_folder(os.path.dirname(staged.final))
    return True


def _prepare_root(root: str) -> None:
    if os.path.exists(root) and not os.path.isdir(root):
        raise HistoryError(f"{root}: not a folder (given as the history store)")
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as exc:
        raise HistoryError(f"{root}: cannot make the history store: {exc.strerror or exc}") from None


def add_documents(paths: list[str], root: str) -> Added:
    """Adds the runs of the documents at paths to the store at root. When
    one cannot be used (HistoryError, exit 2), none is added."""
    _prepare_root(root)
    lines: list[str] = []
    added: list[str] = []
    staged: list[_Staged] = []
    folders: set[str] = set()
    try:
        with store.locked(root, exclusive=False):
            # A run can only be in the folder of its own start's day: only
            # those folders are read, not a store of thousands of runs.
            known: dict[str, set[str]] = {}
            for path in paths:
                with _open_reader(path) as reader:
                    run = run_info(path, reader.head)
                    day = run.start.date().isoformat()
                    if day not in known:
                        known[day] = store.read_catalog(root, {day}).ids()
                    if run.run_id in known[day]:
                        lines.append(f"{path}: run {run.run_id} is already in the store; nothing added")
                        continue
                    known[day].add(run.run_id)
                    folders.add(os.path.join(root, store.day_name(run.start)))
                    try:
                        staged.append(_stage(reader, run, root))
                    except OSError as exc:
                        raise HistoryError(f"{root}: cannot write run {run.run_id}: {exc.strerror or exc}") from None
            for item in staged:
                try:
                    linked = _link(item)
                except OSError as exc:
                    raise HistoryError(f"{root}: cannot put run {item.run.run_id} in place: "
                                       f"{exc.strerror or exc}") from None
                if linked:
                    added.append(item.run.run_id)
                    lines.append(f"{item.run.path}: added run {item.run.run_id} ({item.rows:,} rows) "
                                 f"as {os.path.relpath(item.final, root)}")
                else:
                    lines.append(f"{item.run.path}: run {item.run.run_id} is already in the store; nothing added")
    finally:
        for item in staged:
            _remove(item.tmp)
        for folder in folders:  # a day folder made for a document that failed
            with_nothing = os.path.isdir(folder) and not os.listdir(folder)
            if with_nothing:
                try:
                    os.rmdir(folder)
                except OSError:
                    pass
    return Added(lines, added)

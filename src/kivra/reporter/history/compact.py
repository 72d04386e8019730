"""Compaction: each finished day of the store as one file.

A day before today (by the runs' start days) that holds more than one file,
or one run's file as added, is read whole and written as one file sorted by
script and testcase (then run and attempt) into a new folder beside it
under a "." name; that folder then takes the day folder's place in one
swap (renameat2's exchange where the system has it, else two renames, with
the day missing in between, never there twice), and the old folder is
removed. The store is locked against adds meanwhile; whatever a killed add
or compaction left (hidden temporary files and folders) is removed first.
"""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import os
import shutil
import tempfile
import time
from typing import Any

from kivra.reporter.history import _deps, schema, store

__all__ = ["Compacted", "DayCompaction", "compact"]

ROWS_PER_GROUP = 1 << 17
_SORT = [("script", "ascending"), ("testcase", "ascending"), ("run_start", "ascending"),
         ("run_id", "ascending"), ("attempt", "ascending")]


@dataclasses.dataclass
class DayCompaction:
    day: str
    files: int
    runs: int
    rows: int
    bytes_before: int
    bytes_after: int


@dataclasses.dataclass
class Compacted:
    days: list[DayCompaction]
    damaged: list[tuple[str, str]]
    kept: int  # finished days already one file


def _exchange(a: str, b: str) -> bool:
    """Swaps the names a and b in one step; False where the system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    done = renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange)
    return bool(done == 0)


def _swap(new: str, folder: str, root: str) -> None:
    old = tempfile.mkdtemp(prefix=f".{os.path.basename(folder)}.old-", dir=root)
    os.rmdir(old)
    if _exchange(new, folder):
        os.rename(new, old)  # the old day, now under the new folder's name
    else:
        os.rename(folder, old)
        os.rename(new, folder)
    store.fsync_folder(root)
    shutil.rmtree(old, ignore_errors=True)


def _leftovers(root: str) -> None:
    """What killed adds and compactions left; only called under the
    exclusive lock, when no add is writing."""
    for entry in os.scandir(root):
        if entry.name.startswith(".day=") and entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path, ignore_errors=True)
    for _, folder in store.day_folders(root):
        for entry in os.scandir(folder):
            if entry.name.startswith(".") and entry.name.endswith(".tmp"):
                try:
                    os.unlink(entry.path)
                except OSError:
                    pass


def _aligned(table: Any, runs: list[tuple[str, str, datetime.datetime]]) -> Any:
    """table with the current columns in their order (null where a file of
    an older version had none), under the compacted file's metadata."""
    pa = _deps.pyarrow()
    target = schema.schema(runs)
    names = set(table.column_names)
    columns = [table.column(f.name).cast(f.type) if f.name in names else pa.nulls(table.num_rows, f.type)
               for f in target]
    return pa.Table.from_arrays(columns, schema=target)


def _compact_day(root: str, day: str, folder: str, files: list[str], catalog: store.Catalog,
                 damaged: list[tuple[str, str]]) -> DayCompaction | None:
    pa, pq, pc = _deps.pyarrow(), _deps.parquet(), _deps.compute()
    tables = []
    for path in files:
        try:
            table = pq.read_table(path)
        except Exception as exc:  # pyarrow's errors for a damaged file
            damaged.append((path, " ".join(f"{type(exc).__name__}: {exc}".split())))
            return None
        # A run found in two files (an add that raced a compaction) is kept from one.
        own = [e.run_id for e in catalog.runs if e.path == path]
        if set(own) != catalog.holds.get(path, set()):
            table = table.filter(pc.is_in(table.column("run_id"), value_set=pa.array(own, pa.string())))
        tables.append(table)
    runs = [(e.run_id, e.job, e.start) for e in catalog.runs if e.path in set(files)]
    whole = pa.concat_tables(tables, promote_options="permissive").sort_by(_SORT)
    out = _aligned(whole, runs)
    size_before = sum(os.path.getsize(path) for path in files)
    new = tempfile.mkdtemp(prefix=f".{os.path.basename(folder)}.compact-", dir=root)
    try:
        target = os.path.join(new, f"{store.COMPACTED_PREFIX}{time.strftime('%Y%m%dT%H%M%S')}-"
                                   f"{os.path.basename(new)[-8:]}{store.SUFFIX}")
        with open(target, "wb") as f:
            pq.write_table(out, f, compression="zstd", row_group_size=ROWS_PER_GROUP)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(new, 0o777 & ~_umask())
        store.fsync_folder(new)
        size_after = os.path.getsize(target)
        _swap(new, folder, root)
    except BaseException:
        shutil.rmtree(new, ignore_errors=True)
        raise
    return DayCompaction(day, len(files), len(runs), out.num_rows, size_before, size_after)


def _umask() -> int:
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def compact(root: str, today: datetime.date | None = None) -> Compacted:
    """Compacts each finished day of the store at root."""
    cutoff = (today or datetime.date.today()).isoformat()
    days: list[DayCompaction] = []
    with store.locked(root, exclusive=True):
        _leftovers(root)
        catalog = store.read_catalog(root)
        damaged = list(catalog.damaged)
        bad = {path for path, _ in damaged}
        kept = 0
        for day, folder in store.day_folders(root):
            if day >= cutoff:
                continue
            files = store.day_files(folder)
            if not files:
                continue
            if len(files) == 1 and os.path.basename(files[0]).startswith(store.COMPACTED_PREFIX):
                kept += 1
                continue
            if bad & set(files):
                continue  # named as damaged already; the day is left as it is
            done = _compact_day(root, day, folder, files, catalog, damaged)
            if done is not None:
                days.append(done)
    return Compacted(days, damaged, kept)

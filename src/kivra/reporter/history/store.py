"""The history's folder: which runs it holds, where, and how files get there.

    DIR/day=2027-01-02/nightly-3@20270102T031000.120000.parquet   one run, as added
    DIR/day=2027-01-01/compacted-<stamp>.parquet                  a finished day, compacted
    DIR/.lock                                                     adds share it, compaction holds it alone

A run's file is named by its job's id (encoded so that no name holds "/",
"..", a NUL or anything a shell or a file system treats specially, and cut
with a hash when long) and its start, so the runs of a store are known from
its folder names alone; only a compacted file, or a run whose encoded name
was cut, is asked its footer. Files whose name starts with "." are never
read: a write in progress, or a day being compacted.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import errno
import fcntl
import hashlib
import os
import re
import string
from collections.abc import Iterator

from kivra.reporter.history import _deps, schema

__all__ = ["Catalog", "RunEntry", "day_of", "day_name", "locked", "read_catalog", "run_file_name", "run_id_of",
           "parse_run_file_name", "encode_part", "decode_part", "fsync_folder"]

SUFFIX = ".parquet"
COMPACTED_PREFIX = "compacted-"
_DAY = re.compile(r"day=(\d{4}-\d{2}-\d{2})\Z")
_SAFE = frozenset(string.ascii_letters + string.digits + "-_.")
# An encoded job id longer than this is cut and given a hash, so that a
# file name (with its temporary prefix and suffix) stays within 255 bytes.
_MAX_PART = 150
_CUT = "~~"
_STAMP = "%Y%m%dT%H%M%S.%f"
_HEX = re.compile(r"~[0-9A-F]{2}")
_RUNS_OF_HEX = re.compile(r"((?:~[0-9A-F]{2})+)")


def run_id_of(job: str, start: datetime.datetime) -> str:
    return f"{job}@{start.isoformat(timespec='microseconds')}"


def day_name(start: datetime.datetime) -> str:
    return f"day={start.date().isoformat()}"


def encode_part(text: str) -> str:
    """text with every character but letters, digits, "-", "_" and "." (not
    leading) written as ~XX for each byte of its UTF-8; bounded in length."""
    out = "".join(ch if ch in _SAFE else "".join(f"~{b:02X}" for b in ch.encode("utf-8", "surrogatepass"))
                  for ch in text)
    if out.startswith("."):
        out = "~2E" + out[1:]
    if len(out) > _MAX_PART:
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        out = out[:_MAX_PART - 20].rstrip("~0123456789ABCDEF") + _CUT + digest
    return out or "~"


def decode_part(encoded: str) -> str | None:
    """The text encode_part made encoded into, or None when it was cut (or
    is not such a text)."""
    if _CUT in encoded or encoded == "~" or "~" in _HEX.sub("", encoded):
        return None
    text = []
    for n, part in enumerate(_RUNS_OF_HEX.split(encoded)):
        if n % 2 == 0:
            text.append(part)
            continue
        try:
            text.append(bytes.fromhex(part.replace("~", "")).decode("utf-8", "surrogatepass"))
        except UnicodeDecodeError:
            return None
    return "".join(text)


def run_file_name(job: str, start: datetime.datetime) -> str:
    return f"{encode_part(job)}@{start.strftime(_STAMP)}{SUFFIX}"


def parse_run_file_name(name: str) -> tuple[str, datetime.datetime] | None:
    """(job, start) of a run's file name, or None when the name does not
    tell them (a compacted file, a cut name)."""
    if not name.endswith(SUFFIX) or "@" not in name:
        return None
    encoded, _, stamp = name[:-len(SUFFIX)].rpartition("@")
    job = decode_part(encoded)
    if job is None:
        return None
    try:
        return job, datetime.datetime.strptime(stamp, _STAMP)
    except ValueError:
        return None


def day_of(folder_name: str) -> str | None:
    """The day (YYYY-MM-DD) of a day folder's name, or None."""
    m = _DAY.match(folder_name)
    if m is None:
        return None
    try:
        datetime.date.fromisoformat(m.group(1))
    except ValueError:
        return None
    return m.group(1)


@dataclasses.dataclass(frozen=True, slots=True)
class RunEntry:
    run_id: str
    job: str
    start: datetime.datetime
    day: str
    path: str


@dataclasses.dataclass
class Catalog:
    """The runs of a store, by start (then run id), and the files that
    could not be read."""

    root: str
    runs: list[RunEntry]
    damaged: list[tuple[str, str]]
    # Each file and the run ids it holds.
    holds: dict[str, set[str]]

    def find(self, run_id: str) -> RunEntry | None:
        for entry in self.runs:
            if entry.run_id == run_id:
                return entry
        return None

    def ids(self) -> set[str]:
        return {entry.run_id for entry in self.runs}

    def of_job(self, job: str) -> list[RunEntry]:
        return [entry for entry in self.runs if entry.job == job]

    def jobs(self) -> list[str]:
        return list(dict.fromkeys(entry.job for entry in reversed(self.runs)))


def _footer_runs(path: str) -> list[tuple[str, str, datetime.datetime]]:
    pq = _deps.parquet()
    try:
        metadata = pq.read_metadata(path).metadata
    except OSError as exc:
        raise ValueError(f"cannot read its footer: {exc.strerror or exc}") from None
    except Exception as exc:  # pyarrow's errors for a file that is not Parquet
        raise ValueError(f"not a Parquet file: {' '.join(str(exc).split())}") from None
    return schema.runs_of_metadata(metadata)


def day_folders(root: str) -> list[tuple[str, str]]:
    """(day, folder) of each day folder of the store, in day order."""
    found = []
    try:
        entries = list(os.scandir(root))
    except FileNotFoundError:
        return []
    for entry in entries:
        day = day_of(entry.name)
        if day is not None and entry.is_dir(follow_symlinks=False):
            found.append((day, entry.path))
    return sorted(found)


def day_files(folder: str) -> list[str]:
    """The Parquet files of a day folder that readers see, in name order."""
    try:
        entries = list(os.scandir(folder))
    except FileNotFoundError:  # compacted away since it was listed
        return []
    return sorted(e.path for e in entries
                  if e.name.endswith(SUFFIX) and not e.name.startswith(".") and e.is_file(follow_symlinks=False))


def read_catalog(root: str, days: set[str] | None = None) -> Catalog:
    """The runs of the store at root (of those ``days`` only, when given:
    "2027-01-02"), from its folder and file names (and the footers of
    compacted files). A run found twice (an add that raced a compaction)
    counts once, in the first file it was found in."""
    runs: list[RunEntry] = []
    damaged: list[tuple[str, str]] = []
    holds: dict[str, set[str]] = {}
    seen: set[str] = set()
    for day, folder in day_folders(root):
        if days is not None and day not in days:
            continue
        for path in day_files(folder):
            parsed = parse_run_file_name(os.path.basename(path))
            if parsed is not None:
                listed = [(run_id_of(*parsed), parsed[0], parsed[1])]
            else:
                try:
                    listed = _footer_runs(path)
                except ValueError as exc:
                    damaged.append((path, str(exc)))
                    continue
            holds[path] = set()
            for run_id, job, start in listed:
                holds[path].add(run_id)
                if run_id not in seen:
                    seen.add(run_id)
                    runs.append(RunEntry(run_id, job, start, day, path))
    runs.sort(key=lambda e: (e.start, e.run_id))
    return Catalog(root, runs, damaged, holds)


@contextlib.contextmanager
def locked(root: str, exclusive: bool) -> Iterator[None]:
    """The store's lock: adds share it (they never touch each other's
    files), a compaction holds it alone (it swaps whole day folders)."""
    fd = os.open(os.path.join(root, ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        yield
    finally:
        os.close(fd)


def fsync_folder(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as exc:  # some file systems cannot sync a folder
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)

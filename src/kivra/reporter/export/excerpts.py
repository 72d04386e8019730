"""Excerpts of a job's log files: the output each section wrote.

A section's ``logs`` mapping says where its output lies: the log file's
name (relative to the job's log folder), the byte where it begins and its
size. The exports show that range, the section's own output and none of its
neighbours', so that a reader sees why a test failed without opening the
log file.

    read_excerpts(requests, folder) -> {key: text}

Each long range is cut to its tail (the last ``TAIL_LINES`` lines or
``TAIL_BYTES`` bytes, whichever is smaller) and all excerpts together stay
within ``TOTAL_BYTES``, the ranges asked for first taking the room first, so
a job with a log of many gigabytes still gives a page a browser opens. Each
file is opened once and read in the order of its ranges. A missing, short
or unusable file gives one line in place of the excerpt; nothing here
raises for a log file.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Hashable, Iterable
from dataclasses import dataclass

__all__ = ["TAIL_BYTES", "TAIL_LINES", "TOTAL_BYTES", "Request", "read_excerpts"]

TAIL_LINES = 200
TAIL_BYTES = 64 * 1024
TOTAL_BYTES = 20 * 1024 * 1024


@dataclass(frozen=True)
class Request:
    """One section's range: ``key`` names it in the answer, ``file`` is the
    name its document gives, ``size`` is None when the document holds none
    (a section still running when its job was killed)."""

    key: Hashable
    file: str
    begin: int
    size: int | None


def _plain_name(name: str) -> bool:
    """Whether ``name`` names a file inside the log folder: a document
    is outside input, and its names must not reach elsewhere."""
    if not name or "\x00" in name or os.path.isabs(name):
        return False
    return ".." not in name.replace("\\", "/").split("/")


def _probe(path: str) -> tuple[int, str]:
    """(size, problem) of a log file, without opening it."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return 0, "not found"
    except OSError as exc:
        return 0, "cannot be read (%s)" % (exc.strerror or exc)
    if stat.S_ISDIR(st.st_mode):
        return 0, "a folder, not a log file"
    if not stat.S_ISREG(st.st_mode):
        return 0, "not a regular file"
    return st.st_size, ""


def _open_regular(path: str) -> tuple[int | None, int, str]:
    """(descriptor, size, problem) of a regular file. Opened without
    blocking and checked again once open: a FIFO put in its place since
    the probe would block a reader for ever."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None, 0, "not found"
    except IsADirectoryError:
        return None, 0, "a folder, not a log file"
    except OSError as exc:
        return None, 0, "cannot be read (%s)" % (exc.strerror or exc)
    try:
        st = os.fstat(fd)
    except OSError as exc:
        os.close(fd)
        return None, 0, "cannot be read (%s)" % (exc.strerror or exc)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        return None, 0, "not a regular file"
    return fd, st.st_size, ""


def _tail_text(data: bytes, cut_front: bool, lines: int) -> tuple[str, int]:
    """The last ``lines`` lines of ``data`` as text, and how many bytes of
    ``data`` were dropped in front of them."""
    dropped = 0
    if cut_front:
        # The cut falls inside a line, maybe inside a character: start at
        # the next whole line, or at least at the next whole character.
        first = data.find(b"\n", 0, len(data) - 1)
        if first >= 0:
            dropped = first + 1
        else:
            while dropped < min(3, len(data)) and 0x80 <= data[dropped] <= 0xBF:
                dropped += 1
    end = len(data) - 1 if data.endswith(b"\n") else len(data)
    start = dropped
    pos = end
    for _ in range(lines):
        pos = data.rfind(b"\n", start, pos)
        if pos < 0:
            break
    else:
        start = pos + 1
    return data[start:].decode("utf-8", "replace"), start


def _amount(size: int) -> str:
    return "%d KiB" % (size // 1024) if size % 1024 == 0 else "%d bytes" % size


def _left_out(count: int, why: str) -> str:
    return "[... %d bytes of this section's output left out%s ...]\n" % (count, why)


def read_excerpts(requests: Iterable[Request], folder: str, *, tail_lines: int = TAIL_LINES,
                  tail_bytes: int = TAIL_BYTES, total_bytes: int = TOTAL_BYTES) -> dict[Hashable, str]:
    """The excerpt of each request, as text (UTF-8 decoded with
    replacement; the caller escapes it for its format)."""
    folder = os.fspath(folder)
    answer: dict[Hashable, str] = {}
    wanted: list[Request] = []
    for req in requests:
        if _plain_name(req.file):
            wanted.append(req)
        else:
            answer[req.key] = "%s: not a file name inside the log folder %s" % (req.file, folder)
    # Each file is opened once; the room is shared out in the callers' order
    # before anything is read, so a request past the cap is told so instead
    # of crowding out the ones before it.
    sizes: dict[str, tuple[int, str]] = {}
    for req in wanted:
        if req.file not in sizes:
            sizes[req.file] = _probe(os.path.join(folder, req.file))
    plans: dict[str, list[tuple[int, Request, int]]] = {}
    left = total_bytes
    for req in wanted:
        fsize, problem = sizes[req.file]
        if problem:
            answer[req.key] = "%s: %s in %s" % (req.file, problem, folder)
            continue
        end = fsize if req.size is None else req.begin + req.size
        if req.begin < 0 or req.begin > fsize or end > fsize:
            answer[req.key] = "%s: holds %d bytes, fewer than this section's range (bytes %d-%d) needs" % (
                req.file, fsize, req.begin, end)
            continue
        want = min(end - req.begin, tail_bytes)
        if want > left:
            answer[req.key] = _left_out(end - req.begin, ": the excerpts reached their cap of %d MB" % (
                total_bytes // (1024 * 1024)))
            continue
        left -= want
        plans.setdefault(req.file, []).append((req.begin, req, want))
    for name, plan in plans.items():
        fd, fsize, problem = _open_regular(os.path.join(folder, name))
        if fd is None:
            for _, req, _ in plan:
                answer[req.key] = "%s: %s in %s" % (name, problem, folder)
            continue
        try:
            for begin, req, want in sorted(plan, key=lambda item: item[0]):
                size = fsize - begin if req.size is None else req.size
                start = begin + size - want
                try:
                    data = os.pread(fd, want, start)
                except OSError as exc:
                    answer[req.key] = "%s: cannot be read (%s)" % (name, exc.strerror or exc)
                    continue
                if len(data) < want:  # the file shrank while it was read
                    answer[req.key] = "%s: holds fewer bytes than this section's range needs" % name
                    continue
                text, skipped = _tail_text(data, start > begin, tail_lines)
                dropped = start - begin + skipped
                head = ""
                if dropped:
                    head = _left_out(dropped, "; its last %d lines or %s are shown" % (
                        tail_lines, _amount(tail_bytes)))
                if req.size is None:
                    head += "[its size is unknown: read to the end of %s]\n" % name
                answer[req.key] = head + text
        finally:
            os.close(fd)
    return answer

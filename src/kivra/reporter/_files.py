"""Files of the kivra-report commands: inputs that must be regular files,
and outputs published whole.

    open_regular(path) -> binary file       a regular file, or NotRegularFile
    publish(path, data)                     writes data as path, atomically
    publishing(path) -> binary file         the same, for a file written as it is made
    place(source, path)                     renames a finished file onto path
"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Callable, Iterator
from typing import BinaryIO

__all__ = ["NotRegularFile", "open_regular", "place", "publish", "publishing", "special_kind"]

_KINDS: tuple[tuple[Callable[[int], bool], str], ...] = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO or pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def special_kind(mode: int) -> str | None:
    """What a file of st_mode ``mode`` is ("a FIFO or pipe", ...), or None
    for a regular file."""
    if stat.S_ISREG(mode):
        return None
    for test, kind in _KINDS:
        if test(mode):
            return kind
    return "a special file"


class NotRegularFile(OSError):
    """A path that names something other than a regular file; ``kind`` says
    what ("a directory", "a FIFO or pipe", ...)."""

    def __init__(self, path: str, kind: str) -> None:
        super().__init__(None, f"is {kind}, not a regular file", path)
        self.kind = kind


def _refuse_special(path: str, mode: int) -> None:
    kind = special_kind(mode)
    if kind is not None:
        raise NotRegularFile(path, kind)


def open_regular(path: str) -> BinaryIO:
    """``path`` opened for reading in binary mode, or NotRegularFile when it
    is not a regular file: a FIFO blocks open() until a writer comes and a
    device can be read for ever. Looked at before opening and again on the
    open file, since a rename can put a FIFO in its place in between; the
    open itself does not block on one (O_NONBLOCK, cleared once it is known
    to be a regular file)."""
    _refuse_special(path, os.stat(path).st_mode)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        _refuse_special(path, os.fstat(fd).st_mode)
        os.set_blocking(fd, True)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _umask() -> int:
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


def _named(exc: BaseException, path: str) -> None:
    # An error names the target, not the temporary file nobody asked for.
    if isinstance(exc, OSError) and not isinstance(exc, NotRegularFile):
        exc.filename, exc.filename2 = path, None


def place(source: str, path: str) -> None:
    """Renames the finished file ``source`` onto ``path``, which must be in
    the same file system. A symlink at path is replaced, not followed; a
    path that is a directory, a device or a FIFO (through a symlink too:
    /dev/stdout) raises NotRegularFile and is left as it is. An OSError
    names path as its filename."""
    try:
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:  # no file yet, or a dangling symlink
            pass
        else:
            _refuse_special(path, mode)
        os.replace(source, path)
    except OSError as exc:
        _named(exc, path)
        raise


def publish(path: str, data: bytes) -> None:
    """Writes the bytes ``data`` as the file ``path``: into a new file of an
    unpredictable name beside it (created with O_EXCL, so nothing planted
    there is followed; given the mode any new file gets, which mkstemp's
    0600 is not), then renamed onto path by place(). An existing file is
    never opened for writing, and a reader sees the old file or the whole
    new one. On any error the temporary file is removed; an OSError names
    path as its filename."""
    with publishing(path) as f:
        f.write(data)


@contextlib.contextmanager
def publishing(path: str) -> Iterator[BinaryIO]:
    """publish() for a file written as it is made: yields a binary file (a
    new file beside path, as publish makes it) that is renamed onto path by
    place() when the block ends without an error, and removed when it
    raises. A reader never sees a half-written file."""
    folder, name = os.path.split(path)
    tmp: str | None = None
    try:
        try:  # refused before the work of making it, not after
            _refuse_special(path, os.stat(path).st_mode)
        except FileNotFoundError:
            pass
        # The name is cut so that a long target still leaves room for the rest.
        fd, tmp = tempfile.mkstemp(prefix=f".{name[:100]}.", suffix=".tmp", dir=folder or ".")
        with open(fd, "wb", buffering=1 << 20) as f:
            os.fchmod(f.fileno(), 0o666 & ~_umask())
            yield f
        place(tmp, path)
    except BaseException as exc:
        _named(exc, path)
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        raise

"""Writing a rebuilt job's documents, with the same writers as a live job.

    recover(path, salvage=False) -> str     the results JSON text
    document_text(recovery) -> str          the same, of a job already rebuilt
    write_documents(recovery, out_dir) -> str
                                            the four documents written into out_dir

The writers recurse once or more a level of the tree, so a deep tree's
documents are written in a thread with the room its depth needs, which a
live job's writers, at the default recursion limit, would not have had.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Callable
from typing import TypeVar

from kivra.reporter import _files
from kivra.reporter._room import with_room
from kivra.reporter.journal.reader import JournalError
from kivra.reporter.journal.replay import Recovery, rebuild

__all__ = ["document_text", "recover", "write_documents"]

_XML = ("ResultsDetails.xml", "ResultsSummary.xml")
# Every writer reaches this depth at any recursion limit an interpreter ships with.
_SHALLOW = 100
# What a level of the tree may take: the YAML document's generic route, the
# deepest, nests two values a level, each a few Python calls and a native one.
_LEVEL_STACK = 64 << 10
_LEVEL_CALLS = 20

T = TypeVar("T")


def _deep(recovery: Recovery, make: Callable[[], T]) -> T:
    """make(), with room for the depth of the recovery's tree."""
    depth = recovery.depth
    if depth <= _SHALLOW:
        return make()
    return with_room(make, (16 << 20) + depth * _LEVEL_STACK, 1000 + depth * _LEVEL_CALLS,
                     "kivra-report-writer")


def _cannot(what: str, recovery: Recovery, exc: Exception) -> JournalError:
    deep = f"; the tree is {recovery.depth:,} levels deep" if isinstance(exc, RecursionError) else ""
    return JournalError(f"{what} cannot be made ({type(exc).__name__}: {exc}{deep})", 1)


def recover(path: str, salvage: bool = False) -> str:
    """The results JSON text of the job the journal at path recorded."""
    return document_text(rebuild(path, salvage))


def document_text(recovery: Recovery) -> str:
    """The results JSON text of a rebuilt job; JournalError (status 1) when
    it cannot be made."""
    try:
        return _deep(recovery, recovery.campaign.dump_json)
    except Exception as exc:
        raise _cannot("the results document", recovery, exc) from None


def write_documents(recovery: Recovery, out_dir: str | os.PathLike[str]) -> str:
    """Writes results.json, results.yaml, ResultsDetails.xml and
    ResultsSummary.xml of a rebuilt job into the folder out_dir and returns
    the results JSON text. Each file is written whole under a new name and
    renamed into place, so nothing found at those names (a symlink planted
    there) is written through. Raises JournalError (status 1) when the
    documents cannot be made, OSError when they cannot be written."""
    out_dir = str(out_dir)
    campaign = recovery.campaign
    try:
        text, yaml = _deep(recovery, lambda: (campaign.dump_json(), campaign.dump_yaml()))
    except Exception as exc:
        raise _cannot("the documents", recovery, exc) from None
    for name, data in (("results.json", text), ("results.yaml", yaml)):
        _files.publish(os.path.join(out_dir, name), data.encode("utf-8"))
    # The XML writer opens its two names in the folder it is given: a new
    # private folder, from which the files are renamed into place.
    try:
        scratch = tempfile.mkdtemp(prefix=".kivra-recover-", dir=out_dir)
    except OSError as exc:
        exc.filename = out_dir
        raise
    try:
        from kivra.reporter.chronicle import Chronicle

        try:
            _deep(recovery, lambda: Chronicle(scratch, campaign).generate_xml(None, None))
        except Exception as exc:
            raise _cannot("the XML reports", recovery, exc) from None
        for name in _XML:
            _files.place(os.path.join(scratch, name), os.path.join(out_dir, name))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return text

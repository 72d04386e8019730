"""Writing a rebuilt job's documents, with the same writers as a live job.

    recover(path, salvage=False) -> str     the results JSON text
    write_documents(recovery, out_dir) -> str
                                            the four documents written into out_dir
"""

from __future__ import annotations

import os
import shutil
import tempfile

from kivra.reporter import _files
from kivra.reporter.journal.reader import JournalError
from kivra.reporter.journal.replay import Recovery, rebuild

__all__ = ["recover", "write_documents"]

_XML = ("ResultsDetails.xml", "ResultsSummary.xml")


def recover(path: str, salvage: bool = False) -> str:
    """The results JSON text of the job the journal at path recorded."""
    return rebuild(path, salvage).campaign.dump_json()


def write_documents(recovery: Recovery, out_dir: str | os.PathLike[str]) -> str:
    """Writes results.json, results.yaml, ResultsDetails.xml and
    ResultsSummary.xml of a rebuilt job into the folder out_dir and returns
    the results JSON text. Each file is written whole under a new name and
    renamed into place, so nothing found at those names (a symlink planted
    there) is written through. Raises JournalError (status 1) when the
    documents cannot be made, OSError when they cannot be written."""
    out_dir = str(out_dir)
    try:
        text = recovery.campaign.dump_json()
        documents = [("results.json", text.encode("utf-8")),
                     ("results.yaml", recovery.campaign.dump_yaml().encode("utf-8"))]
    except Exception as exc:
        raise JournalError(f"the documents cannot be made ({type(exc).__name__}: {exc})", 1) from None
    for name, data in documents:
        _files.publish(os.path.join(out_dir, name), data)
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
            Chronicle(scratch, recovery.campaign).generate_xml(None, None)
        except Exception as exc:
            raise JournalError(f"the XML reports cannot be made ({type(exc).__name__}: {exc})", 1) from None
        for name in _XML:
            _files.place(os.path.join(scratch, name), os.path.join(out_dir, name))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return text

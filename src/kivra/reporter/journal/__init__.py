"""Recovery of a job's results documents from its journal.

A campaign created with ``KIVRA_REPORTER_JOURNAL=PATH`` in the environment
records every change of its tree into PATH (see the campaign module). This
package reads such a file back, in format 1 or 2 (``reader``), rebuilds the
tree with the campaign module's own nodes (``replay``): makes its operations
again from what they were given, takes the whole state a node recorded,
stops what was still open with the result ``aborted`` (``"interrupted":
true`` in its ``extra``), and writes the documents with the same writers as
a live job (``write``). A tree deeper than ``MAX_DEPTH`` levels is refused.

    recover(path) -> str           the results JSON text
    document_text(recovery) -> str the results JSON text of a rebuilt job
    rebuild(path) -> Recovery      the rebuilt campaign and what was found
    write_documents(recovery, out_dir) -> str
                                   the four documents written into out_dir
"""

from kivra.reporter.journal.reader import FORMAT, FORMATS, JournalError
from kivra.reporter.journal.replay import MAX_DEPTH, Recovery, rebuild
from kivra.reporter.journal.write import document_text, recover, write_documents

__all__ = ["FORMAT", "FORMATS", "JournalError", "MAX_DEPTH", "Recovery", "document_text", "rebuild", "recover",
           "write_documents"]

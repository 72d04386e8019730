"""Recovery of a job's results documents from its journal.

A campaign created with ``KIVRA_REPORTER_JOURNAL=PATH`` in the environment
appends one JSON line per event of its tree to PATH (see the campaign
module). This package reads such a file back (``reader``), rebuilds the tree
with the campaign module's own nodes (``replay``): replays what open nodes
were given, takes the whole state a node recorded when it stopped, stops
what was still open with the result ``aborted`` (``"interrupted": true`` in
its ``extra``), and writes the documents with the same writers as a live job
(``write``).

    recover(path) -> str           the results JSON text
    rebuild(path) -> Recovery      the rebuilt campaign and what was found
    write_documents(recovery, out_dir) -> str
                                   the four documents written into out_dir
"""

from kivra.reporter.journal.reader import FORMAT, JournalError
from kivra.reporter.journal.replay import Recovery, rebuild
from kivra.reporter.journal.write import recover, write_documents

__all__ = ["FORMAT", "JournalError", "Recovery", "rebuild", "recover", "write_documents"]

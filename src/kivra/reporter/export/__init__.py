"""Exports of a results document: JUnit XML for CI servers, CTRF JSON for
the tools that read the Common Test Report Format, and one self-contained
HTML page for people.

The to_ functions take the parsed results document (the mapping that
``json.loads`` gives for a results JSON file: "version" and "report") and
return the file's bytes. None changes the document.

    to_junit(document, logs=None) -> bytes    UTF-8 JUnit XML (junit)
    to_html(document, logs=None) -> bytes     UTF-8 HTML, no request to any network or file (html)
    to_ctrf(document) -> bytes                UTF-8 CTRF JSON (ctrf)

Each also has a streaming form, write_junit, write_ctrf and write_html
(opener, out, ...), that reads the document through an Opener one task
at a time and writes into a binary file as it goes.

``logs`` is the folder of the job's log files: with it, every failure
carries the output its section wrote (see ``excerpts``).

A document whose top level is not a results document raises DocumentError.
Anything below that is read leniently (``document``, the reader all
share): a missing or oddly typed value is shown as absent, never as an
exception, since a damaged or recovered document is exactly when someone
needs to read it.
"""

from kivra.reporter.export.ctrf import to_ctrf, write_ctrf
from kivra.reporter.export.document import RESULT_NAMES, DocumentError, escape_text
from kivra.reporter.export.html import _page_data  # noqa: F401  (the benchmarks time the page's data alone)
from kivra.reporter.export.html import to_html, write_html
from kivra.reporter.export.junit import SYSTEM_OUT_CAP, to_junit, write_junit
from kivra.reporter.export.stream import Opener, StreamError, open_stream, opener_of

__all__ = ["RESULT_NAMES", "SYSTEM_OUT_CAP", "DocumentError", "Opener", "StreamError", "escape_text",
           "open_stream", "opener_of", "to_ctrf", "to_html", "to_junit", "write_ctrf", "write_html", "write_junit"]

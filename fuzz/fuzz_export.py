"""to_junit and to_html of hostile results documents.

The document is either a recorded job (random tree, values of every kind the
JSON encoder knows) read back from its JSON text, or any JSON value at all.
The only exception allowed is DocumentError, for a value that is not a
results document. The XML must parse and the page's data block must be
JSON, whatever the texts hold.
"""

import json
import re
import sys
import tempfile
import xml.etree.ElementTree as ET

import atheris

with atheris.instrument_imports():
    from kivra.reporter import campaign, export

from _trees import Gen, instrument_harness

LOGDIR = tempfile.mkdtemp(prefix="kivra-fuzz-")
DATA = re.compile(rb'<script type="application/json" id="kivra-data">(.*?)</script>', re.S)


def document(fdp):
    if fdp.ConsumeBool():
        gen = Gen(fdp, json_only=True)
        try:
            job = gen.tree(LOGDIR)
        except (TypeError, ValueError, AttributeError, KeyError):
            return None  # odd keywords the node operations reject
        try:
            text = job.dump_json()
        except (TypeError, ValueError, RecursionError):
            return None
    else:
        text = fdp.ConsumeUnicodeNoSurrogates(fdp.remaining_bytes())
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        return None


def TestOneInput(raw):
    fdp = atheris.FuzzedDataProvider(raw)
    doc = document(fdp)
    if doc is None:
        return
    try:
        xml = export.to_junit(doc)
    except export.DocumentError:
        return
    root = ET.fromstring(xml)
    assert root.tag == "testsuites"
    for suite in root:
        assert int(suite.get("tests")) == len(suite.findall("testcase"))
    page = export.to_html(doc)
    page.decode("utf-8")
    block = DATA.search(page)
    assert block is not None, "no data block"
    data = json.loads(block.group(1))
    assert len(data["parent"]) == len(data["name"]) == len(data["kids"])


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

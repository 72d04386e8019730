"""generate_xml of randomly built report trees.

The handlers copy whatever the tree holds into the legacy builder; odd
values may make a handler or the builder fail with TypeError, ValueError,
AttributeError or KeyError, and text that escaping does not cover may make
the details document fail to parse back (ExpatError, after the rough dump).
A successful run must leave both files, and both must parse.
"""

import os
import sys
import tempfile
import xml.etree.ElementTree as ET
from xml.parsers.expat import ExpatError

import atheris

with atheris.instrument_imports():
    from kivra.reporter import chronicle

from _trees import Gen, instrument_harness

ALLOWED = (TypeError, ValueError, AttributeError, KeyError, ExpatError)
LOGDIR = tempfile.mkdtemp(prefix="kivra-fuzz-")


def TestOneInput(raw):
    fdp = atheris.FuzzedDataProvider(raw)
    gen = Gen(fdp, json_only=fdp.ConsumeBool())
    try:
        job = gen.tree(LOGDIR)
    except (TypeError, ValueError, AttributeError, KeyError):
        return
    for name in ("ResultsDetails.xml", "ResultsSummary.xml", "xml_rough_string"):
        try:
            os.remove(os.path.join(LOGDIR, name))
        except FileNotFoundError:
            pass
    try:
        chronicle.Chronicle(LOGDIR, job).generate_xml(None, None)
    except ALLOWED:
        return
    for name in ("ResultsDetails.xml", "ResultsSummary.xml"):
        ET.parse(os.path.join(LOGDIR, name))


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

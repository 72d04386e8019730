"""dump_json and dump_yaml of randomly built report trees.

A tree of values the JSON encoder knows must be written, must parse back,
and must be the text the generic route (json.dumps of the header with
JSONDumper) gives. With any value at all, dump_json may raise only the base
encoder's TypeError (an unencodable object; the trees hold no cycles);
dump_yaml must always write, and its text must load back with PyYAML's safe
loader.
"""

import json
import sys
import tempfile

import atheris

import yaml

with atheris.instrument_imports():
    from kivra.reporter import campaign

from _trees import Gen, instrument_harness

LOGDIR = tempfile.mkdtemp(prefix="kivra-fuzz-")


def TestOneInput(raw):
    fdp = atheris.FuzzedDataProvider(raw)
    json_only = fdp.ConsumeBool()
    gen = Gen(fdp, json_only=json_only)
    try:
        job = gen.tree(LOGDIR)
    except (TypeError, ValueError, AttributeError, KeyError):
        return  # odd keywords the node operations reject
    node = gen.pick([job] + list(job.tasks))
    if json_only:
        text = node.dump_json()
    else:
        try:
            text = node.dump_json()
        except TypeError:
            text = None
    if text is not None:
        doc = json.loads(text)
        assert list(doc) == ["version", "report"]
        generic = json.dumps(campaign.ReportHeader(node).data, cls=campaign.JSONDumper)
        assert text == generic, "the native writer differs from the generic route"
    ytext = node.dump_yaml()
    ydoc = yaml.safe_load(ytext)
    assert list(ydoc) == ["report", "version"]


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

"""escape and escape_data on arbitrary text and nested data.

escape must return text free of what XML 1.0 forbids and leave other text
alone; escape_data must rebuild containers as plain ones with every text
escaped and give back anything else itself. Neither may raise here: the
input is text, and the nesting stays far below the recursion limit.
"""

import re
import sys

import atheris

with atheris.instrument_imports():
    from kivra.datastructures import AttrDict
    from kivra.reporter import chronicle

from _trees import instrument_harness  # noqa: E402

FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


class TextSub(str):
    pass


def build(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 7 if depth < 6 else 2)
    if kind == 0:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 40))
    if kind == 1:
        return TextSub(fdp.ConsumeUnicode(8))
    if kind == 2:
        return fdp.PickValueInList([None, 3, 2.5, True, b"\x00\x1b", frozenset({"\x00"})])
    items = [build(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 3:
        return items
    if kind == 4:
        return tuple(items)
    keys = [fdp.ConsumeUnicode(6) for _ in items]
    if kind == 5:
        return dict(zip(keys, items))
    if kind == 6:
        return AttrDict(zip(keys, items))
    return {fdp.ConsumeInt(2): v for v in items}


def check(data, out):
    if isinstance(data, str):
        assert type(out) is str and out == chronicle.escape(data), (data, out)
    elif isinstance(data, list):
        assert type(out) is list and len(out) == len(data)
        for a, b in zip(data, out):
            check(a, b)
    elif isinstance(data, dict):
        assert type(out) is dict
        expected = {}
        for k, v in data.items():
            expected[chronicle.escape(k) if isinstance(k, str) else k] = v
        assert list(out) == list(expected), (data, out)
        for k, v in expected.items():
            check(v, out[k])
    elif isinstance(data, tuple):
        assert type(out) is tuple and len(out) == len(data)
        for a, b in zip(data, out):
            check(a, b)
    else:
        assert out is data


def TestOneInput(raw):
    fdp = atheris.FuzzedDataProvider(raw)
    text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 200))
    out = chronicle.escape(text)
    assert type(out) is str
    assert not FORBIDDEN.search(out), (text, out)
    if not FORBIDDEN.search(text) and "\x1b" not in text:
        assert out == text, (text, out)
    data = build(fdp)
    check(data, chronicle.escape_data(data))


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

"""XML text escaping of the chronicle module: the pattern, escape, escape_data."""

import collections
import re
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, strategies as st

import kivra.reporter.chronicle as chronicle
from kivra.datastructures import AttrDict

ORIGINAL_PATTERN = chronicle.ESCAPE_SEQUENCE
ORIGINAL_REPL = chronicle._escape_repl

# Every code point XML 1.0 cannot carry and that the pattern must match.
FORBIDDEN = [c for c in range(0x20) if c not in (0x09, 0x0A, 0x0D)] + [0xFFFE, 0xFFFF]


def reference_escape(s):
    return ORIGINAL_PATTERN.sub(ORIGINAL_REPL, s).encode("utf-8", "backslashreplace").decode("utf-8")


def test_module_namespace_order():
    public = [k for k in vars(chronicle) if not k.startswith("__")]
    assert public == [
        "os", "re", "ET", "minidom", "cfg", "Passed", "Dossil", "Campaign", "TestScript",
        "ESCAPE_SEQUENCE", "_escape_repl", "escape", "escape_data", "Chronicle",
    ]
    import os
    import xml.dom.minidom
    import xml.etree.ElementTree
    from kivra.configuration import configuration
    from kivra.dossil.campaign import Campaign
    from kivra.dossil.testscript import TestScript
    from kivra.dossil.toplevel.dossil_top import Dossil
    from kivra.results import Passed

    assert chronicle.os is os and chronicle.re is re
    assert chronicle.ET is xml.etree.ElementTree and chronicle.minidom is xml.dom.minidom
    assert chronicle.cfg is configuration and chronicle.Passed is Passed
    assert (chronicle.Dossil, chronicle.Campaign, chronicle.TestScript) == (Dossil, Campaign, TestScript)


def test_pattern_is_a_compiled_class_of_the_forbidden_code_points():
    assert isinstance(chronicle.ESCAPE_SEQUENCE, re.Pattern)
    matched = [c for c in range(0x110000) if chronicle.ESCAPE_SEQUENCE.fullmatch(chr(c))]
    assert matched == FORBIDDEN


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("plain text", "plain text"),
        ("\x00\x07\x08\x1b", "\\x00\\x07\\x08\\x1b"),
        ("\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"),
        ("\x0b\x0c", "\\x0b\\x0c"),
        ("\x0e\x1a\x1c\x1f", "\\x0e\\x1a\\x1c\\x1f"),
        ("a\tb\nc\rd", "a\tb\nc\rd"),
        ("\ufffe\uffff", "\\xfffe\\xffff"),
        ("x\udc80y", "x\\udc80y"),
        ("\ud800", "\\ud800"),
        ("\U0001f600 \u00e9 \u20ac", "\U0001f600 \u00e9 \u20ac"),
        ("\ufffd\ufffd", "\ufffd\ufffd"),
        ("\x7f\x80\x9f", "\x7f\x80\x9f"),
    ],
)
def test_escape_table(text, expected):
    assert chronicle.escape(text) == expected
    assert chronicle.escape(string=text) == expected
    assert chronicle.escape_data(data=[text]) == [expected]
    assert reference_escape(text) == expected


@pytest.mark.parametrize("code", FORBIDDEN)
def test_escape_repl_formats_every_forbidden_code_point(code):
    match = chronicle.ESCAPE_SEQUENCE.search("a" + chr(code))
    assert chronicle._escape_repl(match) == "\\x{:>02x}".format(code)
    assert chronicle._escape_repl(match=match) == "\\x{:>02x}".format(code)


@given(st.text(alphabet=st.characters(codec=None, min_codepoint=0, max_codepoint=0x10FFFF)))
def test_escape_matches_its_definition(text):
    # Native fast path and the generic route agree on any text, surrogates included.
    assert chronicle.escape(text) == reference_escape(text)


@given(st.lists(st.sampled_from(["a", "\x00", "\x1b", "\ud834", "\udd1e", "\uffff", "\t", "é", "\U0001d11e"])))
def test_escape_of_surrogate_pairs_and_mixes(parts):
    text = "".join(parts)
    assert chronicle.escape(text) == reference_escape(text)


def test_escape_returns_plain_str_for_a_subclass():
    class S(str):
        pass

    out = chronicle.escape(S("a\x01"))
    assert type(out) is str and out == "a\\x01"


@pytest.mark.parametrize("value", [None, 5, b"bytes", ["a"]])
def test_escape_of_non_text_raises_type_error(value):
    with pytest.raises(TypeError):
        chronicle.escape(value)


def test_rebound_pattern_and_repl_are_used(monkeypatch):
    monkeypatch.setattr(chronicle, "ESCAPE_SEQUENCE", re.compile("[ab]"))
    assert chronicle.escape("abc\x01") == "\\x61\\x62c\x01"
    monkeypatch.setattr(chronicle, "_escape_repl", lambda m: "<%s>" % m.group(0))
    assert chronicle.escape("abc") == "<a><b>c"


def test_escape_repl_with_a_foreign_match_object():
    class Match:
        def group(self, n):
            assert n == 0
            return "\u0100"

    assert chronicle._escape_repl(Match()) == "\\x100"


def test_escape_data_rebuilds_containers_and_keeps_other_values():
    three = 3
    data = {"k\x1b": ["v\x00", ("t\x07", three)], 5: None}
    out = chronicle.escape_data(data)
    assert out == {"k\\x1b": ["v\\x00", ("t\\x07", 3)], 5: None}
    assert out is not data
    key5 = [k for k in out if k == 5][0]
    assert key5 is [k for k in data if k == 5][0]
    assert out["k\\x1b"][1][1] is three
    assert data == {"k\x1b": ["v\x00", ("t\x07", three)], 5: None}


@pytest.mark.parametrize(
    "value, kind",
    [
        (AttrDict({"a": "\x01"}), dict),
        (collections.OrderedDict(a="\x01"), dict),
        (collections.namedtuple("P", "x y")("\x01", 2), tuple),
        (type("L", (list,), {})(["\x01"]), list),
        (type("S", (str,), {})("\x01"), str),
    ],
)
def test_escape_data_returns_plain_containers_for_subclasses(value, kind):
    out = chronicle.escape_data(value)
    assert type(out) is kind
    assert "\x01" not in repr(out) and "\\x01" in str(out)


@pytest.mark.parametrize("value", [b"\x01", 1.5, None, True, {"\x01"}, frozenset(), object()])
def test_escape_data_returns_unknown_values_themselves(value):
    assert chronicle.escape_data(value) is value


def test_escape_data_later_key_wins_on_collision():
    assert chronicle.escape_data({"\x01": 1, "\\x01": 2}) == {"\\x01": 2}


def test_escape_data_dict_changed_during_walk(monkeypatch):
    data = {"a": 1, "b": 2}

    def sneaky(value):
        data["c"] = 3
        return value

    monkeypatch.setattr(chronicle, "escape_data", sneaky)
    # The outer call is the module's own function, reached through the saved reference.
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        ORIGINAL_ESCAPE_DATA(data)


ORIGINAL_ESCAPE_DATA = chronicle.escape_data


def test_escape_data_recurses_through_the_module_binding(monkeypatch):
    seen = []

    def spy(value):
        seen.append(value)
        return "X"

    monkeypatch.setattr(chronicle, "escape_data", spy)
    assert ORIGINAL_ESCAPE_DATA(["a", ("b",)]) == ["X", "X"]
    assert seen == ["a", ("b",)]

    monkeypatch.setattr(chronicle, "escape", lambda s: s.upper())
    assert ORIGINAL_ESCAPE_DATA("ab") == "AB"


def test_escape_data_propagates_iteration_errors():
    class Bad(dict):
        def items(self):
            raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        chronicle.escape_data(Bad(a=1))


@pytest.mark.parametrize("wrap", [lambda x: [x], lambda x: {"k": x}, lambda x: (x,)])
def test_escape_data_of_deep_nesting_ends_in_recursion_error(wrap):
    data = "\x01"
    for _ in range(200_000):
        data = wrap(data)
    with pytest.raises(RecursionError):
        chronicle.escape_data(data)


def test_escape_data_of_deep_nesting_with_a_raised_limit_does_not_crash():
    # A fresh process, so a crash shows as a signal instead of taking pytest down.
    code = textwrap.dedent(
        """
        import sys
        import kivra.reporter.chronicle as c
        sys.setrecursionlimit(100000)
        data = "x"
        for _ in range(300000):
            data = [data]
        try:
            c.escape_data(data)
        except RecursionError:
            print("recursion")
        else:
            print("converted")
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() in ("recursion", "converted")


def test_stub_is_installed_and_names_the_module():
    import ast
    import pathlib

    stub = pathlib.Path(chronicle.__file__).with_name("chronicle.pyi")
    tree = ast.parse(stub.read_text())
    named = set()
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            named.update(a.asname or a.name for a in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            named.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            named.add(node.target.id)
    public = {k for k in vars(chronicle) if not k.startswith("__")}
    assert public <= named
    methods = {n.name for n in next(n for n in tree.body if getattr(n, "name", "") == "Chronicle").body
               if isinstance(n, ast.FunctionDef)}
    assert methods == {k for k in vars(chronicle.Chronicle) if not k.startswith("__")} | {"__init__"}


def test_escaping_frees_what_it_makes():
    import gc
    import tracemalloc

    inner = ("t\x07", 3, None)
    clean = "clean " * 10
    data = {"k\x01": ["v\x1b" * 50, inner], "plain": clean, 5: {"n": ["\ud800"]}}
    counts = [sys.getrefcount(o) for o in (inner, clean, data, data["k\x01"])]

    def run():
        for _ in range(2000):
            chronicle.escape_data(data)
            chronicle.escape("a\x00b" * 20)
            chronicle.escape("clean text")

    run()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    run()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    assert sum(s.size_diff for s in after.compare_to(before, "filename")) < 50_000
    assert [sys.getrefcount(o) for o in (inner, clean, data, data["k\x01"])] == counts

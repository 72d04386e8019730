"""Properties of XML escaping over any text: nothing that XML 1.0 forbids
survives, the output is always an XML-parsable text node, text without
special characters comes back unchanged, and escape_data agrees with escape
at every string of any nesting."""

import re
import xml.etree.ElementTree as ET

from hypothesis import given, settings, strategies as st

from kivra.datastructures import AttrDict
from kivra.reporter import chronicle

# XML 1.0 Char: tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF.
NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")

any_text = st.text(st.characters(min_codepoint=0, max_codepoint=0x10FFFF, blacklist_categories=()), max_size=60)
# Texts dense in the interesting code points.
edgy_text = st.lists(st.sampled_from(
    ["\x00", "\x08", "\x0b", "\x0c", "\x1b", "\x1f", "\t", "\n", "\r", "\ud800", "\udfff", "\ufffe", "\uffff",
     "\ufffd", "\U0001f600", "\\x1b", "&", "<", "a", " "]), max_size=30).map("".join)
texts = any_text | edgy_text


@settings(max_examples=400)
@given(texts)
def test_escape_leaves_nothing_xml_forbids(s):
    out = chronicle.escape(s)
    assert type(out) is str
    assert not NOT_XML.search(out), (s, out)
    # Parsable as element text and as an attribute value once in a document.
    elem = ET.Element("e", a=out)
    elem.text = out
    back = ET.fromstring(ET.tostring(elem, encoding="unicode"))
    # The parser normalises line ends in text; nothing else may change.
    assert (back.text or "") == out.replace("\r\n", "\n").replace("\r", "\n")


@given(st.text(st.characters(blacklist_characters="\x1b", blacklist_categories=("Cs", "Cc"))))
def test_escape_keeps_ordinary_text(s):
    if not NOT_XML.search(s):
        assert chronicle.escape(s) == s


@given(texts)
def test_escape_is_stable(s):
    once = chronicle.escape(s)
    assert chronicle.escape(once) == once


data = st.recursive(
    texts | st.integers() | st.none() | st.binary(max_size=4),
    lambda inner: st.lists(inner, max_size=3) | st.tuples(inner, inner)
    | st.dictionaries(texts, inner, max_size=3) | st.dictionaries(texts, inner, max_size=2).map(AttrDict),
    max_leaves=12,
)


def agrees(value, out):
    if isinstance(value, str):
        return type(out) is str and out == chronicle.escape(value)
    if isinstance(value, (list, tuple)):
        return (type(out) is (list if isinstance(value, list) else tuple) and len(out) == len(value)
                and all(agrees(a, b) for a, b in zip(value, out)))
    if isinstance(value, dict):
        merged = {}
        for k, v in value.items():
            merged[chronicle.escape(k)] = v
        return (type(out) is dict and list(out) == list(merged)
                and all(agrees(v, out[k]) for k, v in merged.items()))
    return out is value


@settings(max_examples=200)
@given(data)
def test_escape_data_agrees_with_escape_everywhere(value):
    assert agrees(value, chronicle.escape_data(value))

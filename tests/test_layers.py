"""The campaign module's sources include only downwards: the module frame on
top, the document writers under it, the nodes under them, and the values,
the module state and the shared helpers at the bottom. A file may include
its own level or a lower one, never a higher one."""

import collections
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CAMPAIGN = ROOT / "src" / "campaign"
COMMON = ROOT / "src" / "common"

FRAME, WRITERS, NODES, BOTTOM = 3, 2, 1, 0
LEVELS = {
    "module.cpp": FRAME,
    "encoding.cpp": FRAME,
    "json_fast.h": WRITERS,
    "json_fast.cpp": WRITERS,
    "json_rules.h": WRITERS,
    "json_rules.cpp": WRITERS,
    "yaml_fast.h": WRITERS,
    "yaml_fast.cpp": WRITERS,
    "yaml_emitter.h": WRITERS,
    "yaml_emitter.cpp": WRITERS,
    "journal.h": WRITERS,
    "journal.cpp": WRITERS,
    "node.h": NODES,
    "node.cpp": NODES,
    "report_pairs.h": NODES,
    "header.cpp": NODES,
    "events.h": NODES,
    "values.h": BOTTOM,
    "values.cpp": BOTTOM,
    "state.h": BOTTOM,
    "capi.h": BOTTOM,
    "docs.h": BOTTOM,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(path):
    """The project files path includes, by their place: ("campaign", name) or
    ("common", name)."""
    found = []
    for name in INCLUDE.findall(path.read_text()):
        target = (path.parent / name).resolve()
        if not target.exists():
            target = (COMMON / name).resolve()
        assert target.exists(), f"{path.name} includes {name}, which is not found"
        found.append((target.parent.name, target.name))
    return found


def level(place):
    folder, name = place
    if folder == "common":
        return BOTTOM
    assert name in LEVELS, f"{name} has no level here: give it one"
    return LEVELS[name]


SOURCES = sorted(p for p in CAMPAIGN.iterdir() if p.suffix in (".h", ".cpp"))


def test_every_source_has_a_level():
    assert SOURCES
    assert [p.name for p in SOURCES if p.name not in LEVELS] == []


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: p.name)
def test_no_include_runs_upwards(path):
    own = level(("campaign", path.name))
    upward = [name for place in includes(path) if level(place) > own for name in [place[1]]]
    assert upward == [], f"{path.name} (level {own}) includes higher files"


def test_no_include_cycle():
    # Within one level too: each file's includes, followed to the end.
    graph = {("campaign", p.name): includes(p) for p in SOURCES}
    graph.update({("common", p.name): includes(p) for p in COMMON.iterdir() if p.suffix == ".h"})
    state = {}

    def visit(node, trail):
        if state.get(node) == "done":
            return
        assert state.get(node) != "open", "include cycle: " + " -> ".join(n for _, n in trail + [node])
        state[node] = "open"
        for nxt in graph.get(node, []):
            visit(nxt, trail + [node])
        state[node] = "done"

    for node in graph:
        visit(node, [])


NAME_TABLE = re.compile(r"^\s*#\s*define\s+\w+_NAMES\(X\)", re.M)
NAME_ENTRY = re.compile(r'^\s*X\((\w+), ("(?:[^"\\]|\\.)*")\)', re.M)


def test_one_table_of_names_in_one_dialect():
    # The module's interned names are its State's (state.h): no file keeps a
    # table of its own, and no text is held under two members.
    assert [p.name for p in SOURCES if NAME_TABLE.search(p.read_text())] == ["state.h"]
    entries = NAME_ENTRY.findall((CAMPAIGN / "state.h").read_text())
    assert len(entries) > 100
    counts = collections.Counter(text for _, text in entries)
    assert [text for text, n in counts.items() if n > 1] == []

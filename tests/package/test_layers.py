"""The campaign module's sources depend only downwards: the module frame on
top, the document writers under it, the nodes under them, and the values,
the module state and the shared helpers at the bottom. A file may include
its own level or a lower one, never a higher one, and declares no function
that only a higher level defines: an upper layer reaches down by calling,
a lower one is handed what it calls up (a function pointer, an interface)."""

import collections
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAMPAIGN = ROOT / "src" / "campaign"
COMMON = ROOT / "src" / "common"

FRAME, WRITERS, NODES, BOTTOM = 3, 2, 1, 0
LEVELS = {
    "module.cpp": FRAME,
    # encoding/: the generic routes' classes and functions, in the frame.
    "encoding.h": FRAME,
    "dumpers.cpp": FRAME,
    "representers.cpp": FRAME,
    "binding.h": FRAME,
    "binding.cpp": FRAME,
    # json/ and yaml/: the native writers and the rules they share with the
    # generic routes (state.h of each is at the bottom, held by State).
    "writer.h": WRITERS,
    "writer.cpp": WRITERS,
    "rules.h": WRITERS,
    "rules.cpp": WRITERS,
    "emitter.h": WRITERS,
    "emitter.cpp": WRITERS,
    "text_buffer.h": WRITERS,
    "record.h": WRITERS,
    "record.cpp": WRITERS,
    "text.h": WRITERS,
    "walk.h": WRITERS,
    "scalars.h": WRITERS,
    "library.cpp": WRITERS,
    # journal/: the journal's listener (writer.cpp), its file and its plain data.
    "journal.h": WRITERS,
    "file.h": WRITERS,
    "file.cpp": WRITERS,
    "plain.h": WRITERS,
    "plain.cpp": WRITERS,
    # nodes/: the report nodes, their public headers (node.h, report_pairs.h)
    # and their rooms, which share layout.h and internal.h among themselves.
    "node.h": NODES,
    "report_pairs.h": NODES,
    "layout.h": NODES,
    "internal.h": NODES,
    "layout.cpp": NODES,
    "calls.cpp": NODES,
    "rollup.cpp": NODES,
    "base.cpp": NODES,
    "path.cpp": NODES,
    "report.cpp": NODES,
    "attrs.cpp": NODES,
    "logs.cpp": NODES,
    "pickle.cpp": NODES,
    "campaign.cpp": NODES,
    "task.cpp": NODES,
    "plugin.cpp": NODES,
    "section.cpp": NODES,
    "types.cpp": NODES,
    "header.cpp": NODES,
    "events.h": NODES,
    "values.h": BOTTOM,
    "values.cpp": BOTTOM,
    "state.h": BOTTOM,
    "held.h": BOTTOM,
    "capi.h": BOTTOM,
    "docs.h": BOTTOM,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(path):
    """The project files path includes, by their place: ("campaign", name) or
    ("common", name)."""
    found = []
    for name in INCLUDE.findall(path.read_text()):
        # Beside the file, by path from src/, or bare from src/common.
        target = (path.parent / name).resolve()
        if not target.exists():
            target = (ROOT / "src" / name).resolve()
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


SOURCES = sorted(p for p in CAMPAIGN.rglob("*") if p.suffix in (".h", ".cpp"))


def test_every_source_has_a_level():
    assert SOURCES
    assert [p.name for p in SOURCES if p.name not in LEVELS] == []


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: p.name)
def test_no_include_runs_upwards(path):
    own = level((path.parent.name, path.name))
    upward = [name for place in includes(path) if level(place) > own for name in [place[1]]]
    assert upward == [], f"{path.name} (level {own}) includes higher files"


def test_no_include_cycle():
    # Within one level too: each file's includes, followed to the end.
    graph = {(p.parent.name, p.name): includes(p) for p in SOURCES}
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


# A declaration: a statement that opens with a return type and ends with its
# parameter list and ";" (a pure virtual or deleted one is an interface, no
# dependency). A definition: a name and parameter list followed by "{".
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype",
            "new", "delete", "throw", "case", "else", "do", "static_assert", "defined"}
PREFIX = re.compile(r"(?:[A-Za-z_][\w:<>,]*[\s*&]+)+$")
NAME = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
AFTER = re.compile(r"\s*((?:const|noexcept|override|final)\s*)*(=\s*(?:0|default|delete)\s*)?([;{])")


def code_of(path):
    """The text with comments, string and character literals and
    preprocessor lines blanked out."""
    text = path.read_text()
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', '""', text)
    return re.sub(r"^\s*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)


def close_paren(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def functions(path):
    """(declared, defined): the names of the functions this file declares
    without a body, and of those it defines."""
    text = code_of(path)
    declared, defined = set(), set()
    for m in NAME.finditer(text):
        name = m.group(1)
        if name in KEYWORDS:
            continue
        statement = max(text.rfind(c, 0, m.start()) for c in ";{}") + 1
        prefix = text[statement : m.start()].replace("public:", "").replace("private:", "")
        prefix = prefix.replace("protected:", "").lstrip()
        after = AFTER.match(text, close_paren(text, m.end() - 1))
        if not after:
            continue
        if after.group(3) == "{":
            defined.add(name)
        elif not after.group(2) and PREFIX.match(prefix) and not KEYWORDS & set(prefix.split()):
            declared.add(name)
    return declared, defined


ALL_SOURCES = SOURCES + sorted(p for p in COMMON.iterdir() if p.suffix in (".h", ".cpp"))


def test_no_function_of_a_higher_level_is_declared():
    # With the includes running only downwards, a file can then call nothing
    # above it: every function it sees is declared at its level or below.
    found = {p: functions(p) for p in ALL_SOURCES}
    where = collections.defaultdict(list)
    for p, (_, defined) in found.items():
        for name in defined:
            where[name].append((level((p.parent.name, p.name)), p.name))
    upward = sorted(
        f"{p.name} declares {name}(), defined in {min(where[name])[1]} (level {min(where[name])[0]})"
        for p, (declared, defined) in found.items()
        for name in declared - defined
        if where[name] and min(where[name])[0] > level((p.parent.name, p.name))
    )
    assert upward == []


@pytest.mark.parametrize(
    "name, declares",
    [
        ("values.h", {"init", "add_results", "counter_get"}),
        ("nodes/node.h", {"report_items", "native_kind", "init_nodes"}),
        ("nodes/internal.h", {"new_counter", "add_child", "base_stop_impl", "plain_path_entry"}),
        ("json/writer.h", {"init_json", "try_dump_json"}),
        ("encoding/encoding.h", {"create_dumpers", "dump_json", "dump_yaml", "to_yaml"}),
    ],
)
def test_declarations_are_seen(name, declares):
    # The check above is only as good as its reading of the sources.
    declared, defined = functions(CAMPAIGN / name)
    assert declares <= declared
    assert not declares & defined


def test_definitions_are_seen():
    _, defined = functions(CAMPAIGN / "module.cpp")
    assert {"init_module", "bind", "intern_names"} <= defined
    _, defined = functions(CAMPAIGN / "encoding" / "dumpers.cpp")
    assert {"dump_json", "dump_yaml", "create_dumpers"} <= defined
    _, defined = functions(CAMPAIGN / "encoding" / "representers.cpp")
    assert {"to_yaml", "register_representers"} <= defined


NAME_TABLE = re.compile(r"^\s*#\s*define\s+\w+_NAMES\(X\)", re.M)
NAME_ENTRY = re.compile(r'^\s*X\((\w+), ("(?:[^"\\]|\\.)*")\)', re.M)


@pytest.mark.parametrize(
    "folder, table, at_least",
    [
        ("campaign", "state.h", 100),
        ("chronicle", "state.h", 100),
        ("commands", "state.h", 20),
        ("linktune", "state.h", 10),
        ("common", "capi.h", 10),
    ],
)
def test_one_table_of_names_in_one_dialect(folder, table, at_least):
    # A module's interned names are its State's (state.h): no other file keeps
    # a table of its own, and no text is held under two members.
    sources = sorted(p for p in (ROOT / "src" / folder).rglob("*") if p.suffix in (".h", ".cpp"))
    assert [p.name for p in sources if NAME_TABLE.search(p.read_text())] == [table]
    entries = NAME_ENTRY.findall((ROOT / "src" / folder / table).read_text())
    assert len(entries) >= at_least
    counts = collections.Counter(text for _, text in entries)
    assert [text for text, n in counts.items() if n > 1] == []


# A Python object kept outside a State: a static one (at file scope or in a
# function) or one at namespace scope (where the sources do not indent).
KEPT_OUTSIDE = re.compile(
    r"\bstatic\s+(?:const\s+)?PyObject\s*\*|^(?:const\s+)?PyObject\s*\*+\s*\w+\s*(?:\[[^\]]*\])?\s*[=;]"
    r"|^Names\s+\w+\s*;",
    re.M,
)
EVERY_SOURCE = sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in (".h", ".cpp"))


@pytest.mark.parametrize("path", EVERY_SOURCE, ids=lambda p: str(p.relative_to(ROOT / "src")))
def test_every_kept_object_is_in_a_state(path):
    assert [m.group(0) for m in KEPT_OUTSIDE.finditer(code_of(path))] == []


@pytest.mark.parametrize(
    "text, kept",
    [
        ("static PyObject *name = nullptr;", True),
        ("void f() {\n    static PyObject *key = make();\n}", True),
        ("PyObject *targets[16];", True),
        ("Names names;", True),
        ("struct S {\n    PyObject *globals = nullptr;\n};", False),
        ("PyObject *make(PyObject *a);", False),
        ("inline Names &names = state.names;", False),
    ],
)
def test_kept_objects_are_seen(tmp_path, text, kept):
    # The check above is only as good as its reading of the sources.
    path = tmp_path / "x.cpp"
    path.write_text(text + "\n")
    assert bool(KEPT_OUTSIDE.search(code_of(path))) == kept


# The rooms by path from src/campaign/: which room a file is in, and which
# files it includes from the module.
WRITER_ROOMS = ("json", "yaml", "journal")
FRAME_FILES = ("module.cpp",)
FRAME_ROOMS = ("encoding",)
NODES_PUBLIC = {"nodes/node.h", "nodes/report_pairs.h"}


def room_of(rel):
    return rel.split("/")[0] if "/" in rel else ""


def campaign_includes(path):
    """The module's files that path includes, by path from src/campaign/."""
    found = []
    for name in INCLUDE.findall(path.read_text()):
        for target in ((path.parent / name).resolve(), (ROOT / "src" / name).resolve()):
            if target.exists():
                if CAMPAIGN in target.parents:
                    found.append(target.relative_to(CAMPAIGN).as_posix())
                break
    return found


def rel(path):
    return path.relative_to(CAMPAIGN).as_posix()


WRITER_SOURCES = [p for p in SOURCES if room_of(rel(p)) in WRITER_ROOMS]
NODE_SOURCES = [p for p in SOURCES if room_of(rel(p)) == "nodes"]


def test_the_rooms_are_found():
    assert len(WRITER_SOURCES) >= 4 and len(NODE_SOURCES) >= 10
    # A room outgrows one file at about 1,000 lines.
    assert [rel(p) for p in NODE_SOURCES if len(p.read_text().splitlines()) > 1000] == []
    # A file that includes a writer, a writer that includes the nodes.
    assert "json/writer.h" in campaign_includes(CAMPAIGN / "module.cpp")
    assert "nodes/node.h" in campaign_includes(CAMPAIGN / "json" / "writer.cpp")


@pytest.mark.parametrize("path", WRITER_SOURCES, ids=rel)
def test_a_writer_includes_its_own_room_the_nodes_and_the_values(path):
    # Of the nodes, only what they publish; of the rest, the bottom level.
    # The journal is the listener the nodes call (events.h) and writes a
    # node's whole state with the JSON writer.
    journal = room_of(rel(path)) == "journal"
    allowed = lambda inc: (
        room_of(inc) == room_of(rel(path))
        or inc in NODES_PUBLIC
        or (room_of(inc) == "" and LEVELS[inc] == BOTTOM)
        or (journal and inc in ("events.h", "json/writer.h"))
    )
    assert [inc for inc in campaign_includes(path) if not allowed(inc)] == []


@pytest.mark.parametrize("path", SOURCES, ids=rel)
def test_nothing_includes_a_writer_but_the_frame(path):
    # The journal is a writer of its own that writes a whole state with the
    # JSON writer; within a writer's room its files include each other.
    here = rel(path)
    if here in FRAME_FILES or room_of(here) in FRAME_ROOMS or here == "journal/writer.cpp":
        return
    assert [inc for inc in campaign_includes(path)
            if room_of(inc) in WRITER_ROOMS and room_of(inc) != room_of(here)
            and not inc.endswith("/state.h")] == []


@pytest.mark.parametrize("path", NODE_SOURCES, ids=rel)
def test_the_nodes_include_no_writer_and_no_frame(path):
    # Their own files, the listener interface beside them and the bottom level.
    assert [inc for inc in campaign_includes(path)
            if room_of(inc) in WRITER_ROOMS + FRAME_ROOMS or LEVELS[inc.split("/")[-1]] > NODES] == []


@pytest.mark.parametrize("path", [p for p in SOURCES if room_of(rel(p)) != "nodes"], ids=rel)
def test_the_nodes_private_headers_stay_among_the_nodes(path):
    assert NODES_PUBLIC >= {inc for inc in campaign_includes(path) if room_of(inc) == "nodes"}

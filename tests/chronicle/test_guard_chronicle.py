"""The facts chronicle's fast paths rely on, one by one: change a fact and the
generic route runs, with the text a plain Python computation gives under the
change; set it back and the native route returns. The route is read from the
module's counters (chronicle.__routes__()), never from timing."""

import builtins
import copyreg
import os
import re
import subprocess
import sys
import textwrap
import xml.dom.minidom as minidom
import xml.etree.ElementTree as ET
import xml.parsers.expat as expat

import pytest

import kivra.reporter.chronicle as chronicle
from kivra.reporter.chronicle import Chronicle
from test_xml_fast import TreeDossil, small_campaign


def sample_tree():
    root = ET.Element("report", {"name": "needle & co", "kind": "a\"b"})
    root.text = "intro"
    ET.SubElement(root, "empty")
    leaf = ET.SubElement(root, "leaf", {"k": "v"})
    leaf.text = "needle & thread"
    leaf.tail = "after"
    inner = ET.SubElement(root, "inner")
    ET.SubElement(inner, "deep").text = "x\ty"
    return root


def plain(tree):
    """The generic route as plain Python, through the module's current names."""
    rough = chronicle.ET.tostring(tree, encoding="utf-8")
    return chronicle.minidom.parseString(rough).toprettyxml(indent="  ").encode("utf-8")


def route_delta(before, name):
    after = chronicle.__routes__()[name]
    return {k: after[k] - before[name][k] for k in after}


def run_xml(logsdir, tree):
    """generate_xml on the tree: the details file and how each route was taken."""
    os.makedirs(logsdir, exist_ok=True)
    before = chronicle.__routes__()
    ch = Chronicle(str(logsdir), small_campaign())
    ch.dossil = TreeDossil(tree)
    ch.generate_xml(None, None)
    with open(os.path.join(logsdir, "ResultsDetails.xml"), "rb") as f:
        return f.read(), route_delta(before, "xml")


# Each writes the details and the summary file: two calls of the XML writer.
NATIVE = {"native": 2, "generic": 0}
GENERIC = {"native": 0, "generic": 2}


def shouting_code():
    """Code for minidom._write_data, with its parameters, that writes text in
    capitals: a new code object each time, held by no other function (3.14
    crashed when two live functions with other globals shared one)."""
    params = minidom._write_data.__code__.co_varnames[:minidom._write_data.__code__.co_argcount]
    writer, text = params[:2]
    namespace = {}
    exec(f"def shout({', '.join(params)}):\n    if {text}:\n        {writer}.write({text}.upper())\n",
         namespace)
    return namespace.pop("shout").__code__.replace(co_name="_write_data")


def shout_text(self, writer, indent="", addindent="", newl=""):
    writer.write(indent + self.data.upper() + newl)


def reinit_property(later, owner, name, fget):
    # The property is changed in place; setting it again as it is then makes
    # the interpreter drop what it cached about the class (3.14 kept calling a
    # getter it had cached, even after that getter was gone), while the class's
    # namespace stays as it was: only the property's own guard can tell.
    prop = vars(owner)[name]
    old = (prop.fget, prop.fset, prop.fdel, prop.__doc__)
    prop.__init__(fget, prop.fset, prop.fdel, prop.__doc__)
    setattr(owner, name, prop)

    def undo():
        prop.__init__(*old)
        setattr(owner, name, prop)

    later.append(undo)


def wrap_closure_function(m, later):
    cell = ET._get_writer.__closure__[0]
    real = cell.cell_contents

    def same(*args, **kwargs):
        return real(*args, **kwargs)

    m.setattr(cell, "cell_contents", same)


class TextSubclass(minidom.Text):
    __slots__ = ()


def stand_in(**attrs):
    """A module object that is not the real one, with the names given."""
    module = type(sys)("stand_in")
    vars(module).update(attrs)
    return module


def same_isinstance(*args, real=builtins.isinstance):
    return real(*args)


expatbuilder = __import__("xml.dom.expatbuilder").dom.expatbuilder


def builder_reset(self, real=expatbuilder.ExpatBuilderNS.reset):
    return real(self)


# (fact, change). A change takes a MonkeyPatch and a list of extra undo steps.
FACTS = [
    ("chronicle.minidom bound", lambda m, later: m.setattr(
        chronicle, "minidom", stand_in(parseString=minidom.parseString))),
    ("chronicle.ET bound", lambda m, later: m.setattr(
        chronicle, "ET", stand_in(tostring=ET.tostring, Element=ET.Element,
                                  SubElement=ET.SubElement))),
    ("a global of ElementTree", lambda m, later: m.setattr(
        ET, "_escape_cdata", lambda t, real=ET._escape_cdata: real(t).replace("needle", "pin"))),
    ("a global of minidom added", lambda m, later: m.setattr(
        minidom, "isinstance", same_isinstance, raising=False)),
    ("a class of minidom replaced", lambda m, later: m.setattr(minidom, "Text", TextSubclass)),
    ("a global of the expat module", lambda m, later: m.setattr(
        expat, "ParserCreate", lambda *a, real=expat.ParserCreate, **k: real(*a, **k))),
    ("a function's code", lambda m, later: m.setattr(
        minidom._write_data, "__code__", shouting_code())),
    ("a function's defaults", lambda m, later: m.setattr(
        minidom.Element.writexml, "__defaults__", tuple(list(minidom.Element.writexml.__defaults__)))),
    ("a function's keyword defaults, in place", lambda m, later: m.setitem(
        ET.tostring.__kwdefaults__, "short_empty_elements", False)),
    ("a function of a closure", wrap_closure_function),
    ("a method of a class", lambda m, later: m.setattr(minidom.Text, "writexml", shout_text)),
    ("an attribute added to a base class", lambda m, later: m.setattr(
        minidom.Node, "surprise", 1, raising=False)),
    ("a method of the parser's builder", lambda m, later: m.setattr(
        expatbuilder.ExpatBuilderNS, "reset", builder_reset)),
    ("a property re-initialised in place", lambda m, later: reinit_property(
        later, minidom.Attr, "value", lambda self: self._value.upper())),
    ("a builtin the code reads", lambda m, later: m.setattr(builtins, "isinstance", same_isinstance)),
]


@pytest.mark.parametrize("change", [f[1] for f in FACTS], ids=[f[0] for f in FACTS])
def test_each_fact_of_the_xml_writer(tmp_path, monkeypatch, change):
    tree = sample_tree()
    text, routes = run_xml(tmp_path / "before", tree)
    assert routes == NATIVE and text == plain(tree)

    later = []
    with monkeypatch.context() as m:
        try:
            change(m, later)
            expected = plain(tree)
            text, routes = run_xml(tmp_path / "changed", tree)
        finally:
            for undo in reversed(later):
                undo()
    assert routes == GENERIC
    assert text == expected

    text, routes = run_xml(tmp_path / "after", tree)
    assert routes == NATIVE and text == plain(tree)


def test_visible_changes_reach_the_file(tmp_path, monkeypatch):
    # The facts above whose change alters the text: the file holds the new text.
    tree = sample_tree()
    native = plain(tree)
    for i, (fact, change) in enumerate(FACTS):
        # (How minidom reads an attribute's value differs between releases.)
        if fact not in ("a global of ElementTree", "a function's code", "a method of a class"):
            continue
        later = []
        with monkeypatch.context() as m:
            try:
                change(m, later)
                text, _ = run_xml(tmp_path / str(i), tree)
            finally:
                for undo in reversed(later):
                    undo()
        assert text != native, fact


NO_CHANGE = [
    ("a method set to itself", lambda m: m.setattr(minidom.Element, "writexml",
                                                   minidom.Element.__dict__["writexml"])),
    ("__slotnames__ cached by copyreg", lambda m: copyreg._slotnames(minidom.Attr)),
    ("an attribute added and deleted", lambda m: (setattr(minidom.Node, "surprise", 1),
                                                  delattr(minidom.Node, "surprise"))),
    # as importing another submodule of the package does
    ("a submodule bound in a package", lambda m: m.setattr(
        sys.modules["xml.dom"], "late", type(sys)("xml.dom.late"), raising=False)),
    ("a global the code does not read", lambda m: m.setattr(
        minidom, "__warningregistry__", {}, raising=False)),
]


@pytest.mark.parametrize("change", [c[1] for c in NO_CHANGE], ids=[c[0] for c in NO_CHANGE])
def test_what_is_no_change_keeps_the_native_route(tmp_path, monkeypatch, change):
    tree = sample_tree()
    with monkeypatch.context() as m:
        change(m)
        text, routes = run_xml(tmp_path, tree)
    assert routes == NATIVE and text == plain(tree)


# -- the escaping fast path -------------------------------------------------------------------

ORIGINAL_PATTERN = chronicle.ESCAPE_SEQUENCE


def plain_escape(s):
    return chronicle.ESCAPE_SEQUENCE.sub(chronicle._escape_repl, s).encode(
        "utf-8", "backslashreplace").decode("utf-8")


ESCAPE_FACTS = [
    ("ESCAPE_SEQUENCE bound", lambda m: m.setattr(chronicle, "ESCAPE_SEQUENCE", re.compile("[a\x01]"))),
    ("_escape_repl bound", lambda m: m.setattr(chronicle, "_escape_repl", lambda match: "?")),
]


@pytest.mark.parametrize("change", [f[1] for f in ESCAPE_FACTS], ids=[f[0] for f in ESCAPE_FACTS])
def test_each_fact_of_escape(monkeypatch, change):
    text = "a\x01b\ud800"

    def run():
        before = chronicle.__routes__()
        return chronicle.escape(text), route_delta(before, "escape")

    assert run() == (plain_escape(text), {"native": 1, "generic": 0})
    with monkeypatch.context() as m:
        change(m)
        expected = plain_escape(text)
        got = run()
    assert got == (expected, {"native": 0, "generic": 1})
    assert expected != plain_escape(text)
    assert run() == (plain_escape(text), {"native": 1, "generic": 0})


# -- Python code the generic route would run ---------------------------------------------------


class CountingDict(dict):
    calls = 0

    def items(self):
        CountingDict.calls += 1
        return super().items()


class LoudTag(str):
    def __hash__(self):
        LoudTag.calls += 1
        return str.__hash__(self)


LoudTag.calls = 0


def attrib_subclass():
    tree = sample_tree()
    tree[1].attrib = CountingDict({"k": "v", "w": "x"})
    return tree, lambda: CountingDict.calls


def tag_subclass():
    tree = sample_tree()
    tree[2].tag = LoudTag("leaf")
    return tree, lambda: LoudTag.calls


@pytest.mark.parametrize("build", [attrib_subclass, tag_subclass])
def test_code_of_the_tree_runs_as_on_the_generic_route(tmp_path, build):
    # The generic route as plain Python first, counting the code it runs.
    tree, calls = build()
    start = calls()
    expected = plain(tree)
    plain_calls = calls() - start
    start = calls()
    text, _ = run_xml(tmp_path, tree)
    assert text == expected
    assert calls() - start == plain_calls


# -- recursion ---------------------------------------------------------------------------------

DEEP = textwrap.dedent("""
    import sys, tempfile
    sys.setrecursionlimit(10**6)
    from kivra.reporter.campaign import Campaign
    from kivra.reporter.chronicle import Chronicle
    import kivra.reporter.chronicle as chronicle

    def attempt(what, fn):
        try:
            fn()
            print(what, "finished")
        except RecursionError:
            print(what, "RecursionError")

    depth = 200_000
    nested = []
    for _ in range(depth):
        nested = [nested]
    attempt("escape_data", lambda: chronicle.escape_data(nested))
    mapping = {}
    for _ in range(depth):
        mapping = {"k": mapping}
    attempt("escape_data of dicts", lambda: chronicle.escape_data(mapping))

    c = Campaign(id="job", seq_num=0)
    c.start()
    t = c.add_task(id="T1", seq_num=1)
    t.start(testscript="/srv/run.py")
    node = t.add_section(id="tc", seq_num=1, type="Testcase")
    for i in range(depth):
        node = node.add_section(id="s%d" % i, seq_num=i, type="Step")
    attempt("generate_xml", lambda: Chronicle(tempfile.mkdtemp(), c).generate_xml(None, None))
""")


def test_deep_data_ends_in_recursion_error_whatever_the_limit():
    proc = subprocess.run([sys.executable, "-c", DEEP], capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[:3] == [
        "escape_data RecursionError",
        "escape_data of dicts RecursionError",
        "generate_xml RecursionError",
    ]


# -- escape_data's walk while Python code changes what it walks -------------------------------


def plain_escape_data(data):
    """escape_data's rules for the containers below, as plain Python: nested
    values go through the module's current binding."""
    again = chronicle.escape_data
    if isinstance(data, str):
        return chronicle.escape(data)
    if isinstance(data, list):
        return [again(x) for x in data]
    if isinstance(data, dict):
        return {again(k): again(v) for k, v in data.items()}
    return data


class LoggedKey:
    """A key that notes when it is hashed (as storing it does)."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __hash__(self):
        self.log.append(("hash", self.name))
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, LoggedKey) and other.name == self.name


def grow_at(n):
    def hook(data, seen):
        if len(seen) == n:
            data["new%d" % n] = 0
    return hook


def swap_key(data, seen):
    # The key just walked makes room for one the walk will still meet.
    if len(seen) == 1:
        data.pop(list(data)[0])
        data["other"] = 9


def clear(data, seen):
    if len(seen) == 1:
        data.clear()


def replace_value(data, seen):
    if len(seen) == 1:
        data[list(data)[-1]] = "changed\x01"


def append_once(data, seen):
    if len(seen) == 1:
        data.append("late\x02")


def delete_first(data, seen):
    if len(seen) == 1:
        del data[0]


WALK_HOOKS = [
    ("dict grows at the first call", dict, grow_at(1)),
    ("dict grows at the last call", dict, grow_at(6)),
    ("dict key swapped for another", dict, swap_key),
    ("dict cleared", dict, clear),
    ("dict value replaced", dict, replace_value),
    ("list grows", list, append_once),
    ("list shrinks", list, delete_first),
]


@pytest.mark.parametrize("kind, hook", [h[1:] for h in WALK_HOOKS], ids=[h[0] for h in WALK_HOOKS])
def test_escape_data_walks_as_plain_python_while_code_changes_it(monkeypatch, kind, hook):
    def run(outer):
        log = []
        if kind is dict:
            data = {"a\x01": "x", "b": "z", LoggedKey(log, "k"): "y\x02"}
        else:
            data = ["a\x01", "b", "c\x03"]
        seen = []

        def spy(value):
            seen.append(value if isinstance(value, str) else getattr(value, "name", value))
            hook(data, seen)
            return ORIGINAL_ESCAPE_DATA(value)

        with monkeypatch.context() as m:
            m.setattr(chronicle, "escape_data", spy)
            try:
                result = outer(data)
            except RuntimeError as e:
                result = ("RuntimeError", str(e))
        if isinstance(result, dict):
            result = [(getattr(k, "name", k), v) for k, v in result.items()]
        return result, seen, log

    assert run(ORIGINAL_ESCAPE_DATA) == run(plain_escape_data)


ORIGINAL_ESCAPE_DATA = chronicle.escape_data

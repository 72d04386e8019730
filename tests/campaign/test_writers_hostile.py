"""The native writers under code that runs while they write.

A value's __repr__, the __bool__ of a reason, a mapping's items(), a list's
__iter__ or a property may change the tree, a container being written, a
class or a module global while dump_json or dump_yaml is at work. Whatever
that code does, the native route must give what the generic route gives:
the same text or the same exception, and every hook must run as many times
as the generic route runs it (never twice because a fast path gave up half
way). The generic route is forced by binding the module's `json` or `yaml`
to a namespace holding only the library's function.
"""

import datetime
import json
import random
import sys
import types
import warnings
from collections.abc import Mapping

import pytest
import yaml
import yaml.emitter

from kivra.datastructures import AttrDict
from kivra.reporter import campaign as C
from kivra.results import Failed, Passed, ResultCounter, TestResult

import journal_jobs

ROUTES = {
    "json": ("dump_json", "json", types.SimpleNamespace(dumps=json.dumps)),
    "yaml": ("dump_yaml", "yaml", types.SimpleNamespace(dump=yaml.dump)),
}


class Scene:
    """Hook calls and the changes hooks make to classes and modules, undone
    after each run so that both routes start from the same state."""

    def __init__(self):
        self.calls = []
        self._undo = []

    def hit(self, name):
        self.calls.append(name)
        return len([c for c in self.calls if c == name])

    def setattr(self, owner, name, value):
        missing = object()
        old = owner.__dict__.get(name, missing) if isinstance(owner, type) else getattr(owner, name, missing)
        self._undo.append((owner, name, old, missing))
        setattr(owner, name, value)

    def on_undo(self, fn):
        self._undo.append(fn)

    def undo(self):
        while self._undo:
            step = self._undo.pop()
            if callable(step):
                step()
                continue
            owner, name, old, missing = step
            if old is missing:
                delattr(owner, name)
            else:
                setattr(owner, name, old)


def outcome(fn):
    try:
        return ("text", fn())
    except Exception as e:  # the exception is part of what is compared
        # From 3.14 on the host's encoder notes where in the data it failed.
        return ("error", type(e), str(e), getattr(e, "__notes__", None))


def fixed_time():
    return datetime.datetime(2026, 3, 1, 10, 0, 0)


def run(build, fmt, generic):
    """Builds a fresh scene and tree and dumps it by one route."""
    method, name, replacement = ROUTES[fmt]
    scene = Scene()
    saved_time, C.get_time = C.get_time, fixed_time
    try:
        node = build(scene)
    finally:
        C.get_time = saved_time
    saved = getattr(C, name)
    if generic:
        setattr(C, name, replacement)
    try:
        result = outcome(getattr(node, method))
    finally:
        setattr(C, name, saved)
        scene.undo()
    return result, scene.calls


def assert_same_route(build, fmt):
    native = run(build, fmt, generic=False)
    expected = run(build, fmt, generic=True)
    assert native == expected
    return native


# ---------------------------------------------------------------------------
# Hook objects


class Loud(Exception):
    """An exception value: the JSON route writes repr(), the YAML route writes
    its repr too (unknown_representer). The repr runs the scene's action."""

    def __init__(self, scene, name, action=None):
        super().__init__(name)
        self.scene, self.name, self.action = scene, name, action

    def __repr__(self):
        n = self.scene.hit(self.name)
        if self.action:
            self.action()
        return f"{self.name}{n}"


class Truthy:
    """A reason whose truth runs the scene's action."""

    def __init__(self, scene, name, action=None):
        self.scene, self.name, self.action = scene, name, action

    def __bool__(self):
        self.scene.hit(self.name)
        if self.action:
            self.action()
        return False


class ClearingDict(dict):
    """A counter's data whose items() runs the scene's action."""

    def items(self):
        self.scene.hit("items")
        self.action()
        return super().items()

    def copy(self):
        self.scene.hit("copy")
        self.action()
        return dict(self)


class OwnIter(list):
    def __iter__(self):
        self.scene.hit("iter")
        return iter(list.__iter__(self))


def section(**attrs):
    job = C.Campaign(id="job", seq_num=0)
    task = job.add_task(id="t1", seq_num=1)
    s = task.add_section(id="s1", seq_num=1)
    s.update(attrs)
    return job, task, s


# ---------------------------------------------------------------------------
# The known cases


def test_a_counter_whose_items_clear_the_mapping_being_written():
    # The section's own to_report_data returns D; writing D's counter runs
    # items(), which clears D while it is walked.
    def build(scene):
        job, task, s = section()
        d = {}
        data = ClearingDict(passed=1)
        data.scene, data.action = scene, d.clear
        counter = ResultCounter()
        counter.data = data
        d["a"] = counter
        d["b"] = "after"
        s.to_report_data = lambda: d
        return s

    result, calls = assert_same_route(build, "yaml")
    assert result[0] == "error" and result[1] is RuntimeError
    assert calls == ["items"]


def drop_key(d, key):
    return lambda: d.pop(key, None)


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_a_repr_that_removes_a_later_key_of_the_mapping_being_written(fmt):
    def build(scene):
        job, task, s = section()
        extra = {}
        extra["a"] = Loud(scene, "a", drop_key(extra, "b"))
        extra["b"] = "still here"
        s.update_extra(extra)
        # update_extra copies: drop from the node's own mapping.
        s.extra["a"].action = drop_key(s.extra, "b")
        return job

    result, calls = assert_same_route(build, fmt)
    assert calls == ["a"]


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_a_repr_of_the_description_that_sets_the_nodes_parameters(fmt):
    def build(scene):
        job, task, s = section()

        def act():
            s.parameters = {"late": 1}

        s.description = Loud(scene, "d", act)
        return job

    result, calls = assert_same_route(build, fmt)
    assert result[0] == "text" and "late" not in result[1]
    assert calls == ["d"]


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_a_repr_that_makes_the_counters_total_a_property(fmt):
    def build(scene):
        job, task, s = section()
        s.update_extra({"a": Loud(scene, "a", lambda: scene.setattr(ResultCounter, "total", property(lambda c: 42)))})
        s.update_extra({"z": ResultCounter({"passed": 3})})
        return job

    result, calls = assert_same_route(build, fmt)
    assert result[0] == "text" and "42" in result[1]
    assert calls == ["a"]


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_a_hook_runs_once_when_a_later_value_iterates_its_own_way(fmt):
    def build(scene):
        job, task, s = section()
        it = OwnIter([1])
        it.scene = scene
        s.update_extra({"a": Loud(scene, "call"), "b": it})
        return job

    result, calls = assert_same_route(build, fmt)
    assert calls.count("call") == 1


class NoPlain(yaml.emitter.ScalarAnalysis):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.allow_flow_plain = self.allow_block_plain = False


YAML_CHANGES = [
    (yaml.emitter, "ScalarAnalysis", NoPlain),
    (yaml.emitter.Emitter, "best_indent", 4),
    (yaml.emitter.Emitter, "choose_scalar_style", lambda self: "'"),
    (yaml.serializer.Serializer, "ANCHOR_TEMPLATE", "x%03d"),
    (yaml.resolver.BaseResolver, "resolve", lambda self, kind, value, implicit: "tag:yaml.org,2002:str"),
    (yaml.representer.SafeRepresenter, "represent_bool", lambda self, data: self.represent_scalar("tag:yaml.org,2002:bool", "YES")),
]


@pytest.mark.parametrize("owner, name, value", YAML_CHANGES, ids=lambda v: getattr(v, "__name__", str(v))[:30])
def test_the_yaml_route_follows_the_librarys_code_and_globals(owner, name, value):
    def build(scene):
        job, task, s = section(description="plain text", parameters={"flag": True, "n": 1})
        scene.setattr(owner, name, value)
        return job

    result, calls = assert_same_route(build, "yaml")
    assert result[0] == "text"
    # And set back, the library's own text again.
    job, task, s = section(description="plain text", parameters={"flag": True, "n": 1})
    assert job.dump_yaml() == yaml.dump(C.ReportHeader(job).as_dict(), Dumper=C.YAMLDumper, default_flow_style=False)


@pytest.mark.parametrize("owner, name, value", YAML_CHANGES[:3], ids=lambda v: getattr(v, "__name__", str(v))[:30])
def test_a_change_of_the_yaml_library_during_the_dump(owner, name, value):
    def build(scene):
        job, task, s = section()
        s.update_extra({"a": Loud(scene, "a", lambda: scene.setattr(owner, name, value)), "b": "text"})
        return job

    result, calls = assert_same_route(build, "yaml")
    assert calls == ["a"]


# ---------------------------------------------------------------------------
# A generated sweep: hooks at random points of generated trees


class Sweep:
    """One generated tree with hooks, rebuilt identically from its seed."""

    KINDS = ["repr", "bool", "items", "iter"]

    def __init__(self, seed, fmt):
        self.seed, self.fmt = seed, fmt

    def __call__(self, scene):
        rng = random.Random(self.seed)
        self.rng, self.scene, self.nodes, self.containers = rng, scene, [], []
        job = C.Campaign(id="job", seq_num=0)
        self.nodes.append(job)
        for t in range(rng.randint(1, 2)):
            task = job.add_task(id=f"t{t}", seq_num=t)
            self.nodes.append(task)
            parent = task
            for k in range(rng.randint(1, 3)):
                s = parent.add_section(id=f"s{t}{k}", seq_num=k)
                self.nodes.append(s)
                s.update_extra({f"x{i}": self.value(2) for i in range(rng.randint(0, 3))})
                if rng.random() < 0.5:
                    s.description = self.value(1)
                if rng.random() < 0.5:
                    s.stop(result=rng.choice([Passed, Failed]))
                if rng.random() < 0.3:
                    parent = s
        for n in self.nodes:
            for v in list(getattr(n, "extra", {}).values()):
                if isinstance(v, (dict, list)):
                    self.containers.append(v)
        return job

    def value(self, depth):
        rng = self.rng
        roll = rng.random()
        if roll < 0.25:
            return self.hook()
        if roll < 0.4:
            return TestResult(rng.choice(["passed", "failed"]), reason=self.hook() if rng.random() < 0.5 else "why")
        if roll < 0.5:
            return ResultCounter({"passed": rng.randint(0, 3), "failed": rng.randint(0, 3)})
        if depth and roll < 0.7:
            d = {f"k{i}": self.value(depth - 1) for i in range(rng.randint(0, 3))}
            return d
        if depth and roll < 0.85:
            return [self.value(depth - 1) for _ in range(rng.randint(0, 3))]
        return rng.choice(["text", "two\nlines  \n", 7, 2.675, None, True])

    def hook(self):
        rng, scene = self.rng, self.scene
        name = f"h{len(scene.calls)}-{rng.randint(0, 10**6)}"
        action = self.action()
        kind = rng.choice(self.KINDS)
        if kind == "repr" or (kind == "iter" and self.fmt == "yaml"):
            return Loud(scene, name, action)
        if kind == "bool":
            return TestResult("failed", reason=Truthy(scene, name, action))
        if kind == "items":
            data = ClearingDict(passed=1, failed=2)
            data.scene, data.action = scene, action
            counter = ResultCounter()
            counter.data = data
            return counter
        it = OwnIter([1, "a"])
        it.scene = scene
        return it

    def action(self):
        rng, scene = self.rng, self.scene
        choice = rng.randrange(8)

        def act():
            # Decided when the hook runs, from the scene so far: the same in
            # both routes as long as both run the same hooks in the same order.
            if choice == 0 and self.containers:
                target = self.containers[len(scene.calls) % len(self.containers)]
                target.clear()
            elif choice == 1 and self.containers:
                target = self.containers[len(scene.calls) % len(self.containers)]
                if isinstance(target, list):
                    target.append("added")
                else:
                    target["added"] = 1
            elif choice == 2:
                node = self.nodes[len(scene.calls) % len(self.nodes)]
                node.parameters = {"late": len(scene.calls)}
            elif choice == 3:
                scene.setattr(ResultCounter, "total", property(lambda c: 42))
            elif choice == 4:
                scene.setattr(TestResult, "reason", property(lambda r: "replaced"))
            elif choice == 5:
                scene.setattr(C, "FLOAT_PRECISION", 1)
            elif choice == 6 and self.fmt == "yaml":
                scene.setattr(yaml.emitter, "ScalarAnalysis", NoPlain)
            elif choice == 7:
                node = self.nodes[len(scene.calls) % len(self.nodes)]
                node.update_extra({"more": "x"})

        return act


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_generated_trees_with_hooks_give_the_generic_result(fmt):
    hooked = 0
    for seed in range(60):
        build = Sweep(seed, fmt)
        result, calls = assert_same_route(build, fmt)
        hooked += bool(calls)
    assert hooked > 20  # the sweep does reach its hooks


# ---------------------------------------------------------------------------
# Each fact a writer relies on: changed, the generic route writes the text;
# set back, the native route returns. The route is read from __routes__().


def small_job():
    job, task, s = section(description="two\nlines  \n", parameters={"flag": True, "n": 2.675})
    s.update_extra({"when": datetime.datetime(2026, 1, 2, 3, 4, 5), "counts": ResultCounter({"passed": 1})})
    s.stop(result=Failed)
    return job


def library_text(fmt, node):
    doc = C.ReportHeader(node).as_dict()
    if fmt == "json":
        return json.dumps(doc, cls=C.JSONDumper)
    return yaml.dump(doc, Dumper=C.YAMLDumper, default_flow_style=False)


def same_code(f):
    return f.__code__.replace()


def wrapper(f):
    """Another object that does what f does."""
    return lambda *args, **kwargs: f(*args, **kwargs)


def dumps_wrapper(*args, **kwargs):
    return dumps_wrapper.__wrapped__(*args, **kwargs)


WRITER_FACTS = [
    ("json", C, "json", types.SimpleNamespace(dumps=json.dumps)),
    ("json", json, "dumps", dumps_wrapper),
    ("json", json.JSONEncoder, "iterencode", json.JSONEncoder.iterencode),
    ("json", json.encoder, "c_make_encoder", None),
    ("json", C.ReportHeader, "as_dict", wrapper(C.ReportHeader.as_dict)),
    ("json", C.JSONDumper, "default", wrapper(C.JSONDumper.default)),
    ("yaml", C, "yaml", types.SimpleNamespace(dump=yaml.dump)),
    ("yaml", yaml, "dump_all", yaml.dump_all),
    ("yaml", yaml.emitter, "ScalarAnalysis", NoPlain),
    ("yaml", yaml.emitter.Emitter, "write_plain", yaml.emitter.Emitter.write_plain),
    ("yaml", yaml.serializer.Serializer, "serialize", yaml.serializer.Serializer.serialize),
    ("yaml", yaml.representer.SafeRepresenter, "represent_bool", yaml.representer.SafeRepresenter.represent_bool),
    ("yaml", C, "FLOAT_PRECISION", True),
    ("yaml", C.YAMLDumper, "increase_indent", wrapper(C.YAMLDumper.increase_indent)),
]


def copy_of(owner, name, value):
    """A stand-in that behaves as the original but is another object."""
    if isinstance(value, types.FunctionType) and getattr(owner, name, None) is value:
        return types.FunctionType(same_code(value), value.__globals__, value.__name__, value.__defaults__, value.__closure__)
    return value


@pytest.mark.parametrize("fmt, owner, name, value", WRITER_FACTS, ids=lambda v: getattr(v, "__name__", str(v))[:24])
def test_each_fact_changed_takes_the_generic_route_and_set_back_the_native_one(monkeypatch, fmt, owner, name, value):
    route = "dump_" + fmt
    method = getattr(small_job(), route)
    dumps_wrapper.__wrapped__ = json.dumps
    before = C.__routes__()[route]
    original_text = method()
    assert original_text == library_text(fmt, small_job())
    assert C.__routes__()[route]["native"] == before["native"] + 1
    with monkeypatch.context() as m:
        m.setattr(owner, name, copy_of(owner, name, value))
        changed = C.__routes__()[route]
        text = getattr(small_job(), route)()
        assert C.__routes__()[route] == {"native": changed["native"], "generic": changed["generic"] + 1}
        assert text == library_text(fmt, small_job())
    back = C.__routes__()[route]
    assert getattr(small_job(), route)() == original_text
    assert C.__routes__()[route]["native"] == back["native"] + 1


def test_the_library_finishes_a_document_whose_emitter_changed_half_way():
    def build(scene):
        job, task, s = section()
        s.update_extra({"a": Loud(scene, "a", lambda: scene.setattr(yaml.emitter, "ScalarAnalysis", NoPlain))})
        return job

    before = C.__routes__()["dump_yaml_library_finish"]["native"]
    (result, calls), expected = run(build, "yaml", generic=False), run(build, "yaml", generic=True)
    assert (result, calls) == expected
    assert C.__routes__()["dump_yaml_library_finish"]["native"] == before + 1


@pytest.mark.long
@pytest.mark.parametrize("where", ["first", "last"])
def test_the_library_finishes_a_large_document_from_what_was_recorded(where):
    # Tens of thousands of recorded nodes before (or after) the change, over
    # many blocks of the writer's record, and the same again in a second
    # document that reuses that storage.
    def build(scene):
        job = C.Campaign(id="job", seq_num=0)
        task = job.add_task(id="t1", seq_num=1)
        sections = [task.add_section(id=f"s{i}", seq_num=i) for i in range(400)]
        for i, s in enumerate(sections):
            s.update({"description": f"section {i}\nsecond line", "n": i, "ratio": i / 7})
        hooked = sections[0 if where == "first" else -1]
        hooked.update_extra({"a": Loud(scene, "a", lambda: scene.setattr(yaml.emitter, "ScalarAnalysis", NoPlain))})
        return job

    for _ in range(2):
        before = C.__routes__()["dump_yaml_library_finish"]["native"]
        (result, calls), expected = run(build, "yaml", generic=False), run(build, "yaml", generic=True)
        assert (result, calls) == expected
        assert result[0] == "text" and calls == ["a"]
        assert C.__routes__()["dump_yaml_library_finish"]["native"] == before + 1


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_a_counters_own_items_is_called_as_the_generic_route_calls_it(fmt):
    original = ResultCounter.items

    def build(scene):
        def items(self):
            scene.hit("items")
            return original(self)

        scene.setattr(ResultCounter, "items", items)
        job, task, s = section()
        s.update_extra({"c": ResultCounter({"passed": 2, "failed": 1})})
        return job

    result, calls = assert_same_route(build, fmt)
    assert result[0] == "text"
    # The YAML route asks each counter for its items, the JSON route copies its data.
    assert (calls.count("items") > 0) == (fmt == "yaml")


@pytest.mark.parametrize("fmt", ["json", "yaml"])
@pytest.mark.parametrize("depth", [150, 5000])
def test_deep_data_after_a_hook_ends_as_the_generic_route_ends(fmt, depth):
    def build(scene):
        job, task, s = section()
        deep = leaf = []
        for _ in range(depth):
            leaf.append([])
            leaf = leaf[0]
        s.update_extra({"a": Loud(scene, "a"), "deep": deep})
        return job

    (result, calls), expected = run(build, fmt, generic=False), run(build, fmt, generic=True)
    # Where the limit falls, and so the message's ending, depends on the
    # frames of each route: the outcome and the hook calls are the same.
    assert (result[:2], calls) == (expected[0][:2], expected[1])
    assert calls == ["a"]
    # Whether 5000 levels fit depends on the interpreter (a counted limit or
    # the C stack); 150 always do.
    assert result[0] == "text" or depth > 1000
    if result[0] == "error":
        assert result[1] is RecursionError and result[2].startswith("maximum recursion depth exceeded")


# ---------------------------------------------------------------------------
# Code run while a node's own entries are read (its values compared with
# VALUE_IGNORE): the writer must see what that code changed in everything
# written after it, in the same node and in the next ones.


class ComparedText(str):
    """A text whose comparison (with VALUE_IGNORE's None first) runs the
    scene's action the first time and finds it equal: the entry is left out,
    so nothing but the comparison runs code there."""

    def __eq__(self, other):
        if self.scene.hit("eq") == 1:
            self.action()
        return True

    __hash__ = str.__hash__


def has(text):
    return lambda doc: text in doc


READER_CHANGES = [
    (lambda scene: scene.setattr(ResultCounter, "total", property(lambda c: 42)), has("42")),
    (lambda scene: scene.setattr(TestResult, "reason", property(lambda r: "replaced")), has("replaced")),
    # The later section's name is then left out.
    (lambda scene: scene.setattr(C, "VALUE_IGNORE", [None, [], {}, "later"]), lambda doc: "later" not in doc),
    # The same list, changed in place: an empty list is no longer left out.
    (lambda scene: (C.VALUE_IGNORE[1].append(0), scene.on_undo(C.VALUE_IGNORE[1].clear)), has("[]")),
    # A result now equal to None: the later section's result is left out.
    (lambda scene: scene.setattr(TestResult, "__eq__", lambda r, other: other is None or r is other),
     lambda doc: "why" not in doc.split("later")[-1]),
]


@pytest.mark.parametrize("fmt", ["json", "yaml"])
@pytest.mark.parametrize("change, check", READER_CHANGES)
def test_code_run_by_a_nodes_value_comparison_is_seen_by_what_follows(fmt, change, check):
    def build(scene):
        # s1's result is written just before its child s2's entries are read:
        # the writer has then just found the result readers as recorded.
        job, task, s1 = section()
        s1.result = TestResult("passed")
        s = s1.add_section(id="s2", seq_num=1)
        name = ComparedText("compared")
        name.scene, name.action = scene, lambda: change(scene)
        s.name = name
        s.result = TestResult("failed", reason="why")
        s.update_extra({"z": ResultCounter({"passed": 3}), "w": "after"})
        later = task.add_section(id="s3", seq_num=3)
        later.name = "later"
        later.result = TestResult("failed", reason="why")
        return job

    result, calls = assert_same_route(build, fmt)
    assert result[0] == "text" and check(result[1])
    assert calls and set(calls) == {"eq"}


# ---------------------------------------------------------------------------
# What the native YAML writer does not make itself, met after Python code has
# run.


class OwnZone(datetime.tzinfo):
    """A time zone whose utcoffset() is a hook."""

    def __init__(self, scene, action=None):
        self.scene, self.action = scene, action

    def utcoffset(self, when):
        self.scene.hit("utcoffset")
        if self.action:
            self.action()
        return datetime.timedelta(hours=2)

    def dst(self, when):
        return None

    def tzname(self, when):
        return "OWN"


def zoned(scene):
    return datetime.datetime(2026, 5, 6, 7, 8, 9, tzinfo=OwnZone(scene))


class ItemsAs(dict):
    """A counter's data whose items() is a hook giving what `shape` makes of
    the pairs."""

    def items(self):
        self.scene.hit("items")
        return self.shape(list(super().items()))


def counter_items(shape):
    def value(scene):
        data = ItemsAs(passed=2, failed=1)
        data.scene, data.shape = scene, shape
        counter = ResultCounter()
        counter.data = data
        return counter

    return value


def broken_after_first(pairs):
    yield pairs[0]
    raise ValueError("items broke half way")


class Entries:
    """What a to_report_data() gives: items() is not a dict's."""

    def __init__(self, scene, make):
        self.scene, self.make = scene, make

    def items(self):
        self.scene.hit("items")
        return self.make(self.scene)


class Pairs:
    """An iterable of entries that is no list, tuple or items view."""

    def __init__(self, scene, entries):
        self.scene, self.entries = scene, entries

    def __iter__(self):
        self.scene.hit("iter")
        return iter(self.entries)


def entries(make):
    def build(scene):
        job, task, s = section()

        def report():
            scene.hit("report")
            return Entries(scene, make)

        s.to_report_data = report
        return job

    return build


def extra_after_hook(value):
    """A hook's repr runs first ("a" sorts first), then the value."""

    def build(scene):
        job, task, s = section()
        s.update_extra({"a": Loud(scene, "a"), "b": value(scene)})
        return job

    return build


def handed_over_twice(scene):
    """The second value handed to the dumper's representer changes the
    result readers; a result written after it must see that."""
    job, task, s = section()
    replace = lambda: scene.setattr(TestResult, "reason", property(lambda r: "replaced"))
    later = datetime.datetime(2026, 1, 1, tzinfo=OwnZone(scene, replace))
    s.update_extra({"a": Loud(scene, "a"), "b": zoned(scene), "c": later, "d": TestResult("failed", reason="why")})
    return job


def zoned_key(scene):
    job, task, s = section()
    s.update_extra({"a": Loud(scene, "a"), "b": {zoned(scene): "at"}})
    return job


def attrdict_items(items):
    def build(scene):
        def own_items(self):
            scene.hit("items")
            return items(self)

        scene.setattr(AttrDict, "items", own_items)
        job, task, s = section()
        s.update_extra({"b": AttrDict(x=1, y=2)})
        return job

    return build


def remove_precision(scene):
    # Recorded by the scene (set back afterwards), then deleted.
    scene.setattr(C, "FLOAT_PRECISION", C.FLOAT_PRECISION)
    delattr(C, "FLOAT_PRECISION")


def precision_removed(scene):
    """Every node writes floats (its health's success rate) after its extra
    data: the float representer's NameError follows."""
    job, task, s = section()
    s.update_extra({"a": Loud(scene, "a", lambda: remove_precision(scene))})
    return job


def precision_removed_last(scene):
    """The document's version is written last: no float follows."""
    job, task, s = section()
    scene.setattr(C, "VERSION", Loud(scene, "v", lambda: remove_precision(scene)))
    return job


# (build, the outcome's kind, the hook calls, whether the library writes the
# text from the writer's nodes); a hash of the zoned key calls utcoffset()
# while the tree is built.
GOES_ON = {
    "zoned date-time": (extra_after_hook(zoned), "text", ["a", "utcoffset"], True),
    "zoned date-time in a list": (extra_after_hook(lambda scene: [1, zoned(scene), "x"]), "text", ["a", "utcoffset"], True),
    "zoned date-time as a key": (zoned_key, "text", ["utcoffset", "a", "utcoffset"], True),
    "a handed-over value that changes the readers": (handed_over_twice, "text", ["a", "utcoffset", "utcoffset"], True),
    "counter items as lists": (extra_after_hook(counter_items(lambda pairs: [list(p) for p in pairs])), "text", ["a", "items"], True),
    "counter items of three": (extra_after_hook(counter_items(lambda pairs: [p + (0,) for p in pairs])), "error", ["a", "items"], False),
    "counter items not iterable": (extra_after_hook(counter_items(lambda pairs: [1, 2])), "error", ["a", "items"], False),
    "counter items broken half way": (extra_after_hook(counter_items(broken_after_first)), "error", ["a", "items"], False),
    "entries of another kind": (entries(lambda scene: Pairs(scene, [("id", "x"), ["name", "y"]])), "text", ["report", "items", "iter"], True),
    "entries as a generator": (entries(lambda scene: (p for p in [("id", Loud(scene, "v")), ("name", "y")])), "text", ["report", "items", "v"], True),
    "an entry as a list": (entries(lambda scene: [("id", Loud(scene, "v")), ["name", "y"]]), "text", ["report", "items", "v"], False),
    "an entry of one": (entries(lambda scene: [("id", Loud(scene, "v")), ("name",)]), "error", ["report", "items", "v"], False),
    "an entry not iterable": (entries(lambda scene: [("id", Loud(scene, "v")), 7]), "error", ["report", "items", "v"], False),
    "attribute dict items as lists": (attrdict_items(lambda d: [[k, v] for k, v in reversed(list(dict.items(d)))]), "text", ["items"], True),
    "attribute dict items repeating a key": (attrdict_items(lambda d: [("x", 2), ("x", 1)]), "text", ["items"], False),
    "attribute dict items that do not compare": (attrdict_items(lambda d: [("x", 1), ["y", 2]]), "text", ["items"], True),
    "precision removed, a float later": (precision_removed, "error", ["a"], False),
    "precision removed, no float later": (precision_removed_last, "text", ["v"], True),
}


def route_delta(before, after, name):
    return {k: after[name][k] - before[name][k] for k in ("native", "generic")}


@pytest.mark.parametrize("build, kind, calls, by_library", GOES_ON.values(), ids=GOES_ON.keys())
def test_the_yaml_writer_goes_on_by_the_generic_rule_after_python_code_ran(build, kind, calls, by_library):
    """Once Python code has run, the writer must go on by the generic rule
    where it meets what it does not make itself (the dumper's own
    representer for that value, the library's serializer and emitter for the
    text from the nodes made so far) instead of giving up, which would run
    every hook a second time.

    The native emitter itself cannot be made to fail from outside: its
    scalar analysis sends every text it could not put out as it is to the
    double-quoted writer, which escapes whatever is not printable ASCII. The
    narrowest realistic triggers are values whose representation the writer
    declines to make: a date-time in a time zone of its own (its utcoffset()
    is the caller's code), items() that give something other than tuples of
    two, a node's entries of another kind than the host's containers, and
    FLOAT_PRECISION gone half way.
    """
    before = C.__routes__()
    native = run(build, "yaml", generic=False)
    after = C.__routes__()
    assert native == run(build, "yaml", generic=True)
    result, hooks = native
    assert result[0] == kind and hooks == calls
    # The native route answered (it never declined to the generic route, which
    # would have run the hooks again), the library writing the text or not.
    assert route_delta(before, after, "dump_yaml") == {"native": 1, "generic": 0}
    assert route_delta(before, after, "dump_yaml_library_finish") == {"native": int(by_library), "generic": int(not by_library)}


def static_values(scene):
    job, task, s = section(description="two\nlines  \n", parameters={"flag": True, "n": 2.675})
    utc2 = datetime.timezone(datetime.timedelta(hours=2))
    s.update_extra({
        "when": datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=utc2),
        "day": datetime.date(2026, 1, 2),
        "counts": ResultCounter({"passed": 1, "failed": 2}),
        "attrs": AttrDict(b=1, a=[1, (2, 3)]),
        "members": {"y", "x"},
        "result": TestResult("failed", reason="why"),
        "error": ValueError("plain", 1),
    })
    s.stop(result=Failed)
    return job


def static_texts(scene):
    job, task, s = section(description="a " * 70 + "fold", parameters={"é": "naïve\x85", 3: None})
    s.update_extra({"nested": {"l": [[], {}, set(), ("a", "b\nc")], "n": [1.5, -0.0, 10**30]}, "k: v": "#x"})
    return job


STATIC_TREES = {"values of every kind": static_values, "awkward texts and nesting": static_texts}


@pytest.mark.parametrize("build", STATIC_TREES.values(), ids=STATIC_TREES.keys())
def test_a_static_tree_is_written_by_the_native_emitter_alone(build):
    before = C.__routes__()
    native = run(build, "yaml", generic=False)
    after = C.__routes__()
    assert native == run(build, "yaml", generic=True)
    assert native[0][0] == "text" and native[1] == []
    assert route_delta(before, after, "dump_yaml") == {"native": 1, "generic": 0}
    assert route_delta(before, after, "dump_yaml_library_finish") == {"native": 0, "generic": 1}


class UnmadeSweep(Sweep):
    """The generated trees, with hooks among them in values the YAML writer
    does not make itself: a zoned date-time, a counter whose items() gives
    lists."""

    def hook(self):
        rng, scene = self.rng, self.scene
        roll = rng.random()
        if roll < 0.3:
            return datetime.datetime(2026, 1, 1, tzinfo=OwnZone(scene, self.action()))
        if roll < 0.5:
            data = ItemsAs(passed=1, failed=2)
            action = self.action()

            def shape(pairs):
                action()
                return [list(p) for p in pairs]

            data.scene, data.shape = scene, shape
            counter = ResultCounter()
            counter.data = data
            return counter
        return super().hook()


def test_generated_trees_with_values_the_yaml_writer_does_not_make():
    hooked = 0
    for seed in range(60):
        result, calls = assert_same_route(UnmadeSweep(seed, "yaml"), "yaml")
        hooked += "utcoffset" in calls or "items" in calls
    assert hooked > 20

# A mapping's own items() and a node's own to_report_data give what they
# like: pairs or not, an iterable of any kind, an error half way. Once such
# code has run, the native writer must go on as the host encoder does (it
# calls default() for what is no dict, and makes a list of a dict subclass's
# items()), never giving up to the generic route, which would run it again.


def assert_same_route_natively(build, fmt="json"):
    """assert_same_route, where the native run was the native writer's own
    to the end: it did not decline to the generic route."""
    route = ROUTES[fmt][0]
    before = C.__routes__()[route]
    native = run(build, fmt, generic=False)
    after = C.__routes__()[route]
    assert (after["native"] - before["native"], after["generic"] - before["generic"]) == (1, 0)
    assert native == run(build, fmt, generic=True)
    return native


class KeyHook(str):
    """A key equal to its text and of its hash, whose comparison runs the
    scene's action."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.scene.hit("eq")
        self.action()
        return str.__eq__(self, other)


class KeyWithoutHash(str):
    def __hash__(self):
        raise LookupError("no hash")


def hooked_key(text, action=lambda scene: None):
    def value(scene):
        key = KeyHook(text)
        key.scene, key.action = scene, lambda: action(scene)
        return ResultCounter({key: 5, "passed": 1, "failed": 2})

    return value


def counter_property(name, get):
    """A counter holding both keys, whose property `name` (the class's, for
    this counter alone) is a hook giving get()."""

    def value(scene):
        target = ResultCounter({"passed": 1, "total": 0, "success_rate": 0})
        original = getattr(ResultCounter, name)

        def read(counter):
            if counter is not target:
                return original.fget(counter)
            scene.hit(name)
            return get()

        scene.setattr(ResultCounter, name, property(read))
        return target

    return value


def refused(text):
    def get():
        raise LookupError(text)

    return get


def lower_precision(scene):
    scene.setattr(C, "FLOAT_PRECISION", 1)


def complex_key(text):
    """A key that is no exact str, as unknown_representer writes it."""
    return [f"? repr: '''{text}'''", f"  type: {KeyHook!r}"]


# A counter that holds "total" or "success_rate" itself, with code running
# as it is written: (the counter, the hook calls, the lines of its mapping
# or the error raised). success_rate reads total itself.
HELD_TOTALS = {
    "total a property that runs code": (
        counter_property("total", lambda: 42), ["total", "total"], ["passed: 1", "total: 42", "success_rate: 2.38"]),
    "success_rate a property that raises": (
        counter_property("success_rate", refused("rate")), ["success_rate"], LookupError),
    "total a property that raises": (counter_property("total", refused("total")), ["total"], LookupError),
    "items as lists": (
        counter_items(lambda pairs: [list(p) for p in pairs] + [["total", 0]]), ["items"],
        ["passed: 2", "failed: 1", "total: 3", "success_rate: 66.67"]),
    "a key equal to total comparing by its own code": (
        hooked_key("total"), ["eq"], complex_key("total") + [": 3", "passed: 1", "failed: 2", "success_rate: 33.33"]),
    "a key whose comparison lowers the precision": (
        hooked_key("success_rate", lower_precision), ["eq"],
        complex_key("success_rate") + [": 33.3", "passed: 1", "failed: 2", "total: 3"]),
    "a key whose hash raises": (
        counter_items(lambda pairs: pairs + [(KeyWithoutHash("total"), 0)]), ["items"], LookupError),
}


def mapping_lines(text, key):
    """The lines of the block mapping under `key:`, dedented."""
    lines = text.splitlines()
    at = next(i for i, line in enumerate(lines) if line.strip() == f"{key}:")
    indent = len(lines[at]) - len(lines[at].lstrip())
    block = []
    for line in lines[at + 1:]:
        if len(line) - len(line.lstrip()) <= indent:
            break
        block.append(line)
    cut = min(len(line) - len(line.lstrip()) for line in block)
    return [line[cut:] for line in block]


@pytest.mark.parametrize("value, calls, expected", HELD_TOTALS.values(), ids=HELD_TOTALS.keys())
def test_a_counter_holding_its_total_under_running_code(value, calls, expected):
    # Each hook runs as often on both routes, by the counter's rule; the
    # mapping holds each key once.
    def build(scene):
        job, task, s = section()
        s.update_extra({"c": value(scene)})
        return job

    result, hooks = assert_same_route_natively(build, "yaml")
    assert hooks == calls
    if isinstance(expected, list):
        assert result[0] == "text" and mapping_lines(result[1], "c") == expected
    else:
        assert result[:2] == ("error", expected)


class OwnItems(dict):
    """A mapping whose items() gives what its maker makes of it."""

    def items(self):
        self.scene.hit("items")
        return self.make(self)


class Pair(tuple):
    pass


def midway(scene):
    yield ("a", 1)
    scene.hit("midway")
    raise LookupError("midway")


def growing(scene):
    # The list items() returns is the one the encoder walks: a pair added by
    # a value's code while it is written is written too.
    pairs = []
    pairs.append(("a", Loud(scene, "v", lambda: pairs.append(("late", 1)))))
    return pairs


ITEMS = [
    ("a three-tuple", lambda d, scene: [("a", 1, 2)]),
    ("no iterable", lambda d, scene: 5),
    ("a two-letter text", lambda d, scene: ["ab"]),
    ("a list for a pair", lambda d, scene: [["a", 1]]),
    ("a generator failing midway", lambda d, scene: midway(scene)),
    ("a generator of pairs", lambda d, scene: (p for p in [("a", 1), ("b", [2])])),
    ("an iterable of its own", lambda d, scene: Pairs(scene, [("k", "v")])),
    ("tuple subclass pairs", lambda d, scene: [Pair(("k", 1.5)), Pair((2, None))]),
    ("a key the encoder refuses", lambda d, scene: [((1, 2), "v")]),
    ("a value with a hook", lambda d, scene: [("a", Loud(scene, "v")), ("b", 2)]),
    ("the list growing as it is written", lambda d, scene: growing(scene)),
    ("the mapping emptied first", lambda d, scene: (d.clear(), dict.items(d))[1]),
]


class OwnReportData(C.Section):
    def to_report_data(self):
        self.scene.hit("to_report_data")
        return self.made


def in_extra(scene, made):
    job, task, s = section()
    s.update_extra({"first": Loud(scene, "first"), "m": made, "after": "text"})
    return job


def as_instance_report_data(scene, made):
    job, task, s = section()

    def own():
        scene.hit("to_report_data")
        return made

    s.to_report_data = own
    return job


def as_class_report_data(scene, made):
    job, task, s = section()
    node = OwnReportData(id="own", seq_num=2)
    node.scene, node.made = scene, made
    s.update_extra({"node": node, "after": "text"})
    return job


PLACES = [in_extra, as_instance_report_data, as_class_report_data]


@pytest.mark.parametrize("place", PLACES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", [m for _, m in ITEMS], ids=[n for n, _ in ITEMS])
def test_a_mappings_own_items_is_followed_as_the_host_encoder_follows_it(place, make):
    def build(scene):
        d = OwnItems(a=1)
        d.scene, d.make = scene, lambda self: make(self, scene)
        return place(scene, d)

    result, calls = assert_same_route_natively(build)
    assert calls.count("items") == 1


class Table(Mapping):
    """A mapping that is no dict: the encoder hands it to default()."""

    def __init__(self, scene, data):
        self.scene, self.data = scene, data

    def __getitem__(self, key):
        self.scene.hit("getitem")
        return self.data[key]

    def __iter__(self):
        self.scene.hit("iter")
        return iter(self.data)

    def __len__(self):
        self.scene.hit("len")
        return len(self.data)


def empty_own_items(scene):
    d = OwnItems()
    d.scene, d.make = scene, lambda self: [("never", 1)]
    return d


REPORT_DATA = [
    ("a generator", lambda scene: (p for p in [("a", 1)])),
    ("an iterable of its own", lambda scene: Pairs(scene, [("a", 1)])),
    ("a mapping that is no dict", lambda scene: Table(scene, {"a": 1})),
    ("an empty mapping that is no dict", lambda scene: Table(scene, {})),
    ("a dict's items view", lambda scene: {"a": 1}.items()),
    ("a list of pairs", lambda scene: [("a", 1)]),
    ("a tuple with a hook", lambda scene: (Loud(scene, "v"),)),
    ("a falsy object", lambda scene: Truthy(scene, "bool")),
    ("an empty dict subclass", empty_own_items),
    ("a text", lambda scene: "text"),
]


@pytest.mark.parametrize("place", PLACES[1:], ids=lambda f: f.__name__)
@pytest.mark.parametrize("make", [m for _, m in REPORT_DATA], ids=[n for n, _ in REPORT_DATA])
def test_report_data_of_any_kind_is_written_as_the_generic_route_writes_it(place, make):
    result, calls = assert_same_route_natively(lambda scene: place(scene, make(scene)))
    assert calls.count("to_report_data") == 1


# Other code the writer meets in a value: a truth that fails or changes what
# is read after it, a length the host never asks, an iterator that refuses,
# a property where the writer knows a slot, an attribute lookup of its own.


class FailingTruth:
    def __init__(self, scene):
        self.scene = scene

    def __bool__(self):
        self.scene.hit("bool")
        raise ValueError("no truth")


class DataChangingTruth(str):
    """A reason whose truth sets its result's data behind the immutability."""

    def __bool__(self):
        self.scene.hit("bool")
        object.__setattr__(self.result, "_data", {"changed": True})
        return True


def data_changed_by_reason(scene):
    reason = DataChangingTruth("why")
    reason.scene = scene
    reason.result = TestResult("failed", reason=reason, data="as made")
    return reason.result


class Sized(list):
    def __len__(self):
        self.scene.hit("len")
        return list.__len__(self)


class FailingSize(list):
    def __len__(self):
        self.scene.hit("len")
        raise ValueError("no size")


class NoIterator(list):
    __iter__ = None


class RefusingIterator(list):
    def __iter__(self):
        self.scene.hit("iter")
        raise TypeError("refused")


class PropertyData(ResultCounter):
    def __init__(self, scene, fail):
        ResultCounter.data.__set__(self, {"passed": 1})
        self.weight, self.scene, self.fail = 1.0, scene, fail

    @property
    def data(self):
        self.scene.hit("data")
        if self.fail:
            raise LookupError("no data")
        return ResultCounter.data.__get__(self)


class LookingUp(dict):
    def __getattribute__(self, name):
        object.__getattribute__(self, "scene").hit("lookup " + name)
        return dict.__getattribute__(self, name)


class ItemsProperty(dict):
    @property
    def items(self):
        self.scene.hit("items property")
        raise LookupError("no items")


def with_scene(cls, *args):
    def make(scene):
        value = cls(*args)
        object.__setattr__(value, "scene", scene)
        return value

    return make


# (what, the value, the hooks it runs in both routes; None: whatever the
# framework's own properties make of it)
VALUE_HOOKS = [
    ("a reason whose truth fails", lambda scene: TestResult("failed", reason=FailingTruth(scene)), ["bool"]),
    ("data whose truth fails", lambda scene: TestResult("failed", data=FailingTruth(scene)), ["bool"]),
    ("a reason whose truth changes the data", data_changed_by_reason, ["bool"]),
    # The host lists a list subclass's iterator: it never asks its length.
    ("a list with its own length", with_scene(Sized, [1, 2]), []),
    ("a list whose length fails", with_scene(FailingSize, [1, 2]), []),
    ("a list with no iterator", with_scene(NoIterator, [1]), []),
    ("a list whose iterator refuses", with_scene(RefusingIterator, [1]), ["iter"]),
    ("a counter whose data is a property", lambda scene: PropertyData(scene, False), None),
    ("a counter whose data fails", lambda scene: PropertyData(scene, True), ["data"]),
    ("a mapping looking up its own attributes", with_scene(LookingUp, {"a": 1}), ["lookup items"]),
    ("the same with a key refused", with_scene(LookingUp, {(1, 2): 1}), ["lookup items"]),
    ("a mapping whose items fails to be looked up", with_scene(ItemsProperty, {"a": 1}), ["items property"]),
]


@pytest.mark.parametrize("first", [False, True], ids=["alone", "after a hook"])
@pytest.mark.parametrize("make, expected", [c[1:] for c in VALUE_HOOKS], ids=[c[0] for c in VALUE_HOOKS])
def test_code_in_a_value_runs_as_often_as_the_generic_route_runs_it(make, expected, first):
    def build(scene):
        job, task, s = section()
        if first:
            s.update_extra({"first": Loud(scene, "first")})
        s.update_extra({"v": make(scene), "after": "text"})
        return job

    result, calls = assert_same_route_natively(build)
    if expected is not None:
        assert calls == ["first"] * first + expected


class SlotDict(dict):
    __slots__ = ()


class PlainDict(dict):
    pass


@pytest.mark.parametrize("cls", [dict, AttrDict, SlotDict, PlainDict], ids=lambda c: c.__name__)
def test_a_static_tree_with_dict_subclasses_is_written_natively(cls):
    job, task, s = section(description="text", parameters=cls(flag=True, n=2))
    s.update_extra({"m": cls(a=1, b=[cls(c=2.5)], d=cls())})
    before = C.__routes__()["dump_json"]
    text = job.dump_json()
    after = C.__routes__()["dump_json"]
    assert (after["native"] - before["native"], after["generic"] - before["generic"]) == (1, 0)
    assert text == library_text("json", job)


def journal_records(path, monkeypatch, make, generic):
    """The records the journal writes for a section given the value made,
    without their times, and the hooks that ran meanwhile."""
    monkeypatch.setenv("KIVRA_REPORTER_JOURNAL", str(path))
    scene = Scene()
    saved = C.json
    if generic:
        C.json = types.SimpleNamespace(dumps=json.dumps)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            job, task, s = section()
            s.update_extra({"v": make(scene), "after": "text"})
            s.stop()  # its whole state, which update_extra leaves to the stop
    finally:
        C.json = saved
        scene.undo()
    records = journal_jobs.header_and_records(path)[2]
    return [{k: v for k, v in r.items() if k != "t"} for r in records], scene.calls


@pytest.mark.parametrize("make", [c[1] for c in VALUE_HOOKS], ids=[c[0] for c in VALUE_HOOKS])
def test_the_journal_runs_code_in_a_value_as_often_as_the_generic_route(tmp_path, monkeypatch, make):
    # The journal writes single values: nothing has run before the value's
    # own code, so this is where the writer may still decline, and must not
    # once that code has run.
    native = journal_records(tmp_path / "native", monkeypatch, make, generic=False)
    assert native == journal_records(tmp_path / "generic", monkeypatch, make, generic=True)
    assert native[0][-1]["e"] == "stop" and ("s" in native[0][-1] or "x" in native[0][-1])


# The generic route made its encoder (its __init__ run, its default taken)
# before anything was written; what a hook changes of those classes
# afterwards reaches only what the encoder looks up at each call: the base
# class's default, through JSONDumper.default's super().


def counting(scene, name, original):
    def hooked(*args, **kwargs):
        scene.hit(name)
        return original(*args, **kwargs)

    return hooked


ENCODER_CHANGES = [
    (json.JSONEncoder, "__init__", []),
    (C.JSONDumper, "__init__", []),
    (C.JSONDumper, "default", []),
    (json.JSONEncoder, "default", ["JSONEncoder.default"]),
]


@pytest.mark.parametrize("depth", [1, 550], ids=["shallow", "deeper than the writer goes"])
@pytest.mark.parametrize("owner, name, expected", ENCODER_CHANGES, ids=[f"{o.__name__}.{n}" for o, n, _ in ENCODER_CHANGES])
def test_the_encoders_classes_changed_half_way(owner, name, expected, depth):
    def build(scene):
        job, task, s = section()
        original = getattr(owner, name)

        def change():
            scene.setattr(owner, name, counting(scene, f"{owner.__name__}.{name}", original))

        deep = leaf = []
        for _ in range(depth - 1):
            leaf.append([])
            leaf = leaf[0]
        # Left to default(): JSONDumper's own rules give nothing for a date.
        leaf.append(datetime.date(2026, 1, 1))
        s.update_extra({"a": Loud(scene, "a", change), "deep": deep})
        return job

    result, calls = assert_same_route_natively(build)
    assert result[:2] == ("error", TypeError)
    assert calls == ["a"] + expected


# default() tests an object against the node class, then TestResult, then
# ResultCounter, then datetime, then Exception; each test it fails asks the
# object for its __class__, through the object's own attribute lookup.


def looking_up(base, *args, **kwargs):
    """An instance of a subclass of base whose attribute lookup is a hook."""

    class LookingUp(base):
        if "__slots__" in base.__dict__:
            __slots__ = ("scene",)

        def __getattribute__(self, name):
            object.__getattribute__(self, "scene").hit("lookup " + name)
            return base.__getattribute__(self, name)

    def make(scene):
        value = LookingUp(*args, **kwargs)
        object.__setattr__(value, "scene", scene)
        return value

    return make


def lookup_given_to(cls, value):
    """value, after a hook that gives cls an attribute lookup of its own."""

    def make(scene):
        def lookup(self, name):
            scene.hit(cls.__name__ + " lookup " + name)
            return object.__getattribute__(self, name)

        return [Loud(scene, "a", lambda: scene.setattr(cls, "__getattribute__", lookup)), value]

    return make


LOOKUPS = [
    ("a result", looking_up(TestResult, "failed", "why")),
    ("a counter", looking_up(ResultCounter, {"passed": 1})),
    ("a date-time", looking_up(datetime.datetime, 2026, 1, 2, 3, 4, 5)),
    ("an exception", looking_up(Loud.__base__, "text")),
    ("a node", looking_up(C.Section, id="n", seq_num=1)),
    ("TestResult's, half way", lookup_given_to(TestResult, TestResult("failed", reason="why"))),
    ("ResultCounter's, half way", lookup_given_to(ResultCounter, ResultCounter({"passed": 2}))),
]


@pytest.mark.parametrize("make", [m for _, m in LOOKUPS], ids=[n for n, _ in LOOKUPS])
def test_an_objects_own_lookup_runs_as_default_runs_it(make):
    def build(scene):
        job, task, s = section()
        s.update_extra({"v": make(scene), "after": "text"})
        return job

    result, calls = assert_same_route_natively(build)
    assert result[0] == "text" and any("lookup" in c for c in calls)


class WiderSweep(Sweep):
    """The sweep with the hooks above among its own: mappings whose items()
    gives pairs or not, lists with a length of their own, results with a
    lookup of their own."""

    ITEMS = [
        lambda: [("a", 1), ("b", "two")],
        lambda: iter([("k", [1, 2])]),
        lambda: [Pair(("p", None))],
        lambda: [("a", 1, 2)],
        lambda: ["ab"],
        lambda: 5,
    ]

    def hook(self):
        rng, scene = self.rng, self.scene
        if rng.random() < 0.5:
            return super().hook()
        action = self.action()
        kind = rng.randrange(3)
        if kind == 0:
            made = rng.choice(self.ITEMS)
            d = OwnItems(a=1, b="x")

            def make(self):
                action()
                return made()

            d.scene, d.make = scene, make
            return d
        if kind == 1:
            return with_scene(Sized, [1, "a"])(scene)
        return looking_up(TestResult, "failed", "why")(scene)


def test_generated_trees_with_the_wider_hooks_give_the_generic_result():
    hooked = 0
    for seed in range(60):
        result, calls = assert_same_route(WiderSweep(seed, "json"), "json")
        hooked += any(c == "items" or c.startswith("lookup") for c in calls)
    assert hooked > 10  # the sweep does reach the new hooks


# ---------------------------------------------------------------------------
# Where an error arose: from 3.14 on the host's encoder adds a note for each
# item and object it was writing when it failed. A value's repr runs first,
# so the native writer raises the error itself rather than leaving the whole
# document to the generic route.


class SubList(list):
    pass


def cyclic_list():
    items = [1]
    items.append(items)
    return items


def counter_holding(value):
    counter = ResultCounter()
    counter.data["odd"] = value
    return counter


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


FAILING_VALUES = {
    "an object in a list in a dict": lambda: [1, {"deep": object()}],
    "a key of no JSON kind": lambda: {"k": {(1, 2): 3}},
    "a list that holds itself": cyclic_list,
    "a dict subclass": lambda: AttrDict(x=object()),
    "a tuple": lambda: (1, object()),
    "a list subclass": lambda: SubList([object()]),
    "a result's reason": lambda: TestResult("failed", reason=object()),
    "a result's data": lambda: TestResult("failed", reason="why", data={"k": [object()]}),
    "a counter's data": lambda: counter_holding(object()),
    "deeper than the writer goes": lambda: nested(600, object()),
}


@pytest.mark.parametrize("where", ["extra", "report data"])
@pytest.mark.parametrize("make", FAILING_VALUES.values(), ids=FAILING_VALUES.keys())
def test_an_error_is_noted_as_the_generic_route_notes_it(make, where):
    def build(scene):
        job, task, s = section()
        job.add_task(id="t2", seq_num=2).add_section(id="s2", seq_num=1)
        values = {"first": Loud(scene, "a"), "failing": make()}
        if where == "extra":
            s.update_extra(values)
        else:
            s.to_report_data = lambda: values
        return job

    result, calls = assert_same_route(build, "json")
    assert result[0] == "error" and calls == ["a"]
    if sys.version_info >= (3, 14):
        notes = result[3]
        assert notes[-1] == "when serializing dict item 'report'"
        assert "when serializing kivra.reporter.campaign.Section object" in notes

"""Python subclasses reach their overrides; dropped report trees are freed."""

import gc
import sys
import weakref

import pytest

import kivra.reporter.campaign as mod
from kivra.reporter.campaign import Campaign, Plugin, Section, Task
from kivra.results import Failed, Passed


class Recorder:
    def __init__(self):
        self.calls = []


LOG = Recorder()


class MySection(Section):
    def update(self, data):
        LOG.calls.append(("update", self.id, dict(data)))
        super().update(data)

    def roll_up(self):
        LOG.calls.append(("roll_up", self.id))
        super().roll_up()

    def update_extra(self, data, list_extend=True):
        LOG.calls.append(("update_extra", self.id, dict(data)))
        super().update_extra(data, list_extend=list_extend)


class MyPlugin(Plugin):
    def roll_up(self):
        LOG.calls.append(("plugin_roll_up", self.id))
        super().roll_up()


@pytest.fixture(autouse=True)
def clear_log():
    LOG.calls.clear()


def test_start_and_stop_reach_subclass_update_and_roll_up():
    s = MySection(id="s", seq_num=0)
    s.start(description="d", colour="red")
    s.stop(result=Passed)
    assert LOG.calls == [
        ("update", "s", {"description": "d", "colour": "red"}),
        ("update_extra", "s", {"colour": "red"}),
        ("update", "s", {"result": Passed}),
        ("update_extra", "s", {}),
        ("roll_up", "s"),
    ]
    assert type(s).__name__ == s.type == "MySection"


def test_roll_up_reaches_the_parents_override(monkeypatch):
    # Children made by add_section are of the class bound in the module.
    monkeypatch.setattr(mod, "Section", MySection)
    p = MyPlugin(id="p", seq_num=0)
    a = p.add_section(id="a", seq_num=1)
    b = a.add_section(id="b", seq_num=2)
    assert type(b) is MySection
    LOG.calls.clear()
    b.stop(result=Failed)
    rolls = [c for c in LOG.calls if "roll_up" in c[0]]
    assert rolls == [("roll_up", "b"), ("roll_up", "a"), ("plugin_roll_up", "p")]
    assert p.result == Failed


def test_subclass_arg_order_governs():
    class Slim(Section):
        _ARG_ORDER = ["id", "colour"]

    s = Slim(id="s", seq_num=0)
    s.update({"colour": "blue", "description": "goes to extra"})
    assert s.colour == "blue" and s.extra == {"description": "goes to extra"}
    assert s.to_report_data() == {"id": "s", "colour": "blue"}


def test_subclass_without_base_init_fails_cleanly():
    class Lazy(Section):
        def __init__(self, **kw):
            pass

    s = Lazy(id="s", seq_num=0)
    with pytest.raises(AttributeError):
        s.to_report_data()
    with pytest.raises(AttributeError):
        s.stop()


def test_stop_calls_roll_up_through_the_instance():
    class Counting(Task):
        rolls = 0

        def roll_up(self):
            type(self).rolls += 1

    c = Campaign(id="c", seq_num=0)
    t = Counting(id="t", seq_num=1, parent=c)
    t.stop()
    t.stop(result_rollup=False)
    assert Counting.rolls == 1


# --------------------------------------------------------------------------
# reference cycles and leaks


def build_tree(n_tasks=20, n_sections=50):
    c = Campaign(id="c", seq_num=0)
    c.start()
    for ti in range(n_tasks):
        t = c.add_task(id=f"t{ti}", seq_num=ti)
        t.start()
        for si in range(n_sections):
            s = t.add_section(id=f"s{si}", seq_num=si)
            s.start(description="x" * 10)
            st = s.add_section(id="step", seq_num=0)
            st.stop(result=Passed)
            s.stop()
        t.stop()
    c.stop(num_tasks=n_tasks)
    return c


def test_dropped_campaign_is_freed():
    c = build_tree(n_tasks=100, n_sections=50)  # about 10,000 sections
    probe = weakref.ref(c.tasks[5].sections[7].sections[0])
    root = weakref.ref(c)
    del c
    gc.collect()
    assert probe() is None and root() is None


def count_nodes():
    return sum(1 for o in gc.get_objects() if isinstance(o, (Campaign, Task, Plugin, Section)))


def test_memory_and_objects_return_after_many_trees():
    import tracemalloc

    for _ in range(3):
        build_tree(5, 20)
    gc.collect()
    base_nodes = count_nodes()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(30):
            c = build_tree(5, 20)
            c.to_dict()
            if i % 10 == 0:
                small = build_tree(2, 3)
                small.dump_json()
                small.dump_yaml()
                del small
            del c
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert count_nodes() == base_nodes
    # Each tree is hundreds of kilobytes: a leak of one tree's nodes would show.
    assert after - before < 32 * 1024


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_total_refcount_flat():
    for _ in range(3):
        build_tree(2, 5)
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(20):
        build_tree(2, 5)
    gc.collect()
    assert sys.gettotalrefcount() - before < 50


def test_deep_nesting_frees_without_crash():
    top = Section(id="top", seq_num=0)
    s = top
    for i in range(50_000):
        s = s.add_section(id=i, seq_num=i)
    del s
    probe = weakref.ref(top)
    del top
    gc.collect()
    assert probe() is None


def test_deep_roll_up_ends_in_recursion_error():
    top = Section(id="top", seq_num=0)
    s = top
    for i in range(100_000):
        s = s.add_section(id=i, seq_num=i)
    with pytest.raises(RecursionError):
        s.stop(result=Passed)
    with pytest.raises(RecursionError):
        s.fullid


# --------------------------------------------------------------------------
# patching a class takes effect at once, also for nodes made before


@pytest.mark.parametrize(
    "cls, method, trigger",
    [
        (Section, "update", lambda n: n.start()),
        (Section, "update_extra", lambda n: n.update({"x": 1})),
        (mod.ReportObjectBase, "update", lambda n: n.stop()),
        (Section, "roll_up", lambda n: n.stop()),
        (Plugin, "roll_up", lambda n: n.stop()),
        (Task, "roll_up", lambda n: n.stop()),
    ],
)
def test_patched_class_method_is_called(monkeypatch, cls, method, trigger):
    node_cls = Plugin if cls is Plugin else Task if cls is Task else Section
    node = node_cls(id="n", seq_num=0)
    trigger(node)  # warm the native path first
    seen = []
    original = getattr(cls, method)
    monkeypatch.setattr(cls, method, lambda self, *a, **k: seen.append(method) or original(self, *a, **k))
    trigger(node)
    assert method in seen


def test_patched_attribute_descriptor_is_used(monkeypatch):
    s = Section(id="s", seq_num=0)
    s.update({"description": "slot"})
    monkeypatch.setattr(Section, "description", property(lambda self: "from property", lambda self, v: None))
    assert s.to_report_data()["description"] == "from property"
    s.update({"description": "ignored by the setter"})
    assert s.description == "from property"


def test_method_set_on_the_instance_is_called():
    s = Section(id="s", seq_num=0)
    s.start()
    seen = []
    s.update = lambda data: seen.append(("update", dict(data)))
    s.roll_up = lambda: seen.append(("roll_up",))
    s.to_report_data = lambda: {"id": "mine"}
    s.stop(result=Passed)
    assert seen == [("update", {"result": Passed}), ("roll_up",)]
    assert s.result is None  # the instance's update did not assign it
    assert '"id": "mine"' in s.dump_json()

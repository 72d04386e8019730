"""Every fact the nodes' and value readers' fast paths rely on, one row each:
changed, the generic route runs and the job comes out as the plain-Python
model records it; set back, the native route returns. The route is read from
the module's own counters (__routes__), never from timing."""

import builtins
import json

import pytest

import kivra.reporter.campaign as C
import kivra.results as results
import pymodel
from conftest import StepClock
from kivra.results import ResultCounter, TestResult


def job(impl):
    """A small job: nested sections with results and health, a plugin."""
    root = impl.Campaign(id="c", seq_num=0)
    root.start(job_type="nightly")
    task = root.add_task(id="t", seq_num=1)
    task.start(description="script", parameters={"p": 1})
    outer = task.add_section(id="s", seq_num=1)
    outer.start(description="outer")
    for i, (res, health) in enumerate([("passed", []), ("failed", ["passed", "failed"]), ("skipped", None)]):
        inner = outer.add_section(id="i%d" % i, seq_num=i)
        inner.start(name="inner %d" % i)
        if health is not None:
            inner.update({"health": [{"result": h} for h in health], "note": i})
        inner.add_detail("detail %d" % i)
        inner.stop(result=TestResult.from_str(res))
    outer.stop(result=TestResult.from_str("passed"))
    plugin = task.add_plugin(id="p", seq_num=9)
    plugin.start()
    plugin.stop()
    task.stop()
    root.stop(num_tasks=1)
    return root


def picture(x):
    """The whole mapping tree, nodes by their report data."""
    if isinstance(x, (C.ReportObjectBase, pymodel.ReportObjectBase)):
        return ("node", picture(x.to_report_data()))
    if isinstance(x, TestResult):
        return ("result", x.value, x.reason, repr(x.data))
    if isinstance(x, ResultCounter):
        return ("counter", sorted(x.data.items()), x.total, x.success_rate)
    if isinstance(x, dict):
        return ("dict", [(k, picture(v)) for k, v in x.items()])
    if isinstance(x, list):
        return ("list", [picture(v) for v in x])
    return ("value", x)


def routes_of(run):
    before = C.__routes__()
    out = run()
    after = C.__routes__()
    return out, {k: {r: after[k][r] - before[k][r] for r in ("native", "generic")} for k in after}


# --- the facts, each with a change that keeps the framework's behaviour ---


class Marker:
    """An attribute set on a class and removed again."""

    def __init__(self, owner):
        self.owner = owner

    def change(self):
        self.owner.guard_test_marker = 1

    def restore(self):
        del self.owner.guard_test_marker


class Rebind:
    """owner.name replaced by an equivalent object, then set back."""

    def __init__(self, owner, name, make):
        self.owner, self.name, self.make = owner, name, make

    def change(self):
        self.saved = self.owner.__dict__[self.name]
        setattr(self.owner, self.name, self.make(self.saved))

    def restore(self):
        setattr(self.owner, self.name, self.saved)


class Appended:
    """An item that changes no answer appended to a list, then removed."""

    def __init__(self, lst, item):
        self.lst, self.item = lst, item

    def change(self):
        self.lst.append(self.item)

    def restore(self):
        self.lst.pop()


def calling(fn):
    """A function doing what fn does, through an extra Python frame."""

    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


def same_property(prop):
    return property(lambda self: prop.fget(self))


class Unmatched:
    """Equal to nothing, as VALUE_IGNORE's members are to real values."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class OddText(str):
    """A name of _ARG_ORDER that no node has."""


FACTS = {
    # route name -> the change
    "node_class (Section)": ("node_class", lambda: Marker(C.Section)),
    "node_class (Task)": ("node_class", lambda: Marker(C.Task)),
    "node_class (base class)": ("node_class", lambda: Marker(C.ReportObjectBase)),
    "node_class (a method)": ("node_class", lambda: Rebind(C.Section, "to_report_data", calling)),
    "arg_order": ("arg_order", lambda: Appended(C.Section._ARG_ORDER, OddText("no_such_attribute"))),
    "value_ignore": ("value_ignore", lambda: Appended(C.VALUE_IGNORE, Unmatched())),
    "empty_merge": ("empty_merge", lambda: Rebind(C, "recursive_update", calling)),
    "result_eq": ("result_eq", lambda: Rebind(TestResult, "__eq__", calling)),
    "result_add": ("result_add", lambda: Rebind(TestResult, "__add__", calling)),
    "result_add (severity)": ("result_add", lambda: Rebind(TestResult, "severity", same_property)),
    "result_add (a builtin it reads)": ("result_add", lambda: Rebind(builtins, "isinstance", calling)),
    "counter_items": ("counter_items", lambda: Rebind(ResultCounter, "__getitem__", calling)),
    "counter_items (setter)": ("counter_items", lambda: Rebind(ResultCounter, "__setitem__", calling)),
    "result_readers": ("result_readers", lambda: Rebind(TestResult, "value", same_property)),
    "counter_totals": ("counter_totals", lambda: Rebind(ResultCounter, "total", same_property)),
    "counter_totals (_COUNTED)": ("counter_totals", lambda: Rebind(results, "_COUNTED", lambda t: tuple(list(t)))),
}


@pytest.mark.parametrize("fact", list(FACTS))
def test_a_changed_fact_takes_the_generic_route_and_a_restored_one_the_native(fact, monkeypatch):
    route, make_change = FACTS[fact]

    def run(impl):
        monkeypatch.setattr(impl, "get_time", StepClock())
        root = job(impl)
        if impl is C:
            return picture(root), root.dump_json(), root.dump_yaml()
        return picture(root)

    model = run(pymodel)
    (native, *texts), counts = routes_of(lambda: run(C))
    assert native == model
    assert counts[route]["native"] > 0 and counts[route]["generic"] == 0, counts[route]

    change = make_change()
    change.change()
    try:
        changed_model = run(pymodel)
        (changed, *changed_texts), counts = routes_of(lambda: run(C))
    finally:
        change.restore()
    assert changed == changed_model == model
    assert changed_texts == texts
    assert counts[route]["generic"] > 0, counts[route]

    (back, *back_texts), counts = routes_of(lambda: run(C))
    assert back == model and back_texts == texts
    assert counts[route]["native"] > 0 and counts[route]["generic"] == 0, counts[route]


def test_route_counters_name_every_fast_path_of_the_nodes_and_values():
    assert set(C.__routes__()) >= {
        "node_class", "arg_order", "value_ignore", "empty_merge", "result_eq", "result_add",
        "counter_items", "result_readers", "counter_totals",
    }
    json.dumps(C.__routes__())  # plain data


@pytest.mark.parametrize("cls", [TestResult, ResultCounter, C.Section])
def test_a_slotnames_cache_left_by_copy_is_no_change(cls, monkeypatch):
    import copyreg

    if "__slotnames__" in cls.__dict__:
        delattr(cls, "__slotnames__")
    copyreg._slotnames(cls)  # what copy and pickle call, caching on the class
    assert "__slotnames__" in cls.__dict__
    monkeypatch.setattr(C, "get_time", StepClock())
    (_, counts) = routes_of(lambda: (job(C).dump_json()))
    for route in ("node_class", "result_eq", "result_add", "counter_items", "result_readers", "counter_totals"):
        assert counts[route]["native"] > 0 and counts[route]["generic"] == 0, (route, counts[route])

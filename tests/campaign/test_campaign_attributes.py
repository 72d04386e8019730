"""vars(node) and node.__dict__ against the plain-Python model, and update()
over a mapping that its own keys change while it is walked."""

import gc
import weakref

import pytest

import kivra.reporter.campaign as native
import pymodel
from conftest import StepClock
from kivra.results import ResultCounter, TestResult

CLASSES = ["ReportObjectBase", "Campaign", "Task", "Plugin", "Section"]


def canon(x):
    """A comparable picture of an attribute value: nodes by class and id."""
    if isinstance(x, (native.ReportObjectBase, pymodel.ReportObjectBase)):
        return ("node", type(x).__name__, x.id)
    if isinstance(x, TestResult):
        return ("result", x.value)
    if isinstance(x, ResultCounter):
        return ("counter", sorted(x.data.items()))
    if isinstance(x, dict):
        return ("dict", [(k, canon(v)) for k, v in x.items()])
    if isinstance(x, list):
        return ("list", [canon(v) for v in x])
    return ("value", x)


def picture(mapping):
    """The items of a node's attribute mapping, by name."""
    return sorted((k, canon(v)) for k, v in mapping.items())


def outcome(fn, message=True):
    try:
        return ("ok", canon(fn()))
    except Exception as e:  # both implementations must fail alike
        return (type(e).__name__, str(e) if message else None)


def make(impl, cls_name, subclass):
    """A node of the class (or a subclass of it) under a campaign and a task."""
    cls = getattr(impl, cls_name)
    if subclass:
        cls = type("My" + cls_name, (cls,), {})
    if cls_name == "ReportObjectBase":
        return cls("n", 3)
    root = impl.Campaign(id="c", seq_num=0)
    if cls_name == "Campaign":
        return cls(id="n", seq_num=3)
    task = impl.Task(id="t", seq_num=1, parent=root)
    return cls(id="n", seq_num=3, parent=task)


both_kinds = pytest.mark.parametrize("subclass", [False, True], ids=["exact", "subclass"])


@both_kinds
@pytest.mark.parametrize("cls_name", CLASSES)
def test_vars_shows_every_attribute_in_the_order_they_were_made(cls_name, subclass, monkeypatch):
    for impl in (native, pymodel):
        monkeypatch.setattr(impl, "get_time", StepClock())
    a, b = make(native, cls_name, subclass), make(pymodel, cls_name, subclass)
    assert vars(a) is not None and a.__dict__ == vars(a)
    assert [(k, canon(v)) for k, v in vars(a).items()] == [(k, canon(v)) for k, v in vars(b).items()]
    a.note, b.note = "extra", "extra"
    a.start(description="d")
    b.start(description="d")
    assert picture(vars(a)) == picture(vars(b))
    assert len(vars(a)) == len(vars(b)) and set(vars(a)) == set(vars(b))


# Each step acts on vars(node) (or node.__dict__) the same way for both.
def _del(key):
    def step(n):
        del vars(n)[key]

    return step


def _assign_dict(value):
    def step(n):
        n.__dict__ = value

    return step


def _take_from_copy(n):
    import copy

    other = copy.copy(n)
    other.name = "other"
    n.__dict__ = vars(other)


def _del_dict(n):
    del n.__dict__


STEPS = {
    "set known": lambda n: vars(n).__setitem__("name", "renamed"),
    "set extra": lambda n: vars(n).__setitem__("note", [1, 2]),
    "set non-text key": lambda n: vars(n).__setitem__(7, "seven"),
    "get known": lambda n: vars(n)["id"],
    "get missing": lambda n: vars(n)["nope"],
    "get unhashable": lambda n: vars(n)[[1]],
    "get tuple key": lambda n: vars(n)[(1, 2)],
    "del known": _del("starttime"),
    "del missing": _del("nope"),
    "del twice": lambda n: (_del("name")(n), _del("name")(n)),
    "contains": lambda n: ("id" in vars(n), "nope" in vars(n), 7 in vars(n)),
    "pop": lambda n: vars(n).pop("seq_num"),
    "pop default": lambda n: vars(n).pop("nope", "dflt"),
    "setdefault": lambda n: (vars(n).setdefault("name", 0), vars(n).setdefault("fresh", 0)),
    "update": lambda n: vars(n).update({"name": "u", "other": 1}),
    "get method": lambda n: (vars(n).get("id"), vars(n).get("nope", 5)),
    "clear": lambda n: vars(n).clear(),
    "keys after clear": lambda n: (vars(n).clear(), list(vars(n)), len(vars(n))),
    "replace": _assign_dict({"id": "z", "extra": {"k": 1}, "q": 3}),
    "replace with non-dict": _assign_dict(3),
    "replace with its own mapping": lambda n: setattr(n, "__dict__", vars(n)),
    "replace with another node's": lambda n: _take_from_copy(n),
    "delete all": _del_dict,
    "equality": lambda n: vars(n) == dict(vars(n)),
}

# What is read after each step, through the node.
READS = {
    "name": lambda n: n.name,
    "note": lambda n: n.note,
    "id": lambda n: n.id,
    "starttime": lambda n: n.starttime,
    "seq_num": lambda n: n.seq_num,
    "q": lambda n: n.q,
    "attributes": lambda n: picture(vars(n)),
    "report data": lambda n: n.to_report_data(),
}


@both_kinds
@pytest.mark.parametrize("step", list(STEPS))
@pytest.mark.parametrize("cls_name", CLASSES)
def test_the_mapping_acts_on_the_node_as_a_plain_instance_dictionary(cls_name, step, subclass):
    a, b = make(native, cls_name, subclass), make(pymodel, cls_name, subclass)
    assert outcome(lambda: STEPS[step](a)) == outcome(lambda: STEPS[step](b))
    for name, read in READS.items():
        # (A missing attribute's message names the class by its full name natively.)
        assert outcome(lambda: read(a), False) == outcome(lambda: read(b), False), name


def test_a_starting_empty_list_read_through_the_mapping_is_the_attribute_itself():
    s = native.Section(id="s", seq_num=1)
    details = vars(s)["details"]
    details.append("x")
    assert s.details is details and s.to_report_data()["details"] == ["x"]


def test_a_node_holding_its_own_attribute_mapping_is_collected():
    s = native.Section(id="s", seq_num=1)
    s.me = vars(s)
    s.extra["again"] = s.__dict__
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None


def test_the_mapping_is_a_mutable_mapping_with_a_dict_like_repr():
    import collections.abc

    s = native.Section(id="s", seq_num=1)
    s.me = vars(s)
    assert isinstance(vars(s), collections.abc.MutableMapping)
    assert repr(vars(s)).startswith("{'type': 'Section', 'id': 's'")
    assert repr(vars(s)).endswith("'me': {...}}")


# update(D) where a key's comparison changes D while D is walked: the work
# before the failure stays, the failure is the one the dict iterator raises.
class Key:
    """A text-like key whose first comparison with "id" runs change(D)."""

    def __init__(self, text, change=None):
        self.text, self.change = text, change

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.change and other == "id":
            change, self.change = self.change, None
            change(self.owner)
        return isinstance(other, Key) and other.text == self.text


def swap(d):  # same size, other keys: one not yet seen goes
    del d["b"]
    d["z"] = 26


def swap_behind(d):  # same size, other keys: one already seen goes
    del d["name"]
    d["z"] = 26


def grow(d):
    d["z"] = 26


def shrink(d):
    del d["b"]


def move(d):  # same size, same keys: the key moves to the end
    v = d.pop("b")
    d["b"] = v


def replace_value(d):
    d["b"] = "new"


@pytest.mark.parametrize("change", [swap, swap_behind, grow, shrink, move, replace_value])
@pytest.mark.parametrize("cls_name", ["Section", "Task"])
def test_update_over_a_mapping_changed_by_its_own_key(cls_name, change):
    def run(impl):
        node = make(impl, cls_name, False)
        key = Key("k", change)
        d = {"name": "first", key: 1, "b": 2, "c": 3}
        key.owner = d
        return node, outcome(lambda: node.update(d))

    (a, got), (b, want) = run(native), run(pymodel)
    assert got == want
    assert a.name == b.name == "first"
    assert [(getattr(k, "text", k), canon(v)) for k, v in a.extra.items()] == [
        (getattr(k, "text", k), canon(v)) for k, v in b.extra.items()
    ]


@pytest.mark.parametrize("how", ["copy", "deepcopy", "pickle"])
@pytest.mark.parametrize("cls_name", CLASSES)
def test_copies_carry_the_attributes_the_mapping_shows(cls_name, how):
    import copy
    import pickle

    node = make(native, cls_name, False)
    node.note = {"a": [1]}
    vars(node)["name"] = "renamed"
    del vars(node)["runtime"]
    clone = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda n: pickle.loads(pickle.dumps(n))}[how](node)
    assert picture(vars(clone)) == picture(vars(node))
    assert "runtime" not in vars(clone) and clone.name == "renamed"

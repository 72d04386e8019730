"""A seeded sweep of recorded jobs, natively and with the plain-Python model,
with hooks in the reported data: objects whose comparisons and truth tests
run code that changes the tree, the dict being merged, a node class or a
module global. Both must do the same: the same failures, the same hook calls
in the same order, the same tree."""

import random

import pytest

import kivra.reporter.campaign as native
import pymodel
from conftest import StepClock
from kivra.results import ResultCounter, TestResult

RESULTS = ["passed", "failed", "skipped", "errored"]


class Run:
    """One job's recording with one implementation."""

    def __init__(self, impl):
        self.impl = impl
        self.nodes = []
        self.log = []
        self.undo = []
        self.current = None  # the dict being passed to update()


def wrap(fn):
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


def rebind(run, owner, name, make):
    saved = owner.__dict__[name]
    setattr(owner, name, make(saved))
    run.undo.append(lambda: setattr(owner, name, saved))


# What a hook does the first time it runs.
def class_attribute(run, n):
    cls = run.impl.Section
    setattr(cls, "sweep_%d" % n, n)
    run.undo.append(lambda: delattr(cls, "sweep_%d" % n))


def class_method(run, n):
    rebind(run, run.impl.Section, "to_report_data", wrap)


def ignore_rebound(run, n):  # one more value left out from now on
    rebind(run, run.impl, "VALUE_IGNORE", lambda old: [None, [], {}, "text 1"])


def merge_rebound(run, n):
    rebind(run, run.impl, "recursive_update", wrap)


def result_add(run, n):
    rebind(run, TestResult, "__add__", wrap)


def counter_item(run, n):
    rebind(run, ResultCounter, "__getitem__", wrap)


def rename(run, n):
    run.nodes[n % len(run.nodes)].name = "renamed %d" % n


def new_attribute(run, n):
    run.nodes[n % len(run.nodes)].sweep_note = n


def grow_dict(run, n):
    if run.current is not None:
        run.current["hooked %d" % n] = n


def swap_dict(run, n):
    if run.current:
        run.current.pop(next(iter(run.current)))
        run.current["swapped %d" % n] = n


def order_extended(run, n):  # the mapping gains a key from now on
    order = run.impl.Section._ARG_ORDER
    order.append("sweep_note")
    run.undo.append(order.pop)


def shadowing_property(run, n):  # reads of description see the class, writes fail
    cls = run.impl.Section
    saved = cls.__dict__.get("description")  # the native class's own slot descriptor
    cls.description = property(lambda self: "from the class")
    run.undo.append(lambda: setattr(cls, "description", saved) if saved else delattr(cls, "description"))


MUTATIONS = [class_attribute, class_method, ignore_rebound, merge_rebound, result_add, counter_item,
             rename, new_attribute, grow_dict, swap_dict, order_extended, shadowing_property]


class Pairs:
    """A mapping that is no dict: update() walks its items()."""

    def __init__(self, d):
        self.d = d

    def items(self):
        return list(self.d.items())


class Hook:
    """Logs every comparison and truth test; the first one changes something."""

    def __init__(self, run, tag, mutation, arg):
        self.run, self.tag, self.mutation, self.arg = run, tag, mutation, arg
        self.fired = False

    def _fire(self, what):
        self.run.log.append((self.tag, what))
        if not self.fired:
            self.fired = True
            self.mutation(self.run, self.arg)

    def __eq__(self, other):
        self._fire("eq")
        return False

    def __hash__(self):
        return hash(self.tag)

    def __bool__(self):
        self._fire("bool")
        return True


def picture(x, depth=0):
    if isinstance(x, Hook):
        return ("hook", x.tag)
    if isinstance(x, (native.ReportObjectBase, pymodel.ReportObjectBase)):
        return ("node", x.__class__.__name__, x.__dict__.get("id") if depth else picture(x.to_report_data(), 1))
    if isinstance(x, TestResult):
        return ("result", x.value)
    if isinstance(x, ResultCounter):
        return ("counter", sorted(x.data.items()))
    if isinstance(x, dict):
        return ("dict", [(picture(k, depth), picture(v, depth)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return ("list", [picture(v, depth) for v in x])
    return ("value", x)


def script(seed):
    """The job's steps as data, the same for both implementations."""
    rng = random.Random(seed)
    steps = []
    count = 2  # the task and its first section
    for _ in range(rng.randrange(6, 16)):
        target = rng.randrange(count)
        kind = rng.choice(["add", "add", "update", "update", "start", "stop", "report", "path", "vars"])
        data = []
        for j in range(rng.randrange(0, 4)):
            key = rng.choice(["name", "description", "details", "note", "extra_key", "parameters"])
            as_key = rng.random() < 0.25
            hook = rng.random() < 0.5
            data.append((key, hook, as_key, rng.randrange(len(MUTATIONS)), rng.randrange(100)))
        flags = (rng.random() < 0.3, rng.random() < 0.2, rng.randrange(len(MUTATIONS)), rng.randrange(100))
        steps.append((kind, target, data, rng.choice(RESULTS), flags))
        if kind == "add":
            count += 1
    return steps


def record(impl, steps, monkeypatch):
    monkeypatch.setattr(impl, "get_time", StepClock())
    run = Run(impl)
    root = impl.Campaign(id="c", seq_num=0)
    task = root.add_task(id="t", seq_num=1)
    run.nodes += [task, task.add_section(id="s0", seq_num=0)]
    outcomes = []

    def make_data(data, step):
        d = {}
        for i, (key, hook, as_key, mutation, arg) in enumerate(data):
            value = Hook(run, "v%d.%d" % (step, i), MUTATIONS[mutation], arg) if hook else "text %d" % i
            if as_key:
                d[Hook(run, "k%d.%d" % (step, i), MUTATIONS[mutation], arg)] = value
            else:
                d[key] = value
        return d

    try:
        for step, (kind, target, data, result, (pairs, rollup_hook, mutation, arg)) in enumerate(steps):
            node = run.nodes[target % len(run.nodes)]
            d = make_data(data, step)
            run.current = d
            try:
                if kind == "add":
                    out = node.add_section(id="s%d" % len(run.nodes), seq_num=step) if hasattr(node, "add_section") else None
                    if out is not None:
                        run.nodes.append(out)
                        out = out.fullid
                elif kind == "update":
                    out = node.update(Pairs(d) if pairs else d)
                elif kind == "start":
                    out = node.start(**{k: v for k, v in d.items() if isinstance(k, str)})
                elif kind == "stop":
                    kw = {k: v for k, v in d.items() if isinstance(k, str)}
                    if rollup_hook:  # its truth decides the roll-up
                        kw["result_rollup"] = Hook(run, "r%d" % step, MUTATIONS[mutation], arg)
                    out = node.stop(result=TestResult.from_str(result), **kw)
                elif kind == "report":
                    out = node.to_report_data()
                elif kind == "path":
                    out = (node.fullid, node.idlist)
                else:
                    # (The order of attributes made after the constructor differs.)
                    out = sorted(vars(node).items(), key=lambda kv: str(kv[0]))
                outcomes.append(("ok", picture(out, 1)))
            except Exception as e:  # both must fail alike
                outcomes.append((type(e).__name__,))
            finally:
                run.current = None
        final = [picture(n) for n in run.nodes]
    finally:
        for undo in reversed(run.undo):
            undo()
    return outcomes, run.log, final


@pytest.mark.parametrize("seed", range(120))
def test_hooks_in_the_data_change_nothing_between_the_two(seed, monkeypatch):
    steps = script(seed)
    got = record(native, steps, monkeypatch)
    want = record(pymodel, steps, monkeypatch)
    assert got[0] == want[0], "outcomes"
    assert got[1] == want[1], "hook calls"
    assert got[2] == want[2], "tree"

"""Values and report trees built from fuzzer input.

Every choice is read from an atheris FuzzedDataProvider, so the fuzzer's
mutations steer the shapes: node kinds and nesting, update keys (attribute
names of the node's own key list or free keys), values of every kind the
documents know, health entries, roll-up flags, start/stop orders.
"""

import collections
import datetime as dt
import os

from kivra.datastructures import AttrDict
from kivra.reporter import campaign
from kivra.results import RESULT_NAMES, ResultCounter, TestResult

MAX_DEPTH = 4
TIMES = [dt.datetime(2026, 1, 2, 3, 4, 5), dt.datetime(2026, 1, 2, 3, 4, 5, 600, tzinfo=dt.timezone.utc)]
FLOATS = [0.0, -0.0, 2.675, 0.125, 1e16, -1e-300, float("inf"), float("-inf"), float("nan"), 3.0]


class Opaque:
    def __repr__(self):
        return "Opaque()"


class TextSub(str):
    pass


class Gen:
    def __init__(self, fdp, json_only=False):
        self.fdp = fdp
        self.json_only = json_only  # only values the JSON encoder can write
        self.made = []

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def small(self, hi=3):
        return self.fdp.ConsumeIntInRange(0, hi)

    def text(self):
        return self.fdp.ConsumeUnicode(self.small(12))

    def result(self):
        return TestResult(self.pick(RESULT_NAMES), reason=self.pick([None, "", "why"]),
                          data=self.pick([None, {}, {"k": 1}]))

    def counter(self):
        c = ResultCounter()
        for _ in range(self.small()):
            c[self.pick(RESULT_NAMES + ("none",))] += self.small(5)
        return c

    def scalar(self):
        kinds = [self.text, lambda: self.fdp.ConsumeInt(8), lambda: self.pick(FLOATS),
                 lambda: self.fdp.ConsumeRegularFloat(), lambda: self.pick([None, True, False]),
                 lambda: self.pick(TIMES), self.result, self.counter, lambda: ValueError(self.text())]
        if not self.json_only:
            kinds += [lambda: self.pick([{1, 2}, dt.date(2026, 3, 4), b"\x00\xff", Opaque(), int,
                                         frozenset(), (1, "t"), collections.OrderedDict(a=1)]),
                      lambda: TextSub(self.text())]
        return self.pick(kinds)()

    def value(self, depth=0):
        if self.made and self.small(9) == 0:
            return self.pick(self.made)  # one object reached from two places
        kind = self.small(4) if depth < MAX_DEPTH else 0
        if kind <= 1:
            return self.scalar()
        if kind == 2:
            v = [self.value(depth + 1) for _ in range(self.small())]
        else:
            v = AttrDict() if kind == 4 else {}
            for _ in range(self.small()):
                v[self.text()] = self.value(depth + 1)
        self.made.append(v)
        return v

    def mapping(self, node):
        """An update mapping: attribute names of the node's own key list,
        free keys, health entries."""
        names = list(type(node)._ARG_ORDER) + ["health", "logfile", "result_rollup", "tasks"]
        out = {}
        for _ in range(self.small(4)):
            key = self.pick(names) if self.fdp.ConsumeBool() else self.text()
            if key == "health":
                out[key] = [{"result": self.pick(RESULT_NAMES)} for _ in range(self.small(2))]
            elif key == "result":
                out[key] = self.pick([None, self.result()])
            elif key == "extra":
                # A replacement extra stays a dict: a later merge into a
                # result counter would probe it with `in`, which a counter
                # answers by reading 0, 1, 2, ... for ever.
                out[key] = {self.text(): self.value() for _ in range(self.small())}
            else:
                out[key] = self.value()
        return out

    def tree(self, logdir):
        """A recorded job: tasks, plugins, nested sections, results and
        health, stopped children first as the reporter does."""
        job = campaign.Campaign(id=self.pick(["job", 7, self.text()]), seq_num=0)
        job.start(**self.safe_kwargs(job))
        for t in range(1 + self.small(2)):
            log = os.path.join(logdir, f"t{t}.log")
            if self.small(3) == 0:
                plugin = job.add_plugin(id=f"jp{t}", seq_num=t, type=self.pick([None, "standalone", "x"]))
                plugin.start(logfile=log)
                plugin.stop()
                continue
            task = job.add_task(id=f"t{t}", seq_num=t)
            task.start(logfile=log, testscript="s.py", **self.safe_kwargs(task))
            self.sections(task, log, 0)
            task.stop()
        job.stop(num_tasks=self.small(4))
        return job

    def sections(self, parent, log, depth):
        for i in range(self.small(2 if depth else 3)):
            if depth == 0 and self.small(4) == 0:
                node = parent.add_plugin(id=f"p{i}", seq_num=i)
                node.start(logfile=log)
            else:
                node = parent.add_section(id=self.pick([f"s{i}", i, self.text() or "e"]), seq_num=i,
                                          type=self.pick(["Testcase", "Step", "TestSection", "SetupSection",
                                                          "CleanupSection", "Subsection", None]))
                node.start(logfile=log, **self.safe_kwargs(node))
            with open(log, "ab") as f:
                f.write(b"x" * self.small(20))
            if depth < 2:
                self.sections(node, log, depth + 1)
            node.update({"details": [self.value()], self.text() or "k": self.value()})
            if self.small(3) == 0:
                node.update({"health": [{"result": self.pick(RESULT_NAMES)} for _ in range(1 + self.small(1))]})
            stop = {}
            if self.small(4):
                stop["result"] = self.result()
            if self.small(4) == 0:
                stop["result_rollup"] = False
            node.stop(**stop)

    def safe_kwargs(self, node):
        """Keywords for start: free keys and plain descriptive attributes."""
        out = {}
        for _ in range(self.small(2)):
            key = self.pick(["description", "xref", "parameters", "x_" + self.text()])
            if key in type(node)._ARG_ORDER or key.startswith("x_"):
                out[key] = self.value()
        return out


def instrument_harness(namespace):
    """Coverage counters for the harness's own functions (and the builder
    here) only: the native modules have none, and counting inside PyYAML or
    the host's json would slow every run down for little guidance."""
    import inspect

    import atheris

    for obj in list(namespace.values()) + list(Gen.__dict__.values()):
        if inspect.isfunction(obj) and obj.__module__ in (namespace.get("__name__"), __name__):
            atheris.instrument_func(obj)

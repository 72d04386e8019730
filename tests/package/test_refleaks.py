"""Reference and memory-block leaks of every public operation.

Each operation of the table runs a few times to warm caches up, then in
several rounds of repeated calls. After each round the interpreter's total
reference count and its count of allocated memory blocks are read; an
operation that makes either grow in every round leaks. Only a debug
interpreter keeps the total reference count, so elsewhere this is skipped.
The counts are kept in an array of C integers so that the measuring itself
keeps no objects alive.
"""

import array
import copy
import gc
import io
import json
import os
import pickle
import sys
import warnings
from contextlib import redirect_stderr, redirect_stdout

import pytest
import yaml

import kivra.reporter.campaign as campaign
import kivra.reporter.chronicle as chronicle
import kivra.reporter.commands as commands
import kivra.reporter.linktune as linktune
from kivra.cli import main as cli_main
from kivra.datastructures import AttrDict
from kivra.results import Failed, Passed, ResultCounter, Skipped, TestResult

pytestmark = pytest.mark.skipif(
    not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter (sys.gettotalrefcount)"
)

ROUNDS = 5
LOOPS = 10
# A leak is growth in every round, adding up to at least 0.8 of a reference
# (or block) per call. A missing decref in one of our functions costs one per
# call or more. The host's own caches (argparse, text files, ElementTree's
# writers, importlib's metadata) creep for a few hundred calls, by less and
# less.
LEAK_TOTAL = ROUNDS * LOOPS * 4 // 5
# Warm-up goes on until two rounds in a row grow by less than half a
# reference per call, up to this many rounds.
SETTLED = LOOPS // 2
MAX_WARMUP_ROUNDS = 40


def _bound_method_type():
    """nanobind's bound-method type, when its instances keep a reference to
    it after they are freed (nanobind before 3.0 misses that decref). Every
    ``obj.method`` lookup that is not called at once then leaks one reference
    to that type: not ours to mend, so ``measure`` leaves it out."""
    parser, cmds = cli_main.build_parser([("results", commands.ValidateResultsFile)])
    command = cmds["results"]
    tp = type(command.run)
    if tp.__module__ != "nanobind":
        return None
    before = sys.getrefcount(tp)
    for _ in range(10):
        command.run  # noqa: B018 -- the lookup itself is what is measured
    return tp if sys.getrefcount(tp) > before else None


_LEAKY_TYPE = _bound_method_type() if hasattr(sys, "gettotalrefcount") else None


def measure(op):
    """Per-round growth of the total reference count and of the allocated
    blocks while ``op`` runs ``LOOPS`` times a round, after warm-up."""
    counts = array.array("q", bytes(8 * 2 * (ROUNDS + 1)))
    leaky = _LEAKY_TYPE

    def take(i):
        gc.collect()
        counts[2 * i] = sys.gettotalrefcount() - (sys.getrefcount(leaky) if leaky else 0)
        counts[2 * i + 1] = sys.getallocatedblocks()

    def run_round():
        for _ in range(LOOPS):
            op()

    op()
    take(0)
    settled = 0
    for _ in range(MAX_WARMUP_ROUNDS):
        run_round()
        take(1)
        quiet = counts[2] - counts[0] < SETTLED and counts[3] - counts[1] < SETTLED
        settled = settled + 1 if quiet else 0
        if settled == 2:
            break
        take(0)
    take(0)
    for i in range(1, ROUNDS + 1):
        run_round()
        take(i)
    refs = [counts[2 * i] - counts[2 * i - 2] for i in range(1, ROUNDS + 1)]
    blocks = [counts[2 * i + 1] - counts[2 * i - 1] for i in range(1, ROUNDS + 1)]
    return refs, blocks


def leaks(deltas):
    return min(deltas) > 0 and sum(deltas) >= LEAK_TOTAL


def raises(exc, func, *args, **kwargs):
    """An operation that must fail with ``exc``: the failure path is measured."""

    def op():
        try:
            func(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{func!r} did not raise {exc.__name__}")

    return op


# --- the report tree ----------------------------------------------------------------------------


def build_job(logdir, depth=3):
    """A job as the reporter records it: tasks with nested sections, health
    data, plugins at both levels, log files, results and roll-ups."""
    job = campaign.Campaign(id="job", seq_num=0)
    job.start(job_type="regression", cli="kivra run job.py", host="lab-1", submitter="ci")
    for t in range(2):
        log = os.path.join(logdir, f"t{t}.log")
        task = job.add_task(id=f"t{t}", seq_num=t)
        task.start(logfile=log, testscript="/srv/job.py", parameters={"a": [1, 2]})
        parent = task
        for d in range(depth):
            sec = parent.add_section(id=f"s{d}", seq_num=d, type="Testcase" if d == 0 else "Step")
            sec.start(logfile=log, description=f"level {d}\n\x1b[31mred\x1b[0m  \n")
            with open(log, "ab") as f:
                f.write(b"x" * 10)
            sec.update({"details": ["a", "b"], "vesk_uid": d, "health": [{"result": "passed"}]})
            sec.add_detail({"note": 2.675})
            parent = sec
        for sec in reversed(list(walk(task))):
            sec.stop(result=TestResult("failed", reason="boom", data={"k": 1}) if sec.id == "s1" else Passed)
        plugin = task.add_plugin(id="tp", seq_num=9)
        plugin.start(logfile=log)
        plugin.add_section(id="ps", seq_num=0).stop(result=Skipped, result_rollup=False)
        plugin.stop()
        task.stop()
    jp = job.add_plugin(id="jp", seq_num=5, type="Standalone")
    jp.start(logfile=os.path.join(logdir, "jp.log"))
    jp.stop(result=Failed)
    job.update({"details": [AttrDict(a=1)], "free": {"nested": [1, {"x": None}]}})
    job.stop(num_tasks=3)
    return job


def walk(node):
    for child in getattr(node, "sections", ()):
        if isinstance(child, campaign.Section):
            yield child
            yield from walk(child)


@pytest.fixture(scope="module")
def logdir(tmp_path_factory):
    return str(tmp_path_factory.mktemp("refleak-logs"))


@pytest.fixture(scope="module")
def job(logdir):
    return build_job(logdir)


def node_ops(job, logdir):
    task = job.tasks[0]
    deep = list(walk(task))[-1]
    health_sec_parent = task.add_section(id="hp", seq_num=7)

    def life_cycle():
        build_job(logdir, depth=2)

    def construct_each_class():
        campaign.ReportObjectBase("x", 1)
        campaign.Campaign(id="c", seq_num=0, type="Job")
        t = campaign.Task(id="t", seq_num=1)
        t.add_plugin(id="p", seq_num=2).add_section(id="s", seq_num=3).add_section(id="u", seq_num=4)
        campaign.Section(id="s", seq_num=1, parent=t)

    def update_known_and_extra():
        sec = campaign.Section(id="s", seq_num=1)
        sec.update({"name": "n", "details": [1, 2], "extra": {"k": [1]}, "free": {"a": [1]}})
        sec.update({"details": 3, "free": {"a": [2], "b": None}})
        sec.update_extra({"free": {"a": [3]}}, list_extend=False)
        sec.add_detail("d")

    def roll_up_health():
        sec = health_sec_parent.add_section(id="h", seq_num=0)
        child = sec.add_section(id="hc", seq_num=0)
        child.update({"health": [{"result": "passed"}, {"result": "failed"}]})
        child.stop(result=Failed)
        child.roll_up()
        sec.stop()
        health_sec_parent.sections.clear()

    def roll_up_without_health():
        sec = campaign.Section(id="s", seq_num=1, parent=campaign.Section(id="p", seq_num=0))
        sec.result = Passed
        sec.roll_up()
        sec.roll_up()

    def task_and_campaign_results():
        assert task.result is not None and job.result is not None
        t = campaign.Task(id="t", seq_num=1)
        t.result = Failed
        assert t.result is Failed
        job.roll_up()
        task.roll_up()
        assert job.testscripts is job.tasks

    def path_ids():
        assert deep.fullid == "t0.s0.s1.s2"
        assert deep.idlist == ["t0", "s0", "s1", "s2"]

    def report_header():
        campaign.ReportHeader(job).as_dict()

    def bad_health_entry():
        parent = campaign.Section(id="p", seq_num=0)
        sec = parent.add_section(id="s", seq_num=0)
        sec.update({"health": [{"result": "passed"}, {"no": "result"}]})
        sec.result = Passed
        sec.roll_up()

    class Boom(Exception):
        pass

    class BadItems:
        def items(self):
            yield ("name", 1)
            raise Boom

    def failing_clone():
        class Odd(TestResult):
            def clone(self):
                raise Boom

        sec = campaign.Section(id="p", seq_num=0).add_section(id="s", seq_num=0)
        sec.result = Odd("passed")
        sec.roll_up()

    def starting_lists():
        s = campaign.Section(id="s", seq_num=0)
        assert s.details == [] and s.sections == []
        t = campaign.Section(id="t", seq_num=0)
        del t.details
        copy.deepcopy(campaign.Section(id="u", seq_num=0))
        pickle.loads(pickle.dumps(campaign.Section(id="v", seq_num=0)))

    def unknown_severity():
        odd = TestResult("passed")
        object.__setattr__(odd, "_value", "odd")
        sec = campaign.Section(id="p", seq_num=0).add_section(id="s", seq_num=0)
        sec._parent.result = Passed
        sec.result = odd
        sec.roll_up()

    n = campaign.Section(id="s", seq_num=0)
    return [
        ("node life cycle: build, record and drop a job", life_cycle),
        ("starting lists: read, deleted, copied, pickled", starting_lists),
        ("error: a result of no known severity in a roll-up", raises(KeyError, unknown_severity)),
        ("node constructors of every class", construct_each_class),
        ("update / update_extra / add_detail", update_known_and_extra),
        ("roll-up with health entries", roll_up_health),
        ("roll-up without health", roll_up_without_health),
        ("task and campaign results and roll-ups", task_and_campaign_results),
        ("fullid and idlist", path_ids),
        ("ReportHeader", report_header),
        ("to_report_data", lambda: [x.to_report_data() for x in (job, task, deep, job.tasks[-1])]),
        ("to_dict", lambda: [x.to_dict() for x in (job, task, deep, job.tasks[-1])]),
        ("attribute mapping", attribute_mapping),
        ("attribute mapping replaced", replace_attributes),
        ("error: missing key in the attribute mapping", raises(KeyError, lambda: vars(n)["no such"])),
        ("error: unhashable key in the attribute mapping", raises(TypeError, lambda: vars(n)[[1]])),
        ("error: __dict__ set to a non-dict", raises(TypeError, setattr, n, "__dict__", 3)),
        ("error: update without items", raises(AttributeError, n.update, None)),
        ("error: update of fullid", raises(AttributeError, n.update, {"fullid": 1})),
        ("error: update with failing items", raises(Boom, n.update, BadItems())),
        ("error: campaign result assigned", raises(AttributeError, job.update, {"result": Passed})),
        ("error: health entry without result", raises(KeyError, bad_health_entry)),
        ("error: clone fails in roll-up", raises(Boom, failing_clone)),
        ("error: positional constructor arguments", raises(TypeError, campaign.Campaign, "x", 1)),
        ("error: parent given to add_task", raises(TypeError, job.add_task, id="x", seq_num=1, parent=job)),
        ("error: stop of a plugin-less summary", raises(AttributeError, unstarted_plugin_stop)),
    ]


def attribute_mapping():
    sec = campaign.Section(id="s", seq_num=1)
    attrs = vars(sec)
    attrs["name"] = "n"
    attrs["free"] = [1]
    del attrs["starttime"], attrs["free"]
    sec.me = attrs
    return list(attrs.items()), len(attrs), "id" in attrs, repr(attrs), dict(attrs)


def replace_attributes():
    sec = campaign.Section(id="s", seq_num=1)
    sec.__dict__ = {"id": "z", "extra": {}, "free": 1}
    del sec.__dict__


def unstarted_plugin_stop():
    job = campaign.Campaign(id="c", seq_num=0)
    job.add_plugin(id="p", seq_num=1)
    job.stop()


# --- documents ----------------------------------------------------------------------------------


class Opaque:
    def __repr__(self):
        return "Opaque()"


def document_ops(job):
    task = job.tasks[0]
    deep = list(walk(task))[-1]

    class SubSection(campaign.Section):
        def to_report_data(self):
            data = super().to_report_data()
            data["sub"] = True
            return data

    sub = SubSection(id="sub", seq_num=0)
    sub.update({"free": 1.5})

    odd = campaign.Section(id="odd", seq_num=0)
    odd.update({"set": {1, 2}, "date": __import__("datetime").date(2026, 1, 1), "opaque": Opaque(),
                "bytes": b"\x00", "tuple": (1, "a"), "type": int, "error": ValueError("v"),
                "ordered": __import__("collections").OrderedDict(a=1), "float": 0.125, "inf": float("inf")})

    deep_extra = campaign.Section(id="deep", seq_num=0)
    nested = []
    for _ in range(100_000):
        nested = [nested]
    deep_extra.update({"deep": nested})

    unencodable = campaign.Section(id="u", seq_num=0)
    unencodable.update({"set": {1}})

    class Empty(campaign.Section):
        def to_report_data(self):
            return {}

    empty = Empty(id="e", seq_num=0)

    class BadCounter(ResultCounter):
        @property
        def total(self):
            raise AttributeError("total")

    bad_counter = campaign.Section(id="b", seq_num=0)
    bad_counter.update({"counter": BadCounter()})

    # Counters holding their own total and success_rate: the keys' places
    # taken over, a key that is no exact str, items that are lists, and a
    # key whose hash fails.
    class TextKey(str):
        pass

    class KeyWithoutHash(str):
        def __hash__(self):
            raise LookupError("no hash")

    class ListedItems(dict):
        def items(self):
            return [list(p) for p in super().items()] + [[KeyWithoutHash("total"), 0]] * self.bad

    def counter(data, listed=False, bad=False):
        c = ResultCounter(data)
        if listed:
            c.data = ListedItems(c.data)
            c.data.bad = bad
        return c

    held = [counter({"passed": 1, "total": 0, "success_rate": 0}), counter({"total": 3, "failed": 1}),
            counter({TextKey("total"): 1, "passed": 2}), counter({"success_rate": 5, "passx": 1}, listed=True)]
    held_section = campaign.Section(id="h", seq_num=0)
    held_section.update({"health_summary": held[0], "extra": {"held": held}})
    bad_key = campaign.Section(id="k", seq_num=0)
    bad_key.update({"extra": {"counter": counter({"passed": 1}, listed=True, bad=True)}})

    class BadRepr:
        def __repr__(self):
            return str(1 / 0)

    bad_repr = campaign.Section(id="r", seq_num=0)
    bad_repr.update({"opaque": BadRepr()})

    return [
        ("dump_json of a campaign", job.dump_json),
        ("dump_yaml of a campaign", job.dump_yaml),
        ("dump_json / dump_yaml of a task and a section", lambda: (task.dump_json(), deep.dump_yaml())),
        ("dump_json / dump_yaml of a node subclass", lambda: (sub.dump_json(), sub.dump_yaml())),
        ("dump_yaml of unregistered values", odd.dump_yaml),
        ("yaml.dump through YAMLDumper", lambda: yaml.dump({"n": deep, "f": [2.675, "a \n b"]},
                                                           Dumper=campaign.YAMLDumper)),
        ("json.dumps through JSONDumper", lambda: json.dumps([deep, Passed, ResultCounter()],
                                                             cls=campaign.JSONDumper)),
        ("error: dump_json of an unencodable value", raises(TypeError, unencodable.dump_json)),
        ("error: dump_json of an empty mapping", raises(TypeError, empty.dump_json)),
        ("error: dump_json of deeply nested extra", raises(RecursionError, deep_extra.dump_json)),
        ("error: dump_yaml of deeply nested extra", raises(RecursionError, deep_extra.dump_yaml)),
        ("error: counter without total (JSON)", raises(AttributeError, bad_counter.dump_json)),
        ("error: repr fails in YAML", raises(ZeroDivisionError, bad_repr.dump_yaml)),
        ("dump_yaml of counters holding total and success_rate", held_section.dump_yaml),
        ("yaml.dump of those counters through YAMLDumper", lambda: yaml.dump(held, Dumper=campaign.YAMLDumper)),
        ("error: a counter's key whose hash fails (YAML)", raises(LookupError, bad_key.dump_yaml)),
        ("error: the same through YAMLDumper", raises(LookupError, yaml.dump, bad_key, Dumper=campaign.YAMLDumper)),
    ]


# --- XML ----------------------------------------------------------------------------------------


def xml_ops(job, logdir):
    text = "plain \x00\x07\x08\x0b\x1b[31m\ud800 \U0001f600 \ufffe\uffff tab\tcr\r"
    nested = {"k\x1b": [text, (text, 3), AttrDict(a=text)], 5: None, "t": ("x",) * 3}
    deep = []
    for _ in range(100_000):
        deep = [deep]

    class Boom(Exception):
        pass

    class BadItems(dict):
        def items(self):
            yield ("a", 1)
            raise Boom

    class Grower(dict):
        """A nested mapping whose walk grows the exact dict that holds it."""

        def items(self):
            self.outer["c"] = None
            return super().items()

    def changed_during_walk():
        grower = Grower(x=1)
        grower.outer = outer = {"a": grower, "b": 2}
        try:
            chronicle.escape_data(outer)
        finally:
            del grower.outer

    xml_dir = os.path.join(logdir, "xml")
    os.makedirs(xml_dir, exist_ok=True)
    missing = os.path.join(logdir, "no", "such", "dir")
    return [
        ("escape", lambda: chronicle.escape(text)),
        ("escape_data", lambda: chronicle.escape_data(nested)),
        ("escape_data of a dict subclass and scalars", lambda: chronicle.escape_data(
            [AttrDict(x="\x00"), b"\x00", 1.5, None, {1, 2}, ("a",)])),
        ("_escape_repl", lambda: chronicle.ESCAPE_SEQUENCE.sub(chronicle._escape_repl, text)),
        ("error: escape of a number", raises(TypeError, chronicle.escape, 5)),
        ("error: escape_data of deep nesting", raises(RecursionError, chronicle.escape_data, deep)),
        ("error: escape_data with failing items", raises(Boom, chronicle.escape_data, BadItems(a=1))),
        ("error: escape_data of a dict changed during the walk",
         raises(RuntimeError, changed_during_walk)),
        ("Chronicle.generate_xml", lambda: chronicle.Chronicle(xml_dir, job).generate_xml(None, None)),
        ("error: generate_xml into a missing directory",
         raises(FileNotFoundError, lambda: chronicle.Chronicle(missing, job).generate_xml(None, None))),
        ("error: generate_xml with a logsdir that is not text",
         raises(TypeError, lambda: chronicle.Chronicle(None, job).generate_xml(None, None))),
    ]


# --- settings -----------------------------------------------------------------------------------


class ListLog:
    def __init__(self):
        self.calls = []

    def warning(self, *args):
        self.calls.append(args)
        del self.calls[:]


def settings_ops():
    log = ListLog()
    env = os.environ

    def with_env(value, func, *args, **kwargs):
        def op():
            env["KIVRA_REPORTER_TIMEOUT"] = value
            env["KIVRA_REPORTER_MAX_RETRIES"] = value
            try:
                func(*args, **kwargs)
            finally:
                del env["KIVRA_REPORTER_TIMEOUT"]
                del env["KIVRA_REPORTER_MAX_RETRIES"]

        return op

    def unset():
        assert linktune.get_reporter_ipc_timeout() == 5
        assert linktune.get_reporter_ipc_max_retries(log) == 3

    def both(log=None):
        linktune.get_reporter_ipc_timeout(log)
        linktune.get_reporter_ipc_max_retries(log=log)

    class Boom(Exception):
        pass

    class BadLog:
        def warning(self, *args):
            raise Boom

    return [
        ("settings: unset", unset),
        ("settings: valid value", with_env(" 1_000 ", both, log)),
        ("settings: bad value with a logger", with_env("2.5", both, log)),
        ("settings: non-positive value without a logger", with_env("-3", both)),
        ("settings: default passed through", with_env("x", linktune._get_positive_int_from_env,
                                                      "KIVRA_REPORTER_TIMEOUT", object(), log)),
        ("error: settings with a name that is not text",
         raises(TypeError, linktune._get_positive_int_from_env, 5, 1)),
        ("error: settings logger raises", with_env("0", raises(Boom, both, BadLog()))),
    ]


# --- the subcommand -----------------------------------------------------------------------------


def command_ops(job, logdir):
    good = os.path.join(logdir, "good.json")
    with open(good, "w") as f:
        f.write(job.dump_json())
    rejected = os.path.join(logdir, "rejected.json")
    with open(rejected, "w") as f:
        json.dump({"version": "1", "report": {"type": "Task", "tasks": 1}}, f)
    malformed = os.path.join(logdir, "malformed.json")
    with open(malformed, "w") as f:
        f.write('{"version": ')
    parser, cmds = cli_main.build_parser([("results", commands.ValidateResultsFile)])
    command = cmds["results"]

    def run(path, expected):
        def op():
            out = io.StringIO()
            with redirect_stdout(out):
                assert command.run(parser.parse_args(["results", path])) == expected

        return op

    def front_end(path, expected):
        def op():
            sink = io.StringIO()
            with redirect_stdout(sink), redirect_stderr(sink):
                assert cli_main.main(["results", path]) == expected

        return op

    return [
        ("subcommand: set-up", lambda: cli_main.build_parser([("results", commands.ValidateResultsFile)])),
        ("subcommand: accepted file", run(good, None)),
        ("subcommand: rejected file", run(rejected, commands.ERROR)),
        ("error: subcommand on malformed JSON", raises(ValueError, run(malformed, None))),
        ("error: subcommand on a missing file", raises(FileNotFoundError, run(malformed + ".no", None))),
        ("subcommand through the front end", front_end(good, 0)),
    ]


# --- the journal --------------------------------------------------------------------------------

def journal_ops(job, logdir):
    from kivra.reporter import journal

    path = os.path.join(logdir, "leaks.journal")

    def journaled(target, fn):
        def op():
            # A journal is never written over an earlier one.
            if os.path.exists(target):
                os.unlink(target)
            os.environ["KIVRA_REPORTER_JOURNAL"] = target
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    fn()
            finally:
                del os.environ["KIVRA_REPORTER_JOURNAL"]
        return op

    def unwritable_value():
        c = campaign.Campaign(id="c", seq_num=0)
        c.start()
        t = c.add_task(id="t", seq_num=1)
        t.start()
        t.update({"bad": {1, 2}})
        t.update({"bad": "fine"})
        t.stop()
        c.stop()

    record = journaled(path, lambda: build_job(logdir, depth=2))
    record()
    return [
        ("a job with its journal", record),
        ("a journal that cannot be opened", journaled(os.path.join(logdir, "no", "j"), lambda: build_job(logdir, 1))),
        ("a value the journal cannot write", journaled(path, unwritable_value)),
        ("recovering a journal", lambda: journal.recover(path)),
    ]


# --- the table ----------------------------------------------------------------------------------

_TABLE_BUILDERS = {
    "node": lambda job, logdir: node_ops(job, logdir),
    "document": lambda job, logdir: document_ops(job),
    "xml": xml_ops,
    "settings": lambda job, logdir: settings_ops(),
    "command": command_ops,
    "journal": journal_ops,
}


def _names():
    # The names only, so collection does not build anything; the operations
    # are made again (identically) inside the test.
    if not hasattr(sys, "gettotalrefcount"):
        return []
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        j = build_job(d, depth=3)
        return [(group, name) for group, make in _TABLE_BUILDERS.items() for name, _ in make(j, d)]


_NAMES = _names()


@pytest.fixture(scope="module")
def operations(job, logdir):
    return {(group, name): op for group, make in _TABLE_BUILDERS.items() for name, op in make(job, logdir)}


@pytest.mark.parametrize("key", _NAMES, ids=[f"{g}: {n}" for g, n in _NAMES])
def test_operation_leaves_counts_flat(operations, key):
    refs, blocks = measure(operations[key])
    assert not leaks(refs), f"{key[1]} leaks references: growth per round of {LOOPS} calls {refs}"
    assert not leaks(blocks), f"{key[1]} leaks memory blocks: growth per round of {LOOPS} calls {blocks}"


@pytest.mark.parametrize("plant, refs_leak, blocks_leak", [
    (lambda keep, shared: keep.append(object()), True, True),  # a new object never freed
    (lambda keep, shared: keep.append(shared), True, False),  # an extra reference to a live object
    (lambda keep, shared: keep.clear(), False, False),
])
def test_the_check_sees_a_planted_leak(plant, refs_leak, blocks_leak):
    keep, shared = [], object()
    refs, blocks = measure(lambda: plant(keep, shared))
    assert (leaks(refs), leaks(blocks)) == (refs_leak, blocks_leak), (refs, blocks)

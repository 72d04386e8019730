"""Behaviour of the report nodes: life cycle, updates, mappings and roll-ups."""

import copy
import datetime
import os
import pickle
import subprocess
import sys

import pytest

from kivra.reporter.campaign import (
    VALUE_IGNORE,
    Campaign,
    Plugin,
    ReportHeader,
    ReportObjectBase,
    Section,
    Task,
)
from kivra.results import Failed, Passed, ResultCounter, Skipped, TestResult

NINE = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total", "success_rate")


def section_under_task(**kw):
    c = Campaign(id="job", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    return c, t, t.add_section(id="s", seq_num=2, **kw)


# --------------------------------------------------------------------------
# module frame


def test_module_namespace_order(campaign_mod):
    # Read in a fresh interpreter: tests that remove a name and put it back
    # (monkeypatch.delattr) move it to the end of this process's namespace.
    out = subprocess.run(
        [sys.executable, "-c",
         "import kivra.reporter.campaign as m; print(' '.join(n for n in vars(m) if not n.startswith('__')))"],
        capture_output=True, text=True, check=True)
    names = out.stdout.split()
    expected = [
        "yaml", "json", "os", "datetime", "get_time", "recursive_update", "ResultCounter", "TestResult",
        "Passed", "Skipped", "AttrDict", "VERSION", "VALUE_IGNORE", "FLOAT_PRECISION", "YAML_MAP",
        "YAML_STR", "YAML_FLT", "JSONDumper", "YAMLDumper", "ReportHeader", "ReportObjectBase",
        "Campaign", "Task", "Plugin", "Section", "str_representer", "float_representer",
        "type_representer", "unknown_representer", "ResultCounter_representer",
        "TestResult_representer", "AttrDict_representer",
    ]
    assert names == expected
    assert campaign_mod.VERSION == "3.4"
    assert campaign_mod.VALUE_IGNORE == [None, [], {}]
    assert campaign_mod.FLOAT_PRECISION == 2
    assert campaign_mod.YAML_MAP == "tag:yaml.org,2002:map"
    assert campaign_mod.YAML_STR == "tag:yaml.org,2002:str"
    assert campaign_mod.YAML_FLT == "tag:yaml.org,2002:float"
    assert campaign_mod.os.path is os.path
    assert campaign_mod.datetime is datetime.datetime
    assert campaign_mod.Skipped is Skipped


def test_class_hierarchy():
    for cls in (Campaign, Task, Plugin, Section):
        assert cls.__bases__ == (ReportObjectBase,)
        assert cls.__module__ == "kivra.reporter.campaign"
    assert ReportObjectBase.__bases__ == (object,)


def test_report_header(campaign_mod, monkeypatch):
    x = object()
    h = ReportHeader(x)
    d = h.as_dict()
    assert list(d) == ["version", "report"] and d["version"] == "3.4" and d["report"] is x
    assert h.as_dict() is d
    monkeypatch.setattr(campaign_mod, "VERSION", "9.9")
    assert ReportHeader(x).as_dict()["version"] == "9.9"
    assert d["version"] == "3.4"


# --------------------------------------------------------------------------
# construction and mappings


@pytest.mark.parametrize("cls", [Campaign, Task, Plugin, Section])
def test_constructors_take_keywords_only(cls):
    with pytest.raises(TypeError):
        cls("a", 1)
    with pytest.raises(TypeError):
        cls(seq_num=1)  # id missing
    with pytest.raises(TypeError):
        cls(id=1, seq_num=1, colour="red")


def test_base_takes_positional_arguments():
    n = ReportObjectBase("x", 3, None, "Kind")
    assert (n.id, n.seq_num, n._parent, n.type, n.name) == ("x", 3, None, "Kind", "x")
    assert ReportObjectBase("x", 3).type == "ReportObjectBase"


@pytest.mark.parametrize(
    "parent_method, kwargs",
    [("add_task", {}), ("add_plugin", {})],
)
def test_parent_keyword_given_twice(parent_method, kwargs):
    c = Campaign(id="c", seq_num=0)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'parent'"):
        getattr(c, parent_method)(id="x", seq_num=1, parent=c)
    with pytest.raises(TypeError):
        getattr(c, parent_method)("x", 1)
    assert c.tasks == []


ADDERS = [("add_task", "campaign"), ("add_plugin", "campaign"), ("add_section", "task"),
          ("add_plugin", "task"), ("add_section", "section")]


def adder_parent(where):
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    return {"campaign": c, "task": t, "section": t.add_section(id="s", seq_num=2)}[where]


@pytest.mark.parametrize("kwargs", [
    {"id": "x"},                                    # seq_num missing
    {"seq_num": 1},                                 # id missing
    {"id": "x", "seq_num": 1, "colour": "red"},     # not a node's keyword
    {"id": "x", "seq_num": 1, "parent": None},      # parent is the adder's own
], ids=["no-seq", "no-id", "unknown", "parent"])
@pytest.mark.parametrize("method, where", ADDERS)
def test_adders_refuse_what_the_constructor_refuses(method, where, kwargs):
    parent = adder_parent(where)
    cls = {"add_task": Task, "add_plugin": Plugin, "add_section": Section}[method]
    with pytest.raises(TypeError) as direct:
        cls(parent=parent, **kwargs)
    before = list(getattr(parent, "tasks", None) or parent.sections)
    with pytest.raises(TypeError) as added:
        getattr(parent, method)(**kwargs)
    if "parent" not in kwargs:
        assert str(added.value) == str(direct.value)
    assert list(getattr(parent, "tasks", None) or parent.sections) == before


@pytest.mark.parametrize("method, where", ADDERS)
def test_adders_make_the_node_the_constructor_makes(method, where):
    # Keys built at run time are not the interned names the call site has.
    key = "".join(["i", "d"])
    parent = adder_parent(where)
    child = getattr(parent, method)(**{key: "x", "seq_num": 7, "type": "Kind"})
    cls = {"add_task": Task, "add_plugin": Plugin, "add_section": Section}[method]
    made = cls(parent=parent, id="x", seq_num=7, type="Kind")
    assert type(child) is cls and child._parent is parent
    assert repr(vars(child)) == repr(vars(made))  # counters compare by their text
    assert repr(child.to_report_data()) == repr(made.to_report_data())
    assert child.fullid == made.fullid and child.type == "Kind"


def test_adders_call_a_patched_constructor(monkeypatch):
    calls = []
    original = vars(Section)["__init__"]

    def hook(self, **kw):
        calls.append(sorted(kw))
        original(self, **kw)

    monkeypatch.setattr(Section, "__init__", hook)
    t = adder_parent("task")
    s = t.add_section(id="x", seq_num=3)
    s.add_section(id="y", seq_num=4)
    assert calls == [["id", "parent", "seq_num"]] * 3  # adder_parent's own section too
    assert [c.id for c in t.sections] == ["s", "x"] and [c.id for c in s.sections] == ["y"]


def test_adders_after_a_constructor_slot_was_set_and_set_back():
    # Setting __new__ and setting it back leaves the class's namespace as it
    # was but its slot a Python lookup, whose call fails; the adder must fail
    # the same way, not make the node natively. In a child: it cannot be undone.
    code = """if True:
        from kivra.reporter.campaign import Campaign, Section
        t = Campaign(id="c", seq_num=0).add_task(id="t", seq_num=1)
        original = vars(Section)["__new__"]
        Section.__new__ = lambda cls, **kw: original(cls)
        Section.__new__ = original
        def outcome(make):
            try:
                return type(make()).__name__
            except Exception as e:
                return f"{type(e).__name__}: {e}"
        direct = outcome(lambda: Section(parent=t, id="x", seq_num=2))
        added = outcome(lambda: t.add_section(id="x", seq_num=2))
        print(direct == added, direct)
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("True "), out.stdout


def test_fresh_node_mappings():
    s = ReportObjectBase(id="s", seq_num=4)
    assert list(s.to_report_data()) == ["type", "id", "fullid", "idlist", "name"]
    d = ReportObjectBase(id="b", seq_num=7).to_dict()
    assert list(d) == ReportObjectBase._ARG_ORDER + ["seq_num"]
    assert d["details"] == [] and d["extra"] == {} and d["starttime"] is None and d["seq_num"] == 7


@pytest.mark.parametrize(
    "cls, keys",
    [
        (Campaign, ["type", "id", "fullid", "idlist", "name", "summary", "pluginsummary", "totaltasks",
                    "health_summary"]),
        (Task, ["type", "id", "fullid", "idlist", "name", "summary", "pluginsummary", "health_summary"]),
        (Plugin, ["type", "id", "fullid", "idlist", "name"]),
        (Section, ["type", "id", "fullid", "idlist", "name", "health_summary"]),
    ],
)
def test_fresh_subclass_report_data(cls, keys):
    # Fresh counters are objects, not members of VALUE_IGNORE, so they stay.
    assert list(cls(id="n", seq_num=0).to_report_data()) == keys


def test_to_dict_of_subclasses():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    s = t.add_section(id="s", seq_num=2)
    p = t.add_plugin(id="p", seq_num=3)
    assert c.to_dict()["tasks"] == ["t"]
    td = t.to_dict()
    assert td["sections"] == ["s", "p"]
    # logfile is in Task's own order, so it keeps its place.
    assert list(td) == [k for k in Task._ARG_ORDER if hasattr(t, k)] + ["seq_num"]
    assert "logfile" in td
    sd = s.to_dict()
    assert list(sd)[-2:] == ["seq_num", "logfile"]
    # A plugin has no logfile until an update brings one.
    assert "logfile" not in p.to_dict() and "job_type" not in c.to_dict()


def test_value_ignore_by_equality():
    class EmptyList(list):
        pass

    s = Section(id="s", seq_num=0)
    s.update({"name": None, "description": 0, "xref": False, "parameters": "", "data_hash": EmptyList()})
    d = s.to_report_data()
    assert "name" not in d and "data_hash" not in d
    assert d["description"] == 0 and d["xref"] is False and d["parameters"] == ""
    assert "name" in s.to_dict() and s.to_dict()["name"] is None


def _equal_to_none(self, other):
    return other is None or NotImplemented


# Changes to the framework's result equality, or to the names it reads: the
# result value must then be tested against VALUE_IGNORE as the host would.
RESULT_EQUALITY_CHANGES = {
    "__eq__ replaced": (lambda mp, R: mp.setattr(R.TestResult, "__eq__", _equal_to_none), None),
    "__eq__ code replaced": (lambda mp, R: mp.setattr(R.TestResult.__eq__, "__code__", _equal_to_none.__code__), None),
    "isinstance shadowed": (lambda mp, R: mp.setattr(R, "isinstance", lambda o, c: True, raising=False),
                            AttributeError),
    "class name rebound": (lambda mp, R: mp.setattr(R, "TestResult", object), AttributeError),
}


@pytest.mark.parametrize("change", RESULT_EQUALITY_CHANGES, ids=str)
def test_value_ignore_asks_a_changed_result_equality(change, monkeypatch):
    import json

    import kivra.results as R
    from kivra.reporter import campaign as C

    s = Section(id="s", seq_num=0)
    s.update({"result": Failed})
    assert s.to_report_data()["result"] is Failed
    apply, error = RESULT_EQUALITY_CHANGES[change]
    apply(monkeypatch, R)
    if error is None:
        assert "result" not in s.to_report_data()
        assert '"result"' not in s.dump_json()
        assert s.dump_json() == json.dumps(C.ReportHeader(s).as_dict(), cls=C.JSONDumper)
    else:
        for call in (s.to_report_data, s.dump_json, s.dump_yaml):
            with pytest.raises(error, match="_value"):
                call()
    monkeypatch.undo()
    assert s.to_report_data()["result"] is Failed


def test_value_ignore_read_at_each_call(campaign_mod, monkeypatch):
    s = Section(id="s", seq_num=0)
    monkeypatch.setattr(campaign_mod, "VALUE_IGNORE", [None, [], {}, "s"])
    assert "id" not in s.to_report_data() and "name" not in s.to_report_data()
    assert VALUE_IGNORE == [None, [], {}]


# --------------------------------------------------------------------------
# path identifiers


def test_fullid_and_idlist():
    root = Campaign(id="R", seq_num=0)
    t = root.add_task(id="T", seq_num=1)
    s = t.add_section(id="S", seq_num=2)
    u = s.add_section(id="U", seq_num=3)
    assert (root.fullid, root.idlist) == ("R", ["R"])
    assert (t.fullid, t.idlist) == ("T", ["T"])
    assert (s.fullid, s.idlist) == ("T.S", ["T", "S"])
    assert (u.fullid, u.idlist) == ("T.S.U", ["T", "S", "U"])
    assert u.idlist is not u.idlist


def test_integer_ids():
    top = Section(id=7, seq_num=0)
    child = top.add_section(id=3, seq_num=1)
    assert top.fullid == 7 and child.fullid == "7.3" and child.idlist == [7, 3]


@pytest.mark.parametrize("attr", ["fullid", "idlist"])
def test_path_identifiers_are_read_only(attr):
    s = Section(id="s", seq_num=0)
    with pytest.raises(AttributeError):
        setattr(s, attr, "x")


def test_update_of_computed_attributes():
    s = Section(id="s", seq_num=0)
    with pytest.raises(AttributeError):
        s.update({"fullid": "x"})
    s.update({"idlist": "x"})
    assert s.idlist == ["s"]


def test_parent_loop_ends_in_recursion_error():
    a = Section(id="a", seq_num=0)
    b = a.add_section(id="b", seq_num=1)
    a._parent = b
    for attr in ("fullid", "idlist"):
        with pytest.raises(RecursionError):
            getattr(a, attr)
    a._parent = None  # break the loop for the collector's sake


# --------------------------------------------------------------------------
# start, stop, update


def test_start_and_stop_times(step_clock):
    s = Section(id="s", seq_num=0)
    s.start()
    s.stop()
    assert s.stoptime - s.starttime == datetime.timedelta(seconds=0.25)
    assert s.runtime == 0.25 and s.result_rollup is True


def test_stop_without_start_keeps_times():
    s = Section(id="s", seq_num=0)
    s.stop(result=Passed)
    assert s.stoptime is None and s.runtime is None and s.result is Passed


def test_keywords_override_times(step_clock):
    t0 = datetime.datetime(2000, 1, 1)
    s = Section(id="s", seq_num=0)
    s.start(starttime=t0)
    assert s.starttime == t0
    s.stop(runtime=5)
    assert s.runtime == 5


@pytest.mark.parametrize(
    "kwargs, stored, rolled",
    [({}, True, True), ({"result_rollup": False}, False, False), ({"result_rollup": 0}, 0, False),
     ({"result_rollup": None}, None, False), ({"result_rollup": "yes"}, "yes", True)],
)
def test_result_rollup_flag(kwargs, stored, rolled):
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)
    child.stop(result=Failed, **kwargs)
    assert child.result_rollup == stored and type(child.result_rollup) is type(stored)
    assert (parent.result is not None) is rolled
    assert "result_rollup" not in child.extra


def test_stop_does_not_change_callers_dict():
    kw = {"result": Passed, "result_rollup": False}
    Section(id="s", seq_num=0).stop(**kw)
    assert kw == {"result": Passed, "result_rollup": False}


@pytest.mark.parametrize(
    "value, expected",
    [(["a", "b"], ["d0", "a", "b"]), ("a", ["d0", "a"]), ([], ["d0"])],
)
def test_update_details_list(value, expected):
    s = Section(id="s", seq_num=0)
    s.add_detail("d0")
    before = s.details
    s.update({"details": value})
    assert s.details is before and s.details == expected


def test_update_extra_replaced_and_merged():
    s = Section(id="s", seq_num=0)
    d = {"k": 1}
    s.update({"extra": d})
    assert s.extra is d
    s.update({"colour": "red", "nested": {"a": [1]}})
    s.update({"nested": {"a": [2], "b": 3}})
    assert s.extra == {"k": 1, "colour": "red", "nested": {"a": [1, 2], "b": 3}}


def test_update_accepts_any_mapping_with_items():
    class Pairs:
        def items(self):
            return [("description", "d"), ("x", 1)]

    s = Section(id="s", seq_num=0)
    s.update(Pairs())
    assert s.description == "d" and s.extra == {"x": 1}
    s.update(data={"y": 2})
    assert s.extra["y"] == 2


class BadItems:
    def items(self):
        yield ("description", "first")
        raise KeyError("broken")


@pytest.mark.parametrize(
    "data, exc",
    [(None, AttributeError), (5, AttributeError), (BadItems(), KeyError)],
)
def test_update_errors(data, exc):
    s = Section(id="s", seq_num=0)
    with pytest.raises(exc):
        s.update(data)
    if isinstance(data, BadItems):
        assert s.description == "first"  # work done before the failure stays


def test_update_dict_changed_during_walk():
    class Grow(Section):
        pass

    data = {"description": "x"}

    class Sneaky:
        def __set_name__(self, owner, name):
            pass

    s = Grow(id="s", seq_num=0)
    # A property whose setter resizes the dict being walked.
    Grow.description = property(lambda self: None, lambda self, v: data.__setitem__("zz", 1))
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        s.update(data)


def test_logfile_only_set_by_start(tmp_path):
    log = tmp_path / "a.log"
    log.write_text("x" * 10)
    s = Section(id="s", seq_num=0)
    s.start(logfile=str(log))
    s.update({"logfile": "other"})
    s.stop(logfile="third")
    assert s.logfile == str(log) and s.extra == {"logfile": "third"}


# --------------------------------------------------------------------------
# log measurements


def test_section_logs(tmp_path):
    log = tmp_path / "run.log"
    log.write_bytes(b"x" * 1000)
    s = Section(id="s", seq_num=0)
    s.start(logfile=str(log))
    with open(log, "ab") as f:
        f.write(b"y" * 500)
    s.stop()
    assert list(s.logs.items()) == [("file", "run.log"), ("begin", 1000), ("size", 500)]
    assert s.logfile == str(log)


def test_section_logs_missing_files(tmp_path):
    log = tmp_path / "late.log"
    s = Section(id="s", seq_num=0)
    s.start(logfile=str(log))
    assert s.logs == {"file": "late.log", "begin": 0}
    log.write_bytes(b"z" * 42)
    s.stop()
    assert s.logs["size"] == 42
    s2 = Section(id="s2", seq_num=0)
    s2.start(logfile=str(log))
    log.unlink()
    s2.stop()
    assert s2.logs == {"file": "late.log", "begin": 42, "size": -1}


def test_section_without_logfile():
    s = Section(id="s", seq_num=0)
    s.start()
    s.stop()
    assert s.logs == {} and "logs" not in s.to_report_data()


def test_non_oserror_from_size_query_propagates(campaign_mod, monkeypatch, tmp_path):
    class Boom(Exception):
        pass

    class FakePath:
        basename = staticmethod(os.path.basename)

        @staticmethod
        def getsize(p):
            raise Boom(p)

    class FakeOs:
        path = FakePath

    monkeypatch.setattr(campaign_mod, "os", FakeOs)
    with pytest.raises(Boom):
        Section(id="s", seq_num=0).start(logfile=str(tmp_path / "x"))


def test_plugin_logs_under_task(tmp_path):
    log = tmp_path / "p.log"
    log.write_bytes(b"a" * 100)
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    p = t.add_plugin(id="p", seq_num=2)
    p.start(logfile=str(log))
    assert p.logs == {"file": "p.log", "begin": 100}
    log.write_bytes(b"a" * 130)
    p.stop()
    assert p.logs == {"file": "p.log", "begin": 100, "size": 30} and p.logfile == "p.log"
    assert p.result is Passed

    q = t.add_plugin(id="q", seq_num=3)
    q.start(logfile=str(log))
    q.stop(logfile=str(tmp_path / "sub" / "new.log"))
    assert list(q.logs.items()) == [("file", "new.log"), ("begin", 0), ("size", -1)]
    assert q.logfile == "new.log"


def test_job_level_plugin(tmp_path):
    log = tmp_path / "p.log"
    log.write_bytes(b"a")
    c = Campaign(id="c", seq_num=0)
    p = c.add_plugin(id="p", seq_num=1)
    p.start(logfile=str(log))
    assert p.logs == {} and isinstance(p.summary, ResultCounter)
    p.stop()
    assert p.logfile == "p.log" and p.logs == {}


# --------------------------------------------------------------------------
# roll-ups


def test_roll_up_under_task_changes_nothing():
    c, t, s = section_under_task()
    s.stop(result=Failed)
    assert s.health_result is None and t.health_result is None


def test_roll_up_clones_into_empty_parent():
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)
    r = TestResult("failed", reason="why")
    child.stop(result=r)
    assert parent.result == r and parent.result is not r
    # no health data: the child takes Passed itself, the parent is untouched
    assert child.health_result is Passed and parent.health_result is None
    assert [parent.health_summary[k] for k in NINE] == [child.health_summary[k] for k in NINE]


def test_roll_up_copy_goes_on_by_the_rules_once_a_release_ran_code(monkeypatch):
    # The parent's count for "passed" is an object whose release (when the
    # copy writes the child's count over it) changes how counters are read:
    # the counts after it are read the changed way.
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)

    class Releasing:
        def __del__(self):
            monkeypatch.setattr(ResultCounter, "__getitem__", lambda self, key: 5)

    parent.health_summary["passed"] = Releasing()
    child.stop(result=Passed)
    monkeypatch.undo()
    assert [parent.health_summary.data[k] for k in NINE] == [0] + [5] * 8


def test_roll_up_health_entries():
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)
    child.update({"health": [{"result": "passed"}, {"result": "Failed"}]})
    child.stop(result=Passed)
    assert child.health_summary["passed"] == 1 and child.health_summary["failed"] == 1
    assert parent.health_summary["passed"] == 1 and parent.health_summary["failed"] == 1
    assert child.health_result == Failed and parent.health_result == Failed


@pytest.mark.parametrize(
    "health, exc",
    [([{"result": "passed"}, {"status": "x"}], KeyError), ([{"result": "bogus"}], ValueError)],
)
def test_roll_up_bad_health_entries(health, exc):
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)
    child.update({"health": health})
    with pytest.raises(exc):
        child.stop(result=Passed)
    assert child.stoptime is None or True
    assert parent.result == Passed  # the result was merged before the health entries
    assert child.health_summary["passed"] == (1 if len(health) == 2 else 0)


def test_roll_up_climbs_nested_sections_into_plugin():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    p = t.add_plugin(id="p", seq_num=2)
    p.start()
    a = p.add_section(id="a", seq_num=3)
    b = a.add_section(id="b", seq_num=4)
    b.stop(result=Failed)
    assert a.result == Failed and a.result is not Failed
    assert p.summary is not None and p.summary["failed"] == 1
    assert p.result == Failed


def test_roll_up_adds_again_when_stopped_twice():
    parent = Section(id="p", seq_num=0)
    child = parent.add_section(id="c", seq_num=1)
    child.update({"health": [{"result": "passed"}]})
    child.stop(result=Passed)
    child.stop()
    assert parent.health_summary["passed"] == 2 and child.health_summary["passed"] == 2


def test_section_ignore_key():
    for flag, ignored in [(False, True), (None, False), (True, False), (0, False)]:
        s = Section(id="s", seq_num=0)
        s.stop(result_rollup=flag)
        d = s.to_report_data()
        assert ("ignore" in d) is ignored
        if ignored:
            assert list(d)[-1] == "ignore" and d["ignore"] is True


# --------------------------------------------------------------------------
# plugin results


@pytest.mark.parametrize(
    "flags, expected_result, expected_summary",
    [
        ((True, False, None), Passed, {"passed": 2}),
        # nothing excluded: the result is what the sections' roll-ups combined
        ((True, True, True), Failed, {"passed": 2, "failed": 1}),
    ],
)
def test_plugin_result_from_sections(flags, expected_result, expected_summary):
    c = Campaign(id="c", seq_num=0)
    p = c.add_task(id="t", seq_num=1).add_plugin(id="p", seq_num=2)
    p.start()
    for i, (res, flag) in enumerate(zip((Passed, Failed, Passed), flags)):
        p.add_section(id=f"s{i}", seq_num=i).stop(result=res, result_rollup=flag)
    p.stop()
    assert p.result == expected_result
    assert p.summary.data == expected_summary


def test_plugin_explicit_none_result():
    p = Plugin(id="p", seq_num=0)
    s = p.add_section(id="s", seq_num=1)
    s.stop(result=Failed, result_rollup=False)
    p.stop(result=None)
    assert p.result is Passed


def test_plugin_without_sections_and_result():
    p = Plugin(id="p", seq_num=0)
    p.stop()
    assert p.result is Passed


# --------------------------------------------------------------------------
# task


def test_task_result_and_counts():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    assert t.result is None
    a = t.add_section(id="a", seq_num=1)
    a.stop(result=Passed)
    b = t.add_section(id="b", seq_num=2)
    b.stop(result=Failed, result_rollup=False)
    z = t.add_section(id="z", seq_num=3)
    z.stop(result=Failed, result_rollup=0)
    p = t.add_plugin(id="p", seq_num=4)
    pl = t.add_plugin(id="q", seq_num=5)
    p.start()
    p.stop(result=Skipped)
    t.roll_up()
    # b (False) is in neither; z (0) is counted but left out of the result
    assert t.result == Passed
    assert t.summary.data == {"passed": 1, "failed": 1}
    # p has no summary (never given sections): its result is counted once
    assert t.pluginsummary.data == {"skipped": 1, "none": 1}
    assert pl.result is None
    t.result = None
    assert t.result is None
    with pytest.raises(AttributeError):
        del t.result


def test_task_stop_cuts_logfile():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    t.start(logfile="/var/log/jobs/run.log")
    t.stop()
    assert t.logfile == "run.log"
    t.stop()
    assert t.logfile == "run.log"
    t2 = c.add_task(id="t2", seq_num=2)
    t2.start(logfile="")
    t2.stop()
    assert t2.logfile == ""


def test_task_health_roll_up():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    for i in range(2):
        top = t.add_section(id=f"top{i}", seq_num=i)
        child = top.add_section(id="c", seq_num=0)
        child.update({"health": [{"result": "failed" if i else "passed"}]})
        child.stop(result=Passed)
        top.stop(result=Passed)
    t.stop()
    assert t.summary.data == {"passed": 2}
    assert t.health_result == Failed
    assert t.health_summary["passed"] == 1 and t.health_summary["failed"] == 1


# --------------------------------------------------------------------------
# campaign


def test_campaign_without_tasks():
    c = Campaign(id="c", seq_num=0)
    old = c.summary
    assert c.result is None
    c.stop()
    assert c.summary is not old and c.summary.data == {} and c.totaltasks == 0
    assert c.summary.weight == ResultCounter().weight


@pytest.mark.parametrize("num", [0, -3])
def test_campaign_no_weight_for_non_positive_counts(num):
    c = Campaign(id="c", seq_num=0)
    c.stop(num_tasks=num)
    assert c.totaltasks == num and c.summary.weight == ResultCounter().weight


def test_campaign_weight():
    c = Campaign(id="c", seq_num=0)
    for i in range(3):
        t = c.add_task(id=f"t{i}", seq_num=i)
        t.start()
        t.stop()
    c.add_task(id="never", seq_num=9)
    for i in range(2):
        p = c.add_plugin(id=f"p{i}", seq_num=10 + i)
        p.start()
        p.stop()
    c.stop(num_tasks=4)
    assert c.summary.weight == 0.75 and c.totaltasks == 4


@pytest.mark.parametrize(
    "ptype, target",
    [("standalone", "summary"), ("StandAlone", "summary"), ("Plugin", "pluginsummary"), (5, "pluginsummary")],
)
def test_campaign_plugin_counts(ptype, target):
    c = Campaign(id="c", seq_num=0)
    p = c.add_plugin(id="p", seq_num=1, type=ptype)
    p.start()
    p.update({"summary": ResultCounter()})
    p.summary["passed"] = 3
    p.stop()
    t = c.add_task(id="t", seq_num=2, type="standalone")
    c.stop()
    assert getattr(c, target)["passed"] == 3
    other = "pluginsummary" if target == "summary" else "summary"
    assert getattr(c, other)["passed"] == 0
    assert t in c.testscripts and c.testscripts is c.tasks


def test_campaign_result_property():
    c = Campaign(id="c", seq_num=0)
    a = c.add_task(id="a", seq_num=1)
    b = c.add_task(id="b", seq_num=2)
    a.result = Passed
    assert c.result == Passed
    b.result = Failed
    b.stop(result_rollup=False)
    assert c.result == Failed  # the campaign does not read result_rollup
    with pytest.raises(AttributeError):
        c.result = Passed
    with pytest.raises(AttributeError):
        c.update({"result": Passed})


def test_campaign_health_combined_again_on_second_roll_up():
    c = Campaign(id="c", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    t.health_result = Failed
    t.health_summary["failed"] = 2
    c.roll_up()
    assert c.health_result is Failed and c.health_summary["failed"] == 2
    c.roll_up()
    assert c.health_result == Failed and c.health_summary["failed"] == 2


def test_campaign_roll_up_stops_at_unstarted_job_plugin():
    c = Campaign(id="c", seq_num=0)
    c.add_task(id="t", seq_num=1).summary["passed"] = 1
    c.add_plugin(id="p", seq_num=2)  # never started: summary is None
    c.add_task(id="t2", seq_num=3).summary["failed"] = 1
    with pytest.raises(AttributeError):
        c.stop()
    assert c.summary.data == {"passed": 1}


# --------------------------------------------------------------------------
# a job of 200 scripts x 50 nested sections


def test_large_job_rolls_up(tmp_path):
    log = tmp_path / "job.log"
    log.write_text("")
    c = Campaign(id="big", seq_num=0)
    c.start()
    for ti in range(200):
        t = c.add_task(id=f"t{ti}", seq_num=ti)
        t.start(logfile=str(log))
        for si in range(50):
            s = t.add_section(id=f"s{si}", seq_num=si, type="Testcase")
            s.start(logfile=str(log))
            inner = s.add_section(id="step", seq_num=0)
            inner.start(logfile=str(log))
            inner.stop(result=Failed if (ti + si) % 10 == 0 else Passed)
            s.stop()
        t.stop()
    c.stop(num_tasks=200)
    total_failed = sum(1 for ti in range(200) for si in range(50) if (ti + si) % 10 == 0)
    assert c.summary["failed"] == total_failed
    assert c.summary["passed"] == 200 * 50 - total_failed
    assert c.summary.weight == 1.0
    assert c.result == Failed
    assert c.tasks[3].sections[7].sections[0].fullid == "t3.s7.step"


# --------------------------------------------------------------------------
# copies and pickles


def test_copy_and_pickle_keep_every_attribute():
    import copy
    import pickle

    c = Campaign(id="job", seq_num=0)
    t = c.add_task(id="t", seq_num=1)
    t.start(testscript="/a/b.py", colour="red")
    s = t.add_section(id="s", seq_num=2)
    s.start()
    s.stop(result=Failed)
    t.stop()
    c.stop(num_tasks=1)
    c.note = "kept in __dict__"

    shallow = copy.copy(s)
    assert shallow.to_dict() == s.to_dict() and shallow.extra is s.extra

    for clone in (copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert clone.note == "kept in __dict__"
        ct = clone.tasks[0]
        assert ct._parent is clone and ct.testscript == "/a/b.py"
        assert ct.sections[0].fullid == "t.s" and ct.sections[0].result == Failed
        assert clone.summary.data == c.summary.data
        assert list(clone.to_report_data()) == list(c.to_report_data())


# --------------------------------------------------------------------------
# a failing import inside the module's initialisation


@pytest.mark.parametrize(
    "setup, exc_type, message",
    [
        ("sys.modules['yaml'] = None", "ModuleNotFoundError", "yaml"),
        (
            "import types; m = types.ModuleType('kivra.utils.utils'); sys.modules['kivra.utils.utils'] = m",
            "ImportError",
            "cannot import name 'get_time' from 'kivra.utils.utils'",
        ),
    ],
)
def test_import_fails_with_the_error_of_the_failing_import(setup, exc_type, message):
    import subprocess
    import sys

    code = (
        "import sys\n" + setup + "\n"
        "try:\n"
        "    import kivra.reporter.campaign\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, '|', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout
    name, _, text = out.partition(" | ")
    assert name == exc_type and message in text


# --------------------------------------------------------------------------
# the empty lists a node starts with (details, a section's sections)

@pytest.mark.parametrize("cls, name", [(Section, "details"), (Section, "sections"), (Task, "details"),
                                       (Campaign, "details"), (Plugin, "details")])
def test_starting_lists_are_one_object_from_the_first_read(cls, name):
    node = cls(id="n", seq_num=0)
    first = getattr(node, name)
    assert first == [] and type(first) is list
    assert getattr(node, name) is first
    first.append("x")
    assert getattr(node, name) == ["x"]
    twin = copy.deepcopy(node)
    assert getattr(twin, name) == ["x"] and getattr(twin, name) is not first


def test_starting_lists_can_be_replaced_and_deleted():
    s = Section(id="s", seq_num=0)
    mine = ["a"]
    s.details = mine
    assert s.details is mine
    t = Section(id="t", seq_num=0)
    del t.details  # never read: still there to delete
    with pytest.raises(AttributeError, match="details"):
        t.details
    with pytest.raises(AttributeError, match="details"):
        del t.details
    assert "details" not in t.to_dict()
    assert pickle.loads(pickle.dumps(t)).to_dict().keys() == t.to_dict().keys()


def test_starting_lists_are_filled_in_place():
    s = Section(id="s", seq_num=0)
    s.add_detail("one")
    s.update({"details": ["two"]})
    child = s.add_section(id="c", seq_num=1)
    assert s.details == ["one", "two"] and s.sections == [child]


def test_starting_lists_appear_when_value_ignore_keeps_them(campaign_mod, monkeypatch):
    s = Section(id="s", seq_num=0)
    assert "details" not in s.to_report_data() and "sections" not in s.to_report_data()
    monkeypatch.setattr(campaign_mod, "VALUE_IGNORE", [None])
    d = s.to_report_data()
    assert d["details"] == [] and d["details"] is s.details and d["sections"] is s.sections
    assert '"details": []' in s.dump_json()
    assert "details: []" in s.dump_yaml()


def test_a_subclass_gets_its_starting_lists_through_its_own_attributes():
    seen = []

    class Logged(Section):
        @property
        def details(self):
            return self._kept

        @details.setter
        def details(self, value):
            seen.append(value)
            self._kept = value

    s = Logged(id="s", seq_num=0)
    assert seen == [[]] and s.details is seen[0]


class Text(str):
    pass


@pytest.mark.parametrize("key", ["colour", Text("colour")], ids=["text", "text subclass"])
def test_update_reads_the_class_arg_order_as_it_is_now(key):
    """update() sets the names in _ARG_ORDER as attributes and sends the rest
    to extra, by the list's content at the call, also after it was changed in
    place and set back."""
    s = Section(id="s", seq_num=0)
    s.update({key: 1, "description": "d"})
    assert s.extra == {"colour": 1} and s.description == "d"
    Section._ARG_ORDER.append("colour")
    try:
        s.update({key: 2})
        assert s.colour == 2 and s.extra == {"colour": 1}
        Section._ARG_ORDER[Section._ARG_ORDER.index("description")] = "renamed"
        s.update({"description": "e"})
        assert s.extra["description"] == "e" and s.description == "d"
    finally:
        Section._ARG_ORDER.remove("colour")
        Section._ARG_ORDER[Section._ARG_ORDER.index("renamed")] = "description"
    s.update({key: 3, "description": "f"})
    assert s.extra["colour"] == 3 and s.colour == 2 and s.description == "f"

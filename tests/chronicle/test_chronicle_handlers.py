"""The handlers of Chronicle: what each report field becomes in the details
document, read back with ElementTree."""

import datetime
import xml.etree.ElementTree as ET

import pytest

import kivra.reporter.chronicle as chronicle
from kivra.reporter.campaign import Campaign
from kivra.reporter.chronicle import Chronicle
from kivra.results import Failed, Passed

T0 = datetime.datetime(2026, 3, 1, 10, 0, 0)


def at(seconds):
    return T0 + datetime.timedelta(seconds=seconds)


def new_campaign(id="job", **fields):
    c = Campaign(id=id, seq_num=0)
    c.start(starttime=at(0))
    if fields:
        c.update(fields)
    return c


def new_task(c, id="T1", **start):
    t = c.add_task(id=id, seq_num=len(c.tasks) + 1)
    t.start(**start)
    return t


def section(parent, id, type="Testcase", result=None, **update):
    s = parent.add_section(id=id, seq_num=1, type=type)
    s.start()
    if update:
        s.update(update)
    s.stop(**({} if result is None else {"result": result}))
    return s


def generate(tmp_path, c, cls=Chronicle):
    for t in c.tasks:
        if t.stoptime is None:
            t.stop()
    c.stop(num_tasks=len(c.tasks))
    cls(str(tmp_path), c).generate_xml(None, None)
    return ET.parse(tmp_path / "ResultsDetails.xml").getroot()


def texts(element, path):
    return [e.text or "" for e in element.iterfind(path)]


def one(element, path):
    found = element.findall(path)
    assert len(found) == 1, (path, found)
    return found[0]


def field(element, path):
    return one(element, path).text or ""


def entries(element):
    return {e.get("key"): (e.text or "") for e in element.findall("entry")}


SCRIPT = "campaign/jobexecution/testscript"


# -- timing rule ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, stop, runtime",
    [
        (at(0.9), at(1.1), "0:00:01"),
        (at(0.1), at(0.9), "0:00:00"),
        (at(0), at(3725.5), "1:02:05"),
    ],
)
def test_run_time_counts_whole_seconds(tmp_path, start, stop, runtime):
    c = new_campaign()
    t = new_task(c)
    s = t.add_section(id="tc", seq_num=1)
    s.start(starttime=start)
    s.stop(stoptime=stop)
    root = generate(tmp_path, c)
    tc = one(root, SCRIPT + "/testcase")
    assert field(tc, "starttime") == str(start) and field(tc, "stoptime") == str(stop)
    assert field(tc, "runtime") == runtime


def test_run_time_on_the_record_is_a_time_difference():
    class Node:
        starttime, stoptime = at(0.9), at(1.1)

    record = chronicle.Campaign().jobexecution
    Chronicle("x", None)._handle_jobexecution(record, type("C", (Node,), {"tasks": []})())
    assert record.runtime == datetime.timedelta(seconds=1)
    assert record.starttime is Node.starttime


def test_no_run_time_without_both_ends(tmp_path):
    c = new_campaign()
    t = c.add_task(id="never", seq_num=1)  # never started
    t.add_section(id="s", seq_num=1)
    root = generate(tmp_path, c)
    script = one(root, SCRIPT)
    assert script.find("starttime") is None and script.find("runtime") is None
    assert one(script, "testcase").find("runtime") is None
    assert one(root, "campaign").find("runtime") is not None


# -- campaign and job execution -------------------------------------------------------------


def test_campaign_fields(tmp_path):
    c = new_campaign(
        id="job-7",
        name="nightly",
        archivefile="/arch/job.zip",
        submitter="sub-a",
        user="user-b",
        host="lab-3",
        cli="kivra run job.py",
        kivrapath="/opt/kivra",
        kivraversion="9.1",
        testbed="tb1",
        release="r2",
        image="img\x1b",
        details=["first\x07", "second"],
    )
    root = generate(tmp_path, c)
    camp = one(root, "campaign")
    init = one(camp, "initinfo")
    assert field(camp, "archivefile") == "/arch/job.zip"
    assert [field(init, n) for n in ("jobid", "name", "testbed", "release", "image", "submitter", "user")] == [
        "job-7", "nightly", "tb1", "r2", "img\\x1b", "sub-a", "user-b"]
    assert texts(init, "hosts/host") == ["lab-3"]
    assert field(init, "params/cli") == "kivra run job.py"
    assert (field(init, "qel/path"), field(init, "qel/version")) == ("/opt/kivra", "9.1")
    assert texts(camp, "runinfo/diag") == ["first\\x07", "second"]


def test_campaign_optional_fields_unset(tmp_path):
    c = new_campaign(host="", submitter=None, archivefile="")
    root = generate(tmp_path, c)
    camp = one(root, "campaign")
    assert camp.find("archivefile") is None
    assert texts(camp, "initinfo/hosts/host") == []
    for name in ("submitter", "user", "testbed", "release", "image"):
        assert camp.find("initinfo/" + name) is None


def test_campaign_counts_are_taken_over(tmp_path):
    c = new_campaign()
    t = new_task(c)
    section(t, "a", result=Passed)
    section(t, "b", result=Failed)
    section(t, "c", result=Passed)
    root = generate(tmp_path, c)
    for path in ("campaign/summary", SCRIPT + "/summary"):
        counts = {e.get("name"): e.text for e in one(root, path)}
        assert counts["passed"] == "2" and counts["failed"] == "1" and counts["total"] == "3"


@pytest.mark.parametrize(
    "vesk, expected",
    [
        (None, None),
        ({}, {}),
        ({"cmd": "post"}, {"post": {"cmd": "post"}}),
        ({"error": "e", "cmd": "c", "status": "s", "other": 1},
         {"post": {"status": "s", "cmd": "c", "error": "e"}}),
        ({"dnsname": "svc.example"}, {"dnsname": "svc.example"}),
        ({"attributes": {"a": "1"}, "dnsname": "d"}, {"dnsname": "d", "attributes": {"a": "1"}}),
    ],
)
def test_tracking_service_settings(vesk, expected):
    calls = []

    class Spy:
        def set_args(self, **kwargs):
            calls.append(kwargs)

    c = new_campaign(**({} if vesk is None else {"vesk": vesk}))
    c.stop()
    record = chronicle.Campaign()
    object.__setattr__(record, "vesk", Spy())
    Chronicle("x", c)._handle_campaign(record, c)
    assert calls == ([] if expected is None else [expected])
    if expected and "post" in expected:
        assert list(calls[0]["post"]) == list(expected["post"])


def test_tracking_service_settings_in_the_document(tmp_path):
    root = generate(tmp_path, new_campaign(vesk={"dnsname": "d", "status": "ok", "cmd": "c"}))
    vesk = one(root, "campaign/vesk")
    assert field(vesk, "dnsname") == "d"
    assert [(e.get("key"), e.text) for e in one(vesk, "post")] == [("status", "ok"), ("cmd", "c")]
    root = generate(tmp_path, new_campaign())
    assert root.find("campaign/vesk") is None


def test_every_task_and_plugin_becomes_a_script(tmp_path):
    c = new_campaign()
    new_task(c, "T1", logfile="/logs/T1.log")
    p = c.add_plugin(id="P1", seq_num=2)
    p.start()
    p.stop()
    new_task(c, "T2")
    root = generate(tmp_path, c)
    assert [s.get("id") for s in root.iterfind(SCRIPT)] == ["T1", "P1", "T2"]
    assert texts(root, SCRIPT + "/initinfo/logfile/filepath") == ["T1.log"]


def test_script_record_gets_the_task_logfile_or_none(monkeypatch):
    made = []
    real = chronicle.TestScript

    def spy(*args):
        made.append(args)
        return real(*args)

    monkeypatch.setattr(chronicle, "TestScript", spy)

    class Bare:
        id, starttime, stoptime, summary, details, sections = "bare", None, None, None, [], []

    class Logged(Bare):
        id, logfile = "logged", "/x/y.log"

    class C:
        starttime = stoptime = None
        tasks = [Bare(), Logged()]

    Chronicle("x", None)._handle_jobexecution(chronicle.Campaign().jobexecution, C())
    assert made == [(None, None), ("/x/y.log", None)]


# -- script ----------------------------------------------------------------------------------


@pytest.mark.parametrize("path, name, dirname", [("/srv/jobs/run.py", "run.py", "/srv/jobs"), ("run.py", "run.py", "")])
def test_script_name_and_path(tmp_path, path, name, dirname):
    c = new_campaign()
    new_task(c, testscript=path)
    script = one(generate(tmp_path, c), SCRIPT)
    assert field(script, "initinfo/script/name") == name
    assert field(script, "initinfo/script/path") == dirname


class Params:
    def __str__(self):
        return "mode=\x1b[1m"


@pytest.mark.parametrize(
    "parameters, pargs",
    [({"mode": "fast", "n": 3}, "{'mode': 'fast', 'n': 3}"), (Params(), "mode=\\x1b[1m"), (7, "7")],
)
def test_script_parameters(tmp_path, parameters, pargs):
    c = new_campaign()
    new_task(c, parameters=parameters)
    assert field(one(generate(tmp_path, c), SCRIPT), "initinfo/pargs") == pargs


def test_script_description_and_details(tmp_path):
    c = new_campaign()
    new_task(c, description="about\x00", details=[5, "d\x1b"])
    script = one(generate(tmp_path, c), SCRIPT)
    assert field(script, "initinfo/description") == "about\\x00"
    # A detail that is not text reaches escape as its text.
    assert texts(script, "runinfo/diag") == ["5", "d\\x1b"]


def test_sections_sorted_into_common_sections_and_testcases(tmp_path):
    c = new_campaign()
    t = new_task(c)
    for id, type in [("setup", "CommonSetup"), ("tc1", "Testcase"), ("low", "commonsetup"),
                     ("tc2", "AnyType"), ("cleanup", "CommonCleanup")]:
        section(t, id, type=type)
    script = one(generate(tmp_path, c), SCRIPT)
    layout = [(e.tag, e.get("sectionid") or e.get("tcid")) for e in script
              if e.tag in ("commonsection", "testcase")]
    assert layout == [("commonsection", "commonSetup"), ("testcase", "tc1"), ("testcase", "low"),
                      ("testcase", "tc2"), ("commonsection", "commonCleanup")]


def test_testcase_logfilepath(tmp_path):
    log = tmp_path / "tc.log"
    log.write_text("x" * 10)
    c = new_campaign()
    t = new_task(c)
    with_log = t.add_section(id="with", seq_num=1)
    with_log.start(logfile=str(log))
    log.write_text("x" * 25)
    with_log.stop()
    section(t, "without")
    no_file = t.add_section(id="nofile", seq_num=3)
    no_file.start()
    no_file.update({"logs": {"begin": 4}})
    script = one(generate(tmp_path, c), SCRIPT)
    cases = {tc.get("tcid"): tc for tc in script.iterfind("testcase")}
    assert cases["with"].get("logfilepath") == "tc.log"
    assert entries(one(cases["with"], "logfile/attrs")) == {"begin": "10", "size": "15"}
    assert field(cases["with"], "logfile/filepath") == "tc.log"
    assert cases["without"].get("logfilepath") == ""
    assert cases["nofile"].get("logfilepath") == ""
    assert entries(one(cases["nofile"], "logfile/attrs")) == {"begin": "4", "size": "-1"}


# -- section copy steps ----------------------------------------------------------------------


def test_section_defaults_without_xref_logs_result(tmp_path):
    c = new_campaign()
    section(new_task(c), "tc")
    tc = one(generate(tmp_path, c), SCRIPT + "/testcase")
    assert (field(tc, "xref/file"), field(tc, "xref/line")) == ("", "-1")
    assert field(tc, "logfile/filepath") == ""
    assert entries(one(tc, "logfile/attrs")) == {"begin": "-1", "size": "-1"}
    assert tc.find("result/value") is None


def test_section_xref_result_extra(tmp_path):
    c = new_campaign()
    section(new_task(c), "tc", result=Failed, xref={"file": "t.py", "line": 12},
            custom={"k\x01": ["v\x1b", 2]})
    tc = one(generate(tmp_path, c), SCRIPT + "/testcase")
    assert (field(tc, "xref/file"), field(tc, "xref/line")) == ("t.py", "12")
    assert field(tc, "result/value") == "failed"
    custom = one(tc, "extra/entry[@key='custom']")
    assert one(custom, "entry").get("key") == "k\\x01"
    assert texts(custom, "entry/item") == ["v\\x1b", "2"]


def test_testcase_identity_and_versions(tmp_path):
    c = new_campaign()
    section(new_task(c), "tc9", name="Nice name", description="d\x1b")
    tc = one(generate(tmp_path, c), SCRIPT + "/testcase")
    init = one(tc, "initinfo")
    assert entries(one(init, "id/attrs")) == {"name": "tc9"}
    assert field(init, "id/idtypevalue") == "tc9"
    assert field(init, "name") == "Nice name"
    assert field(init, "description") == "d\\x1b"
    assert [field(init, v) for v in ("swversion", "hwversion", "fwversion", "tstversion")] == ["None"] * 4


def test_common_section_children_are_subsections(tmp_path):
    c = new_campaign()
    t = new_task(c)
    setup = t.add_section(id="cs", seq_num=1, type="CommonSetup")
    setup.start()
    setup.update({"description": "setup\x07"})
    section(setup, "connect", type="Subsection", description="sub\x1b")
    section(setup, "p7", type="LoadProcessor", name="loader")
    setup.stop()
    cs = one(generate(tmp_path, c), SCRIPT + "/commonsection")
    assert entries(one(cs, "extra")) == {"description": "setup\\x07"}
    subs = cs.findall("subsection")
    assert [s.get("name") for s in subs] == ["connect", "loader"]
    assert field(subs[0], "description") == "sub\\x1b"
    assert entries(one(subs[0], "id/attrs")) == {"name": "connect"}
    # A processor subsection is known by "id name"; its name stays plain.
    assert entries(one(subs[1], "id/attrs")) == {"name": "p7 loader"}
    assert field(subs[1], "id/idtypevalue") == "p7 loader"
    assert field(subs[1], "name") == "loader"


@pytest.mark.parametrize(
    "type, id, name, sectionid",
    [("DataProcessor", "p1", "load", "p1 load"), ("Processor", 4, 5, "4 5"),
     ("Testsection", "ts", "other", "ts"), ("ProcessorX", "x", "y", "x")],
)
def test_testsection_id_rule(tmp_path, type, id, name, sectionid):
    c = new_campaign()
    tc = new_task(c).add_section(id="tc", seq_num=1)
    tc.start()
    section(tc, id, type=type, name=name, description="ts\x1b")
    tc.stop()
    ts = one(generate(tmp_path, c), SCRIPT + "/testcase/testsection")
    assert ts.get("sectionid") == sectionid
    assert entries(one(ts, "extra")) == {"description": "ts\\x1b"}


def test_steps(tmp_path):
    c = new_campaign()
    tc = new_task(c).add_section(id="tc", seq_num=1)
    tc.start()
    ts = tc.add_section(id="ts", seq_num=1)
    ts.start()
    s1 = ts.add_section(id=1, seq_num=1, type="Step")
    s1.start()
    extra = {"index": 3, "continue_": True, "note": "n\x1b"}
    s1.update(extra)
    s2 = s1.add_section(id="s2", seq_num=1, type="CheckProcessor")
    s2.start()
    s2.update({"name": "n\x07", "description": "deep\x1b"})
    s3 = s2.add_section(id="s3", seq_num=1, type="Step")
    s3.start()
    for s in (s3, s2, s1, ts, tc):
        s.stop()
    step1 = one(generate(tmp_path, c), SCRIPT + "/testcase/testsection/step")
    # An integer id reaches escape as its text, as the step's name.
    assert (step1.get("id"), step1.get("name")) == ("1", "1")
    assert field(step1, "description") == ""
    assert (field(step1, "index"), field(step1, "continue_")) == ("3", "True")
    assert entries(one(step1, "extra")) == {"note": "n\\x1b"}
    assert s1.extra == extra
    step2 = one(step1, "step")
    # The id is not escaped by the handler; the builder keeps XML-safe text of it.
    assert (step2.get("id"), step2.get("name")) == ("s2 n\\x07", "n\\x07")
    assert field(step2, "description") == "deep\\x1b"
    step3 = one(step2, "step")
    assert step3.get("id") == "s3" and step3.find("index") is None


def test_step_index_and_continue_reach_the_record_unescaped():
    class Node:
        starttime = stoptime = None
        details, sections = [], []
        extra = {"index": 7, "continue_": False, "x": "\x1b"}

    record = chronicle.TestScript(None, None).add_testcase(tcid="t", logfilepath="").add_testsection(
        sectionid="s").add_teststep(id="a", name="b")
    Chronicle("x", None)._handle_step(record, Node())
    assert (record.index, record.continue_) == ("7", "False")
    assert record.extra == {"x": "\\x1b"}
    assert Node.extra == {"index": 7, "continue_": False, "x": "\x1b"}


def test_records_are_filled_before_their_children():
    order = []

    class Tracing(Chronicle):
        def _handle_step(self, record, node):
            order.append(("enter", node.id))
            out = super()._handle_step(record, node)
            order.append(("leave", node.id))
            return out

    class N:
        starttime = stoptime = None
        details = []
        type = "Step"

        def __init__(self, id, *children):
            self.id = self.name = id
            self.sections = list(children)
            self.extra = {}

    Tracing("x", None)._handle_step(chronicle.TestScript(None, None).add_testcase(
        tcid="t").add_testsection(sectionid="s").add_teststep(id="a"), N("a", N("b", N("c")), N("d")))
    assert order == [("enter", "a"), ("enter", "b"), ("enter", "c"), ("leave", "c"), ("leave", "b"),
                     ("enter", "d"), ("leave", "d"), ("leave", "a")]


def test_subclass_overrides_are_reached(tmp_path):
    seen = []

    class Mine(Chronicle):
        def _handle_testscript(self, record, task):
            seen.append(("script", task.id))
            return super()._handle_testscript(record, task)

        def _handle_commonsection(self, record, node):
            seen.append(("common", node.id))
            return super()._handle_commonsection(record, node)

        def _handle_testcase(self, record, node):
            seen.append(("testcase", node.id))
            record.initinfo.name = "renamed"
            return super()._handle_testcase(record, node)

        def _handle_subsection(self, record, node):
            seen.append(("sub", node.id))
            return record

        def _handle_testsection(self, record, node):
            seen.append(("ts", node.id))
            return super()._handle_testsection(record, node)

        def _handle_step(self, record, node):
            seen.append(("step", node.id))
            return super()._handle_step(record, node)

    c = new_campaign()
    t = new_task(c, "T")
    cs = t.add_section(id="cs", seq_num=1, type="CommonSetup")
    cs.start()
    section(cs, "sub")
    cs.stop()
    tc = t.add_section(id="tc", seq_num=2)
    tc.start()
    ts = tc.add_section(id="ts", seq_num=1)
    ts.start()
    section(ts, "st")
    ts.stop()
    tc.stop()
    root = generate(tmp_path, c, Mine)
    assert seen == [("script", "T"), ("common", "cs"), ("sub", "sub"), ("testcase", "tc"),
                    ("ts", "ts"), ("step", "st")]
    # The subsection override returned early: its record stayed unfilled.
    assert one(root, SCRIPT + "/commonsection/subsection").find("starttime") is None
    assert field(one(root, SCRIPT + "/testcase"), "initinfo/name") == "tc"


@pytest.mark.parametrize(
    "update, error",
    [({"xref": None}, AttributeError), ({"logs": None}, AttributeError), ({"type": 5}, AttributeError)],
)
def test_conversion_errors_propagate_and_write_nothing(tmp_path, update, error):
    c = new_campaign()
    tc = new_task(c).add_section(id="tc", seq_num=1)
    tc.start()
    child = tc.add_section(id="ch", seq_num=1)
    child.start()
    child.update(update)
    with pytest.raises(error):
        generate(tmp_path, c)
    assert list(tmp_path.iterdir()) == []


def test_missing_member_is_the_hosts_attribute_error(tmp_path):
    c = new_campaign()
    del c.extra
    with pytest.raises(AttributeError):
        Chronicle(str(tmp_path), c).generate_xml(None, None)
    assert list(tmp_path.iterdir()) == []

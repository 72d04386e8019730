"""generate_xml end to end: the two report files, the summary document, the
rough dump on failure, the file encoding, deep and random trees, GC."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kivra.reporter.chronicle as chronicle
from kivra.reporter.campaign import Campaign
from kivra.reporter.chronicle import Chronicle
from kivra.results import Failed, Passed, Skipped

SUMMARY_ORDER = ["jobName", "image", "summary", "starttime", "stoptime", "runtime", "testbed",
                 "release", "submitter", "user", "debugProfile", "host"]


def small_campaign(**fields):
    c = Campaign(id=fields.pop("id", "job"), seq_num=0)
    c.start()
    if fields:
        c.update(fields)
    t = c.add_task(id="T1", seq_num=1)
    t.start(testscript="/srv/run.py")
    s = t.add_section(id="tc", seq_num=1, type="Testcase")
    s.start()
    s.stop(result=Passed)
    t.stop()
    c.stop(num_tasks=1)
    return c


def read(path):
    return ET.parse(path).getroot()


# -- summary -----------------------------------------------------------------------------------


def test_summary_document(tmp_path):
    c = small_campaign(id=7, image=5, testbed="tb", release="r1", submitter="sub", user="usr",
                       host="lab-1", archivefile="/a/job.zip", kivrapath="/opt/kivra")
    Chronicle(str(tmp_path), c).generate_xml(None, None)
    root = read(tmp_path / "ResultsSummary.xml")
    assert root.tag == "jobSummary"
    assert list(root.attrib.items()) == [("archiveFilename", "/a/job.zip"), ("qelTreePath", "/opt/kivra")]
    assert [e.tag for e in root] == SUMMARY_ORDER
    # Values that are not text (an integer job id, an integer image) arrive as text.
    assert [root.findtext(n) for n in ("jobName", "image", "testbed", "release", "submitter", "user")] == [
        "7", "5", "tb", "r1", "sub", "usr"]
    assert root.findtext("debugProfile") == "0"
    assert [h.text for h in root.findall("host")] == ["lab-1"]
    counts = {e.get("name"): e.text for e in root.find("summary")}
    assert counts["passed"] == "1" and counts["total"] == "1"
    assert root.findtext("starttime") == str(c.starttime)


def test_summary_defaults(tmp_path):
    Chronicle(str(tmp_path), small_campaign()).generate_xml(None, None)
    root = read(tmp_path / "ResultsSummary.xml")
    assert root.attrib == {"archiveFilename": "", "qelTreePath": ""}
    assert [e.tag for e in root] == SUMMARY_ORDER
    host = root.find("host")
    assert host.text is None and len(host) == 0 and not host.attrib
    for name in ("image", "testbed", "release", "submitter", "user"):
        assert root.find(name).text is None


def test_client_and_kwargs_have_no_effect(tmp_path):
    c = small_campaign()
    outputs = []
    for client, kwargs in [(None, None), (object(), {"x": 1})]:
        Chronicle(str(tmp_path), c).generate_xml(client, kwargs)
        outputs.append(((tmp_path / "ResultsDetails.xml").read_bytes(), (tmp_path / "ResultsSummary.xml").read_bytes()))
    assert outputs[0] == outputs[1]
    Chronicle(logsdir=str(tmp_path), campaign=c).generate_xml(client=1, kwargs=2)


def test_second_call_rewrites_both_files_from_a_fresh_builder_campaign(tmp_path):
    c = small_campaign()
    ch = Chronicle(str(tmp_path), c)
    ch.generate_xml(None, None)
    first = ch.dossil.campaign
    t = c.add_task(id="T2", seq_num=2)
    t.start()
    t.stop()
    c.update({"image": "second"})
    ch.generate_xml(None, None)
    assert ch.dossil.campaign is not first
    details = read(tmp_path / "ResultsDetails.xml")
    assert [s.get("id") for s in details.iterfind("campaign/jobexecution/testscript")] == ["T1", "T2"]
    assert read(tmp_path / "ResultsSummary.xml").findtext("image") == "second"


@pytest.mark.parametrize("logsdir", [None, Path("logs"), 5])
def test_logsdir_must_be_text(logsdir):
    with pytest.raises(TypeError):
        Chronicle(logsdir, small_campaign()).generate_xml(None, None)


def test_logsdir_with_trailing_slash(tmp_path):
    Chronicle(str(tmp_path) + "/", small_campaign()).generate_xml(None, None)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ResultsDetails.xml", "ResultsSummary.xml"]


def test_constructor_arguments():
    c = small_campaign()
    ch = Chronicle("logs", c)
    assert vars(ch) == {"dossil": ch.dossil, "logsdir": "logs", "_campaign": c}
    assert isinstance(ch.dossil, chronicle.Dossil) and ch.dossil.campaign is None
    for args in [(), ("logs",), ("logs", c, 3)]:
        with pytest.raises(TypeError):
            Chronicle(*args)


# -- the rough dump --------------------------------------------------------------------------


class FailingMinidom:
    def __init__(self, exc):
        self.exc = exc

    def parseString(self, data):
        raise self.exc


def expected_rough(ch):
    # The builder campaign stays on the instance, so its document can be rebuilt.
    return ET.tostring(ch.dossil.generate_dom(), encoding="utf-8")


def test_parse_failure_saves_the_rough_xml_and_reraises(tmp_path, monkeypatch):
    monkeypatch.setattr(chronicle, "minidom", FailingMinidom(ValueError("cannot parse")))
    ch = Chronicle(str(tmp_path), small_campaign())
    with pytest.raises(ValueError, match="cannot parse"):
        ch.generate_xml(None, None)
    assert (tmp_path / "xml_rough_string").read_bytes() == expected_rough(ch)
    assert not (tmp_path / "ResultsSummary.xml").exists()
    assert not (tmp_path / "ResultsDetails.xml").exists()


def test_write_failure_saves_the_rough_xml(tmp_path):
    (tmp_path / "ResultsDetails.xml").mkdir()
    ch = Chronicle(str(tmp_path), small_campaign())
    with pytest.raises(IsADirectoryError):
        ch.generate_xml(None, None)
    assert (tmp_path / "xml_rough_string").read_bytes() == expected_rough(ch)
    assert not (tmp_path / "ResultsSummary.xml").exists()


def test_failing_rough_dump_chains_the_first_error(tmp_path, monkeypatch):
    monkeypatch.setattr(chronicle, "minidom", FailingMinidom(ValueError("first")))
    (tmp_path / "xml_rough_string").mkdir()
    with pytest.raises(IsADirectoryError) as info:
        Chronicle(str(tmp_path), small_campaign()).generate_xml(None, None)
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "first"


def test_interrupt_passes_without_rough_dump(tmp_path, monkeypatch):
    monkeypatch.setattr(chronicle, "minidom", FailingMinidom(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        Chronicle(str(tmp_path), small_campaign()).generate_xml(None, None)
    assert list(tmp_path.iterdir()) == []


def test_summary_failure_keeps_the_details_file(tmp_path, monkeypatch):
    class Once:
        """Parses the details document, then fails on the summary."""

        calls = 0

        def parseString(self, data):
            Once.calls += 1
            if Once.calls > 1:
                raise ValueError("summary")
            import xml.dom.minidom

            return xml.dom.minidom.parseString(data)

    monkeypatch.setattr(chronicle, "minidom", Once())
    with pytest.raises(ValueError, match="summary"):
        Chronicle(str(tmp_path), small_campaign()).generate_xml(None, None)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ResultsDetails.xml"]


def test_rebound_element_tree_is_used(tmp_path, monkeypatch):
    import xml.etree.ElementTree as real

    calls = []

    class Spy:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(real, name)

    monkeypatch.setattr(chronicle, "ET", Spy())
    Chronicle(str(tmp_path), small_campaign()).generate_xml(None, None)
    assert calls.count("tostring") == 2 and "Element" in calls and "SubElement" in calls


# -- file encoding ---------------------------------------------------------------------------


def test_files_are_utf8_under_an_ascii_locale(tmp_path):
    code = textwrap.dedent(
        """
        import locale, sys
        from kivra.reporter.campaign import Campaign
        from kivra.reporter.chronicle import Chronicle
        c = Campaign(id="job-\\u00e9\\u2603", seq_num=0)
        c.start()
        c.update({"image": "\\u00fcber", "details": ["caf\\u00e9 \\U0001f600"]})
        t = c.add_task(id="t\\u00e9", seq_num=1)
        t.start(description="\\u65e5\\u672c")
        t.stop()
        c.stop(num_tasks=1)
        Chronicle(sys.argv[1], c).generate_xml(None, None)
        print(locale.getpreferredencoding(False))
        """
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "LANG", "PYTHONIOENCODING"))}
    env.update(LC_ALL="C", PYTHONUTF8="0")
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert "utf" not in proc.stdout.lower().replace("-", ""), "the child ran with a UTF-8 locale"
    details = ET.fromstring((tmp_path / "ResultsDetails.xml").read_bytes())
    assert details.findtext("campaign/initinfo/jobid") == "job-\u00e9\u2603"
    assert details.findtext("campaign/runinfo/diag") == "caf\u00e9 \U0001f600"
    assert details.find("campaign/jobexecution/testscript").get("id") == "t\u00e9"
    assert details.findtext("campaign/jobexecution/testscript/initinfo/description") == "\u65e5\u672c"
    summary = (tmp_path / "ResultsSummary.xml").read_bytes()
    assert ET.fromstring(summary).findtext("image") == "\u00fcber"
    assert "job-\u00e9\u2603".encode("utf-8") in summary


# -- many trees ------------------------------------------------------------------------------

TEXT = st.text(alphabet=st.characters(codec=None, min_codepoint=0, max_codepoint=0x10FFFF), max_size=8)
VALUE = st.one_of(TEXT, st.integers(), st.none(), st.booleans(), st.floats(allow_nan=False))
EXTRA = st.dictionaries(TEXT.filter(lambda k: k not in ("index", "continue_")),
                        st.recursive(VALUE, lambda v: st.lists(v, max_size=3) | st.dictionaries(TEXT, v, max_size=3), max_leaves=6),
                        max_size=3)
TYPES = st.sampled_from(["CommonSetup", "CommonCleanup", "Testcase", "DataProcessor", "Step", "x"])
SECTION = st.recursive(
    st.fixed_dictionaries({"type": TYPES, "id": st.one_of(TEXT, st.integers()), "name": st.one_of(TEXT, st.integers()),
                           "extra": EXTRA, "description": st.one_of(st.none(), TEXT, st.integers()),
                           "result": st.sampled_from([None, Passed, Failed, Skipped]),
                           "children": st.just([])}),
    lambda children: st.fixed_dictionaries({
        "type": TYPES, "id": TEXT, "name": TEXT, "extra": EXTRA, "description": st.none(),
        "result": st.none(), "children": st.lists(children, max_size=3)}),
    max_leaves=12,
)
TREE = st.fixed_dictionaries({
    "id": st.one_of(TEXT, st.integers()), "image": VALUE, "host": VALUE, "details": st.lists(TEXT, max_size=3),
    "tasks": st.lists(st.fixed_dictionaries({"id": st.one_of(TEXT, st.integers()), "sections": st.lists(SECTION, max_size=4),
                                             "testscript": TEXT, "parameters": EXTRA}), max_size=3),
})


def build(shape):
    c = Campaign(id=shape["id"], seq_num=0)
    c.start()
    c.update({"image": shape["image"], "host": shape["host"], "details": list(shape["details"])})
    count = 0

    def add(parent, s):
        nonlocal count
        count += 1
        node = parent.add_section(id=s["id"], seq_num=count, type=s["type"])
        node.start()
        update = {"name": s["name"], "extra": dict(s["extra"])}
        if s["description"] is not None:
            update["description"] = s["description"]
        node.update(update)
        for child in s["children"]:
            add(node, child)
        node.stop(**({} if s["result"] is None else {"result": s["result"]}))

    for i, ts in enumerate(shape["tasks"]):
        t = c.add_task(id=ts["id"], seq_num=i)
        t.start(testscript=ts["testscript"], parameters=ts["parameters"])
        for s in ts["sections"]:
            add(t, s)
        t.stop()
    c.stop(num_tasks=len(shape["tasks"]))
    return c, count


SECTION_TAGS = {"commonsection", "subsection", "testcase", "testsection", "step"}


@pytest.mark.long
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(shape=TREE)
def test_any_tree_gives_well_formed_files_with_every_section(tmp_path, shape):
    c, count = build(shape)
    Chronicle(str(tmp_path), c).generate_xml(None, None)
    # ElementTree's expat parser is strict: any character XML forbids fails it.
    details = ET.fromstring((tmp_path / "ResultsDetails.xml").read_bytes())
    summary = ET.fromstring((tmp_path / "ResultsSummary.xml").read_bytes())
    assert summary.tag == "jobSummary"
    scripts = details.findall("campaign/jobexecution/testscript")
    assert len(scripts) == len(shape["tasks"])
    assert sum(1 for e in details.iter() if e.tag in SECTION_TAGS) == count
    assert not (tmp_path / "xml_rough_string").exists()


# -- deep trees and memory -----------------------------------------------------------------


@pytest.mark.parametrize("depth, limit", [(3000, None), (20000, 100000)])
def test_deep_step_nesting_does_not_crash(tmp_path, depth, limit):
    code = textwrap.dedent(
        f"""
        import sys
        from kivra.reporter.campaign import Campaign
        from kivra.reporter.chronicle import Chronicle
        if {limit!r}:
            sys.setrecursionlimit({limit!r})
        c = Campaign(id="deep", seq_num=0)
        c.start()
        t = c.add_task(id="t", seq_num=1)
        t.start()
        node = t.add_section(id="tc", seq_num=1)
        for i in range({depth}):
            node = node.add_section(id=i, seq_num=i, type="Step")
        try:
            Chronicle(sys.argv[1], c).generate_xml(None, None)
        except RecursionError:
            print("recursion")
        else:
            print("converted")
        """
    )
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() in ("recursion", "converted")


def test_chronicle_takes_part_in_gc():
    c = small_campaign()
    ch = Chronicle("logs", c)
    c.extra["owner"] = ch  # a cycle through the instance dictionary
    ref = weakref.ref(ch)
    del ch, c
    gc.collect()
    assert ref() is None


def test_repeated_reports_free_their_memory(tmp_path):
    import tracemalloc

    def run():
        c = small_campaign(details=["d"] * 5)
        ch = Chronicle(str(tmp_path), c)
        c.extra["owner"] = ch
        ch.generate_xml(None, None)

    for _ in range(20):
        run()
    gc.collect()
    objects = len(gc.get_objects())
    for _ in range(200):
        run()
    gc.collect()
    assert len(gc.get_objects()) - objects < 50

    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(200):
        run()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in after.compare_to(before, "filename"))
    assert grown < 200_000

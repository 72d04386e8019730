"""HTML export: the page's data against the document, its size, and the
page itself driven in headless Chromium (summary, tree, filters, slowest
sections, details, speed on the benchmark job)."""

import io
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

import pytest

from kivra.reporter import export

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import browser as cdp  # noqa: E402

SEVEN = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")
BAD = ("failed", "errored", "aborted", "blocked")


def page_data(page):
    m = re.search(rb'<script type="application/json" id="kivra-data">(.*?)</script>', page, re.S)
    assert m, "the page has no data block"
    return json.loads(m.group(1))


def preorder(doc):
    """(node, parent number) of every task, plugin and section, as the page numbers them."""
    out = []

    def walk(nodes, up):
        for node in nodes:
            out.append((node, up))
            walk(node.get("sections", []), len(out) - 1)

    walk(doc["report"]["tasks"], -1)
    return out


def result_of(node):
    return (node.get("result") or {}).get("value", "")


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo_job.py"), "--out", str(out)],
                   check=True, capture_output=True)
    with open(out / "results.json") as f:
        doc = json.load(f)
    page = out / "report.html"
    page.write_bytes(export.to_html(doc))
    return doc, page


@pytest.fixture(scope="module")
def demo_logs(demo):
    """The demo job's page made with its log files."""
    doc, page = demo
    with_logs = page.with_name("report-logs.html")
    with_logs.write_bytes(export.to_html(doc, logs=str(page.parent / "logs")))
    return doc, with_logs


# ---------------------------------------------------------------- no browser

def test_data_holds_every_node_once_and_each_text_once(demo):
    doc, page = demo
    data = page_data(page.read_bytes())
    nodes = preorder(doc)
    strings = data["strings"]
    assert len(set(strings)) == len(strings)
    assert data["parent"] == [up for _, up in nodes]
    assert [strings[i] for i in data["name"]] == [n["name"] for n, _ in nodes]
    assert [strings[i] for i in data["result"]] == [result_of(n) for n, _ in nodes]
    assert data["runtime"] == [round(n["runtime"] * 1e6) for n, _ in nodes]
    logs = [(strings[f], b, z) for f, b, z in zip(data["file"], data["begin"], data["size"])]
    assert logs == [(n["logs"]["file"], n["logs"]["begin"], n["logs"]["size"]) if n.get("logs") else ("", 0, 0)
                    for n, _ in nodes]
    reasons = dict(zip(data["reason"][::2], (strings[i] for i in data["reason"][1::2])))
    assert reasons == {i: n["result"]["reason"] for i, (n, _) in enumerate(nodes)
                       if (n.get("result") or {}).get("reason")}


def test_page_requests_nothing_by_its_markup(demo):
    _, page = demo
    html = page.read_bytes().decode()
    outside_data = re.sub(r'<script type="application/json".*?</script>', "", html, flags=re.S)
    for pattern in (r"<link\b", r"<img\b", r"\bsrc\s*=", r"\burl\(", r"@import", r"\bfetch\(", r"XMLHttpRequest"):
        assert not re.search(pattern, outside_data), pattern
    assert "default-src 'none'" in html


@pytest.mark.parametrize("bad", [None, [], {"report": "x"}])
def test_not_a_results_document(bad):
    with pytest.raises(export.DocumentError):
        export.to_html(bad)


HOSTILE = "</script><script>window.pwned=1</script><!--"


def hostile_document():
    return {"version": "3.4", "report": {
        "id": HOSTILE, "name": HOSTILE, "starttime": "2026-03-01 10:00:00.000000", "runtime": 2.0,
        "summary": {"failed": 1, "total": 1, "success_rate": float("nan"), "passed": 10 ** 5000},
        "tasks": [{"type": "Task", "name": "t\x1bq\ud800", "starttime": "2026-03-01 10:00:00.500000",
                   "runtime": 1.0, "sections": [
                       {"type": "Testcase", "name": HOSTILE, "starttime": "bad", "runtime": float("inf"),
                        "result": {"value": "failed", "reason": "a\u2028b"}, "extra": {"k": [1, {"x": None}]},
                        "logs": {"file": "f.log", "begin": 10 ** 5000, "size": 2 ** 70}, "data_hash": 10 ** 5000,
                        "sections": "not a list"}, "not a node"]}]}}


def test_hostile_texts_stay_text_in_the_data():
    page = export.to_html(hostile_document())
    page.decode("utf-8")  # lone surrogates never reach the bytes
    assert page.count(b"</script>") == 2  # the data block's and the script's own
    data = page_data(page)
    names = [data["strings"][i] for i in data["name"]]
    assert names == ["t\\x1bq\\ud800", HOSTILE]
    assert data["start"] == [500000, -1] and data["runtime"] == [1000000, -1]
    # A run time the page cannot hold as microseconds is shown as it is.
    assert [(i, data["strings"][s]) for i, s in zip(data["rtext"][::2], data["rtext"][1::2])] == [(1, "inf")]
    assert data["job"]["summary"] == {"failed": 1, "total": 1}
    assert (data["begin"][1], data["size"][1]) == (0, -1)


@pytest.mark.long
def test_benchmark_job_page_stays_small(bench_page):
    doc, page, sections = bench_page
    size = os.path.getsize(page)
    assert size / sections <= 150, f"{size / sections:.1f} bytes a section"


# ------------------------------------------------------------------ browser

@pytest.fixture(scope="module")
def chromium():
    path = cdp.find_browser()
    if path is None:
        message = "no Chromium found (install Debian's chromium; `make test` does so as root)"
        if os.environ.get("CI") == "true":
            pytest.fail(message + ": the browser tests must run in CI")
        pytest.skip(message)
    b = cdp.Browser(path)
    yield b
    b.close()


def load(chromium, page, width=1280, height=3000):
    chromium.open(page.as_uri(), width=width, height=height)
    assert chromium.eval("document.body.dataset.ready") == "1"


def rows(chromium):
    """The tree rows drawn, as (node number, is a filter hit) pairs."""
    return [tuple(r) for r in chromium.eval(
        "[...document.querySelectorAll('#tree .row')].sort((a, b) => parseFloat(a.style.top) - "
        "parseFloat(b.style.top)).map(r => [Number(r.dataset.node), r.classList.contains('hit')])")]


def click(chromium, selector):
    chromium.eval(f"document.querySelector({json.dumps(selector)}).click()")


def test_page_makes_no_request_but_itself(chromium, demo):
    _, page = demo
    load(chromium, page)
    assert chromium.requests() == [page.as_uri()]


def test_summary_shows_the_documents_counts(chromium, demo):
    doc, page = demo
    load(chromium, page)
    report = doc["report"]
    shown = chromium.eval("Object.fromEntries([...document.querySelectorAll('#summary-counts [data-count]')]"
                          ".map(e => [e.dataset.count, Number(e.querySelector('b').textContent)]))")
    assert shown == {k: report["summary"][k] for k in SEVEN if report["summary"].get(k)}
    health = chromium.eval("Object.fromEntries([...document.querySelectorAll('#health-counts [data-count]')]"
                           ".map(e => [e.dataset.count, Number(e.querySelector('b').textContent)]))")
    assert health == {k: report["health_summary"][k] for k in SEVEN if report["health_summary"].get(k)}
    text = chromium.eval("({total: document.getElementById('summary-total').textContent,"
                         " rate: document.getElementById('success-rate').textContent,"
                         " host: document.getElementById('host').textContent,"
                         " release: document.getElementById('release').textContent,"
                         " result: document.querySelector('h1 .badge').textContent})")
    assert text == {"total": str(report["summary"]["total"]), "rate": "%.1f %%" % report["summary"]["success_rate"],
                    "host": report["host"], "release": report["extra"]["release"],
                    "result": report["result"]["value"]}


def test_opening_and_closing_a_node(chromium, demo):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    tops = [i for i, (_, up) in enumerate(nodes) if up < 0]
    assert rows(chromium) == [(i, False) for i in tops]
    task = next(i for i in tops if nodes[i][0]["type"] == "Task")
    click(chromium, f'#tree .row[data-node="{task}"] .toggle')
    children = [i for i, (_, up) in enumerate(nodes) if up == task]
    at = tops.index(task)
    assert [i for i, _ in rows(chromium)] == tops[:at + 1] + children + tops[at + 1:]
    click(chromium, f'#tree .row[data-node="{task}"] .toggle')
    assert [i for i, _ in rows(chromium)] == tops


def ancestors(nodes, i):
    out = []
    while nodes[i][1] >= 0:
        i = nodes[i][1]
        out.append(i)
    return out


@pytest.mark.parametrize("kind,value", [("text", "step_2"), ("text", "CLEANUP"), ("result", "failed"),
                                        ("result", "skipped")])
def test_filters_show_the_matching_sections_and_their_parents(chromium, demo, kind, value):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    if kind == "text":
        chromium.eval(f"const f = document.getElementById('filter-text'); f.value = {json.dumps(value)};"
                      " f.dispatchEvent(new Event('input'))")
        needle = value.lower()
        hits = {i for i, (n, _) in enumerate(nodes)
                if any(needle in str(n.get(k, "")).lower() for k in ("name", "type", "description"))
                or needle in str((n.get("result") or {}).get("reason", "")).lower()}
    else:
        chromium.eval(f"document.querySelectorAll('#filter-results input').forEach(b => {{"
                      f" if ((b.dataset.result === {json.dumps(value)}) !== b.checked) b.click(); }})")
        hits = {i for i, (n, _) in enumerate(nodes) if result_of(n) == value}
    assert hits, "the demo job should hold a match"
    shown = rows(chromium)
    assert {i for i, hit in shown if hit} == hits
    assert {i for i, _ in shown} == hits.union(*(ancestors(nodes, i) for i in hits))
    assert chromium.eval("document.getElementById('row-count').textContent").startswith(f"{len(shown)} rows match")


def test_open_all_failures_shows_every_failing_node(chromium, demo):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    click(chromium, "#open-failures")
    shown = {i for i, _ in rows(chromium)}
    failing = {i for i, (n, _) in enumerate(nodes) if result_of(n) in BAD}
    assert failing and failing <= shown
    click(chromium, "#close-all")
    assert len(rows(chromium)) == len(doc["report"]["tasks"])


def test_slowest_sections_are_the_documents_slowest(chromium, demo):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    sections = [i for i, (n, up) in enumerate(nodes) if up >= 0 and n["type"] != "Plugin"]
    expected = sorted(sections, key=lambda i: (-round(nodes[i][0]["runtime"] * 1e6), i))[:20]
    table = chromium.eval("[...document.querySelectorAll('#slowest tbody tr')].map(r => "
                          "[Number(r.dataset.node), r.querySelector('td.time').textContent])")
    assert table == [[i, "%.3f s" % nodes[i][0]["runtime"]] for i in expected]
    # Choosing one opens the tree down to it and shows its details.
    pick = expected[-1]
    click(chromium, f'#slowest tr[data-node="{pick}"]')
    assert pick in {i for i, _ in rows(chromium)}
    path = " / ".join(nodes[j][0]["name"] for j in [*reversed(ancestors(nodes, pick)), pick])
    assert chromium.eval("document.getElementById('d-path').textContent") == path


def test_details_of_a_section(chromium, demo):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    i, node = next((i, n) for i, (n, up) in enumerate(nodes)
                   if result_of(n) == "failed" and n.get("logs") and up >= 0 and n.get("extra"))
    chromium.eval(f"document.getElementById('filter-text').value = {json.dumps(node['name'])};"
                  " document.getElementById('filter-text').dispatchEvent(new Event('input'))")
    click(chromium, f'#tree .row[data-node="{i}"] .name')
    shown = chromium.eval("Object.fromEntries([...document.querySelectorAll('#details dd[id]')]"
                          ".map(e => [e.id, e.textContent]))")
    logs = node["logs"]
    assert shown["d-result"] == "failed"
    assert shown["d-start"] == node["starttime"]
    assert shown["d-runtime"] == "%.3f s" % node["runtime"]
    assert shown["d-log"] == "%s, bytes %d\u2013%d (%d bytes)" % (
        logs["file"], logs["begin"], logs["begin"] + logs["size"], logs["size"])
    extra = chromium.eval("[...document.querySelectorAll('#d-extra tr')].map(r => "
                          "[r.querySelector('th').textContent, r.querySelector('td').textContent])")
    for key, value in node["extra"].items():
        if not isinstance(value, (dict, list)):
            assert ["extra." + key, value if isinstance(value, str) else json.dumps(value)] in extra


@pytest.mark.parametrize("seed", range(8))
def test_generated_jobs_open_without_script_errors(chromium, tmp_path, seed):
    from generated import generated_document

    doc = generated_document(seed, tmp_path)
    page = tmp_path / "job.html"
    page.write_bytes(export.to_html(doc))
    load(chromium, page)
    click(chromium, "#open-failures")
    assert chromium.script_errors() == []
    nodes = preorder(doc)
    shown = {i for i, _ in rows(chromium)}
    assert {i for i, (_, up) in enumerate(nodes) if up < 0} <= shown
    assert {i for i, (n, _) in enumerate(nodes) if result_of(n) in BAD} <= shown
    counts = chromium.eval("Object.fromEntries([...document.querySelectorAll('#summary-counts [data-count]')]"
                           ".map(e => [e.dataset.count, Number(e.querySelector('b').textContent)]))")
    assert counts == {k: v for k, v in doc["report"]["summary"].items() if k in SEVEN and v}


def test_hostile_texts_are_shown_as_text(chromium, tmp_path):
    page = tmp_path / "hostile.html"
    page.write_bytes(export.to_html(hostile_document()))
    load(chromium, page)
    assert chromium.script_errors() == []
    assert chromium.eval("window.pwned === undefined")
    assert chromium.eval("document.getElementById('job-name').textContent") == HOSTILE
    click(chromium, '#tree .row[data-node="0"] .toggle')
    assert [i for i, _ in rows(chromium)] == [0, 1]
    assert chromium.eval("document.querySelector('#tree .row[data-node=\"1\"] .name').textContent") == HOSTILE


def test_screenshot_of_the_demo_page(chromium, demo_logs, tmp_path):
    """KIVRA_SCREENSHOT=docs/report.png keeps the picture the README shows."""
    doc, page = demo_logs
    load(chromium, page, height=1000)
    click(chromium, "#open-failures")
    nodes = preorder(doc)
    failing = next(i for i, (n, _) in enumerate(nodes) if result_of(n) == "failed" and n["type"] == "Step")
    click(chromium, f'#tree .row[data-node="{failing}"] .name')
    target = os.environ.get("KIVRA_SCREENSHOT") or str(tmp_path / "report.png")
    chromium.screenshot(target)
    with open(target, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")) == (1280, 1000)


@pytest.fixture(scope="module")
def bench_page(tmp_path_factory):
    import job

    logs = tempfile.mkdtemp(dir=tmp_path_factory.getbasetemp())
    doc = json.loads(job.record_job(logs).dump_json())
    page = tmp_path_factory.mktemp("bench") / "report.html"
    page.write_bytes(export.to_html(doc))
    # The same page with every section's log output, as `kivra-report html` makes it.
    page.with_name("report-logs.html").write_bytes(export.to_html(doc, logs=logs))
    return doc, page, sum(1 for _, up in preorder(doc) if up >= 0)


def test_benchmark_job_opens_fast_and_draws_only_what_is_on_screen(chromium, bench_page):
    doc, page, sections = bench_page
    assert sections == 30600
    page = page.with_name("report-logs.html")
    load(chromium, page, height=900)
    drawn = int(chromium.eval("new Promise(r => { const w = () => document.body.dataset.drawnMs ?"
                              " r(document.body.dataset.drawnMs) : setTimeout(w, 20); w(); })"))
    assert drawn <= 2000, f"first screen drawn after {drawn} ms"
    click(chromium, "#open-failures")
    count = chromium.eval("document.getElementById('row-count').textContent")
    assert int(count.split()[0]) > 10000
    assert chromium.eval("document.querySelectorAll('#tree .row').length") < 100


# ------------------------------------------------- what a reader looks for

def origins(nodes):
    """Where each failure began: a failing node none of whose children fails."""
    bad = [result_of(n) in BAD for n, _ in nodes]
    below = [False] * len(nodes)
    for i, (_, up) in enumerate(nodes):
        if up >= 0 and bad[i]:
            below[up] = True
    return [i for i in range(len(nodes)) if bad[i] and not below[i]]


def path_of(nodes, i):
    return " / ".join(nodes[j][0]["name"] for j in [*reversed(ancestors(nodes, i)), i])


def test_failures_are_listed_with_their_cause_on_load(chromium, demo_logs):
    doc, page = demo_logs
    load(chromium, page, height=900)
    nodes = preorder(doc)
    shown = chromium.eval("[...document.querySelectorAll('#failures li')].map(li => ({node: Number(li.dataset.node),"
                          " path: li.querySelector('a').textContent, href: li.querySelector('a').getAttribute('href'),"
                          " reason: (li.querySelector('.reason') || {}).textContent || '',"
                          " tail: (li.querySelector('pre.tail') || {}).textContent || '',"
                          " top: li.getBoundingClientRect().top}))")
    want = origins(nodes)
    assert want and [f["node"] for f in shown] == want
    data = page_data(page.read_bytes())
    excerpts = dict(zip(data["excerpt"][::2], (data["strings"][s] for s in data["excerpt"][1::2])))
    for f in shown:
        node = nodes[f["node"]][0]
        assert f["path"] == path_of(nodes, f["node"])
        assert f["href"] == "#" + urllib.parse.quote(node["fullid"], safe="")
        assert f["reason"] == node["result"].get("reason", "")
        assert f["tail"] and excerpts[f["node"]].rstrip("\n").endswith(f["tail"])
    # On the first screen, without a click.
    assert shown[0]["top"] < 900
    assert chromium.eval("document.querySelectorAll('#summary-chart rect[data-result]').length") == \
        sum(1 for k in SEVEN if doc["report"]["summary"].get(k))


def test_a_deep_link_opens_its_node_with_its_cause(chromium, demo_logs):
    doc, page = demo_logs
    nodes = preorder(doc)
    i, node = next((i, n) for i, (n, _) in enumerate(nodes) if result_of(n) == "failed" and "traceback" in n.get("extra", {}))
    chromium.open("about:blank")  # a new document, not a jump inside the last one
    chromium.open(page.as_uri() + "#" + urllib.parse.quote(node["fullid"], safe=""), height=900)
    assert chromium.eval("document.body.dataset.ready") == "1"
    shown = chromium.eval("Object.fromEntries([...document.querySelectorAll('#details dd[id], #details pre[id]')]"
                          ".map(e => [e.id, e.textContent]))")
    assert shown["d-path"] == path_of(nodes, i)
    assert shown["d-fullid"] == node["fullid"]
    assert shown["d-reason"] == node["result"]["reason"]
    logs = node["logs"]
    with open(page.parent / "logs" / logs["file"], "rb") as f:
        f.seek(logs["begin"])
        own = f.read(logs["size"]).decode()
    assert shown["d-excerpt"] == own
    # A traceback kept in the node's data reads as one, not as JSON.
    extra = dict(chromium.eval("[...document.querySelectorAll('#d-extra tr')].map(r => "
                               "[r.querySelector('th').textContent, r.querySelector('td').textContent])"))
    assert extra["extra.traceback"] == node["extra"]["traceback"]
    assert i in {n for n, _ in rows(chromium)}
    assert chromium.script_errors() == []


def test_selecting_a_node_sets_the_address(chromium, demo):
    doc, page = demo
    load(chromium, page)
    nodes = preorder(doc)
    task = next(i for i, (n, up) in enumerate(nodes) if up < 0 and n["type"] == "Task")
    click(chromium, f'#tree .row[data-node="{task}"] .name')
    assert chromium.eval("location.hash") == "#" + urllib.parse.quote(nodes[task][0]["fullid"], safe="")


def test_a_filter_that_matches_nothing_says_so(chromium, demo):
    _, page = demo
    load(chromium, page)
    assert chromium.eval("document.getElementById('no-match').hidden") is True
    chromium.eval("const f = document.getElementById('filter-text'); f.value = 'no such node anywhere';"
                  " f.dispatchEvent(new Event('input'))")
    assert rows(chromium) == []
    assert chromium.eval("document.getElementById('no-match').hidden") is False
    assert chromium.eval("document.getElementById('no-match').textContent") == "No node matches the filter."


def test_the_script_table_holds_each_scripts_counts_and_sorts(chromium, demo):
    doc, page = demo
    load(chromium, page)
    tasks = [t for t in doc["report"]["tasks"] if t["type"] != "Plugin"]

    def table():
        return chromium.eval("[...document.querySelectorAll('#scripts tbody tr')].map(r => "
                             "[...r.children].map(c => c.textContent))")

    def expected(t):
        s = t["summary"]
        return [t["name"], str(s.get("passed", 0)), str(s.get("failed", 0)),
                str(s.get("errored", 0) + s.get("aborted", 0) + s.get("blocked", 0)), str(s.get("skipped", 0)),
                str(s.get("total", 0)), "%.3f s" % t["runtime"]]

    assert table() == [expected(t) for t in tasks]
    chromium.eval("document.querySelector('#scripts th[data-col=\"6\"]').click()")  # run time, longest first
    assert table() == [expected(t) for t in sorted(tasks, key=lambda t: -t["runtime"])]
    chromium.eval("document.querySelector('#scripts th[data-col=\"0\"]').click()")  # by name
    assert [r[0] for r in table()] == sorted(t["name"] for t in tasks)


def test_a_node_with_a_huge_text_opens_at_once(chromium, tmp_path):
    big = "x" * 10_000_000
    doc = {"version": "3.4", "report": {"id": "j", "tasks": [{"type": "Task", "id": "t", "name": "t",
           "runtime": float("inf"), "result": {"value": "passed"}, "blob": big}]}}
    page = tmp_path / "big.html"
    page.write_bytes(export.to_html(doc))
    load(chromium, page, height=900)
    assert chromium.eval("document.querySelector('#tree .row .time').textContent") == "inf s"
    took = chromium.eval("(() => { const t = performance.now();"
                         " document.querySelector('#tree .row .name').click();"
                         " document.getElementById('d-extra').getBoundingClientRect();"
                         " return performance.now() - t; })()")
    assert took < 1000, f"opening the node took {took:.0f} ms"
    assert chromium.eval("document.querySelector('#d-extra pre').textContent.length") < 100_000
    chromium.eval("document.querySelector('#d-extra button.more').click()")
    length = chromium.eval("new Promise(r => { const w = () => document.querySelector('#d-extra button.more') ?"
                           " setTimeout(w, 20) : r(document.querySelector('#d-extra pre').textContent.length); w(); })")
    assert length == len(big)


# ------------------------------------------------------- merged documents

def merged_document():
    """A merge of three shards: one complete, one killed, one missing; a
    testcase that passed only when run again, one that failed twice."""
    def tc(tid, result, start, **extra):
        node = {"type": "Testcase", "id": tid, "name": tid, "fullid": "t." + tid, "starttime": start,
                "runtime": 1.5, "result": {"value": result}}
        if extra:
            node["extra"] = extra
        return node

    flaky_runs = [
        {"shard": "shard-a", "start": "2027-01-15 08:00:01.000000", "stop": "2027-01-15 08:00:03.000000",
         "runtime": 2.0, "result": "failed", "reason": "timed out <waiting>"},
        {"shard": "shard-b", "start": None, "stop": None, "runtime": None, "result": None, "reason": None},
        {"shard": "shard-b", "start": "2027-01-15 08:00:05.000000", "stop": "2027-01-15 08:00:06.500000",
         "runtime": 1.5, "result": "passed", "reason": None}]
    twice = [{"shard": "shard-a", "start": "2027-01-15 08:00:01.000000", "runtime": 1.0, "result": "failed",
              "reason": "first"},
             {"shard": "shard-b", "start": "2027-01-15 08:00:07.000000", "runtime": 1.5, "result": "failed",
              "reason": "second"}]
    task = {"type": "Task", "id": "t", "name": "t", "fullid": "t", "starttime": "2027-01-15 08:00:00.000000",
            "runtime": 9.0, "result": {"value": "failed"}, "summary": {"passed": 2, "failed": 1, "total": 3},
            "sections": [tc("steady", "passed", "2027-01-15 08:00:00.000000"),
                         tc("shaky", "passed", "2027-01-15 08:00:05.000000", attempts=flaky_runs, flaky=True,
                            owner="team-a"),
                         tc("broken", "failed", "2027-01-15 08:00:07.000000", attempts=twice)]}
    return {"version": "3.4", "report": {
        "type": "Campaign", "id": "m", "name": "merged", "starttime": "2027-01-15 08:00:00.000000",
        "summary": {"passed": 2, "failed": 1, "total": 3, "flaky": 1, "success_rate": 66.7},
        "result": {"value": "failed"}, "tasks": [task],
        "extra": {"merge": {"shards": [{"name": "shard-a", "state": "complete", "inputs": ["a/results.json"]},
                                       {"name": "shard-b", "state": "killed", "inputs": ["b/journal", "b/x"]},
                                       {"name": "shard-c", "state": "missing", "inputs": []}],
                            "runtime_sum": 11.0, "retried": 2, "flaky": 1}}}}


@pytest.fixture
def merged_page(tmp_path):
    doc = merged_document()
    page = tmp_path / "merged.html"
    page.write_bytes(export.to_html(doc))
    return doc, page


def extra_keys(data, node):
    pairs = dict(zip(data["extra"][::2], data["extra"][1::2]))
    record = data["records"][pairs[node]] if node in pairs else []
    return [data["strings"][k] for k in record[::2]]


@pytest.mark.parametrize("extra,runs,flaky,listed", [
    ({"attempts": [{"shard": "a"}, {"shard": "b"}], "flaky": True, "owner": "x"}, 2, True, ["extra.owner"]),
    ({"attempts": [{"shard": "a"}]}, 1, False, []),
    # Not what a merge writes: shown as data, as any other key.
    ({"attempts": 3, "flaky": "yes"}, None, False, ["extra.attempts", "extra.flaky"]),
    ({"flaky": False}, None, False, ["extra.flaky"]),
], ids=["flaky", "retried", "odd", "not-flaky"])
def test_attempts_and_flaky_are_fields_of_their_own(extra, runs, flaky, listed):
    doc = {"report": {"id": "j", "tasks": [{"type": "Task", "id": "t", "sections": [
        {"type": "Testcase", "id": "c", "extra": extra}]}]}}
    data = page_data(export.to_html(doc))
    attempts = dict(zip(data["attempts"][::2], data["attempts"][1::2]))
    assert (len(attempts[1]) if 1 in attempts else None) == runs
    assert data["flaky"] == ([1] if flaky else [])
    assert extra_keys(data, 1) == listed


def test_a_merge_shows_its_shards_and_flaky_count(chromium, merged_page):
    doc, page = merged_page
    load(chromium, page, height=900)
    assert chromium.script_errors() == []
    shards = chromium.eval("[...document.querySelectorAll('#shards tr')].map(r => [r.dataset.state,"
                           " r.classList.contains('shard-bad'), ...[...r.children].map(c => c.textContent)])")
    assert shards == [["complete", False, "shard-a", "complete", "a/results.json"],
                      ["killed", True, "shard-b", "killed", "b/journal, b/x"],
                      ["missing", True, "shard-c", "missing", "no inputs"]]
    assert chromium.eval("document.getElementById('shards-warning').textContent") == "2 of 3 did not finish"
    # Flaky is counted apart: not a result, not in the total.
    assert chromium.eval("document.getElementById('flaky-count').textContent") == "1"
    assert chromium.eval("document.getElementById('summary-total').textContent") == "3"
    assert chromium.eval("[...document.querySelectorAll('#summary-counts [data-count]')].map(e => e.dataset.count)"
                         ) == ["passed", "failed"]
    assert chromium.eval("document.querySelectorAll('#summary-chart rect[data-result]').length") == 2


def test_a_plain_document_shows_no_shards_or_flaky_count(chromium, demo):
    _, page = demo
    load(chromium, page)
    assert chromium.eval("[document.getElementById('shards-card'), document.getElementById('flaky-count')]"
                         ) == [None, None]


def test_a_flaky_testcase_is_marked_and_shows_its_attempts(chromium, merged_page, tmp_path):
    doc, page = merged_page
    load(chromium, page, height=900)
    click(chromium, '#tree .row[data-node="0"] .toggle')
    marked = chromium.eval("[...document.querySelectorAll('#tree .row')].filter(r => r.querySelector('.badge.flaky'))"
                           ".map(r => Number(r.dataset.node))")
    assert marked == [2]
    click(chromium, '#tree .row[data-node="2"] .name')
    assert chromium.eval("document.querySelector('#details h2 .badge.flaky').textContent") == "flaky"
    assert chromium.eval("document.getElementById('d-flaky').textContent") == "passed only when run again"
    table = chromium.eval("[...document.querySelectorAll('#d-attempts tbody tr')].map(r => "
                          "[...r.children].map(c => c.textContent))")
    assert table == [["1", "shard-a", "2027-01-15 08:00:01.000000", "2.000 s", "failed", "timed out <waiting>"],
                     ["2", "shard-b", "?", "?", "no result", ""],
                     ["3", "shard-b", "2027-01-15 08:00:05.000000", "1.500 s", "passed", ""]]
    extra = chromium.eval("[...document.querySelectorAll('#d-extra tr')].map(r => r.querySelector('th').textContent)")
    assert extra == ["extra.owner"]
    chromium.screenshot(str(tmp_path / "merged.png"))
    # Run twice and failed twice: its attempts, no mark.
    click(chromium, '#tree .row[data-node="3"] .name')
    assert chromium.eval("document.querySelector('#details .badge.flaky')") is None
    assert chromium.eval("[...document.querySelectorAll('#d-attempts tbody tr')].map(r => r.children[5].textContent)"
                         ) == ["first", "second"]
    assert chromium.eval("document.getElementById('d-extra')") is None
    # The filter finds them by the word.
    chromium.eval("const f = document.getElementById('filter-text'); f.value = 'Flaky';"
                  " f.dispatchEvent(new Event('input'))")
    assert [i for i, hit in rows(chromium) if hit] == [2]


# ------------------------------------------------------------- streaming

def test_a_file_read_as_a_stream_gives_the_same_page(demo_logs):
    doc, page = demo_logs
    results = page.parent / "results.json"
    out = io.BytesIO()
    export.write_html(lambda: export.open_stream(str(results)), out, logs=str(page.parent / "logs"))
    assert out.getvalue() == page.read_bytes()


def decoded(data):
    """The page's data with every text written out, whether the table holds
    it or the array does, and each node's extra data as its texts."""
    def text(v):
        return data["strings"][v] if isinstance(v, int) else v

    def pairs(field, value=text):
        return dict(zip(data[field][::2], map(value, data[field][1::2])))

    out = {f: [text(v) for v in data[f]] for f in ("type", "name", "id", "result", "file")}
    out.update({f: pairs(f) for f in ("fullid", "reason", "description", "rtext", "excerpt")})
    out["extra"] = pairs("extra", lambda r: [text(v) for v in data["records"][r]])
    out["attempts"] = pairs("attempts", lambda runs: [[text(v) if k != 2 else v for k, v in enumerate(a)]
                                                      for a in runs])
    for f in ("parent", "start", "runtime", "begin", "size", "kids", "ignore", "flaky", "scripts", "slowest",
              "failures", "nfailures", "job"):
        out[f] = data[f]
    return out


def big_document(testcases, per_task):
    import big_documents

    buf = io.BytesIO()
    big_documents.write(buf, testcases, per_task)
    return json.loads(buf.getvalue())


@pytest.fixture(scope="module")
def many_tasks():
    """1,200 testcases in 8 tasks, each with a failing one in a hundred and a flaky one in two hundred."""
    return big_document(1200, 150)


@pytest.mark.parametrize("flush,room,records", [(1, 1, 1), (7, 40, 3), (500, 300, 2)],
                         ids=["tiny", "small", "some"])
def test_spooled_arrays_and_a_full_table_keep_the_data(monkeypatch, many_tasks, flush, room, records):
    from kivra.reporter.export import html

    want = page_data(export.to_html(many_tasks))
    monkeypatch.setattr(html, "_FLUSH", flush)
    monkeypatch.setattr(html, "TEXT_ROOM", room)
    monkeypatch.setattr(html, "RECORD_ROOM", records)
    got = page_data(export.to_html(many_tasks))
    assert len(got["strings"]) == min(room, len(want["strings"])) and len(set(got["strings"])) == len(got["strings"])
    assert any(isinstance(v, str) for v in got["name"])  # texts past the table are written in place
    assert decoded(got) == decoded(want)


@pytest.mark.parametrize("make", [lambda: big_document(1200, 150), lambda: {"report": {"id": "j", "tasks": [
    {"type": "Task", "id": f"t{t}", "sections": [{"type": "Testcase", "id": f"c{k}", "runtime": 1.0 + (k == 5)}
                                               for k in range(9)]} for t in range(4)]}}], ids=["big", "ties"])
def test_slowest_and_failures_are_kept_while_streaming(monkeypatch, make):
    from kivra.reporter.export import html

    monkeypatch.setattr(html, "FAILURES_LISTED", 4)
    doc = make()
    data = page_data(export.to_html(doc))
    nodes = preorder(doc)
    sections = [i for i, (n, up) in enumerate(nodes) if up >= 0 and n["type"] != "Plugin"]
    assert data["slowest"] == sorted(sections, key=lambda i: (-round(nodes[i][0]["runtime"] * 1e6), i))[:20]
    want = origins(nodes)
    assert data["failures"] == want[:4] and data["nfailures"] == len(want)


def test_excerpts_read_in_batches_share_one_cap(monkeypatch, demo_logs):
    from kivra.reporter.export import html

    doc, page = demo_logs
    logs = str(page.parent / "logs")
    monkeypatch.setattr(html, "TOTAL_BYTES", 12_000)
    whole = page_data(export.to_html(doc, logs=logs))
    monkeypatch.setattr(html, "_EXCERPT_BATCH", 2)
    batched = page_data(export.to_html(doc, logs=logs))
    texts = decoded(batched)["excerpt"]
    assert texts == decoded(whole)["excerpt"]
    # The cap falls among them, the failures' first.
    capped = {i for i, t in texts.items() if "reached their cap" in t}
    assert capped and len(capped) < len(texts)
    assert not capped & set(origins(preorder(doc)))


def test_memory_stays_flat_as_the_document_grows(monkeypatch):
    import tracemalloc

    from kivra.reporter.export import html

    # Small bounds, so that a small document reaches them.
    for name, value in (("_FLUSH", 1000), ("TEXT_ROOM", 2000), ("RECORD_ROOM", 500), ("_EXCERPT_BATCH", 500)):
        monkeypatch.setattr(html, name, value)
    peaks = []
    for testcases in (1500, 6000):
        opener = export.opener_of(big_document(testcases, 250))
        tracemalloc.start()
        try:
            with open(os.devnull, "wb") as out:
                export.write_html(opener, out, logs=tempfile.gettempdir())
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    assert peaks[1] < 1.5 * peaks[0], f"peak {peaks[0]:,} B for 1,500 testcases, {peaks[1]:,} B for 6,000"


SHOWN_TEXT = """(() => {
  const texts = (sel) => [...document.querySelectorAll(sel)].map(e => e.textContent);
  return {tree: texts('#tree .row'), failures: texts('#failures li'), slowest: texts('#slowest tr'),
          scripts: texts('#scripts tr'), details: texts('#details dd, #details tr, #details pre'),
          chips: texts('#filter-results label'), hash: location.hash};
})()"""


def test_texts_past_the_table_read_the_same_in_the_browser(chromium, monkeypatch, demo_logs, tmp_path):
    from kivra.reporter.export import html

    doc, page = demo_logs
    monkeypatch.setattr(html, "TEXT_ROOM", 8)
    small = tmp_path / "small-table.html"
    small.write_bytes(export.to_html(doc, logs=str(page.parent / "logs")))
    assert len(page_data(small.read_bytes())["strings"]) == 8
    nodes = preorder(doc)
    failing = next(i for i, (n, _) in enumerate(nodes) if result_of(n) == "failed" and n.get("extra"))
    seen = []
    for p in (page, small):
        load(chromium, p, height=900)
        click(chromium, "#open-failures")
        click(chromium, f'#tree .row[data-node="{failing}"] .name')
        seen.append(chromium.eval(SHOWN_TEXT))
        assert chromium.script_errors() == []
    assert seen[0]["details"] and seen[1] == seen[0]


@pytest.mark.parametrize("job_start", ["before", "after", "none"])
def test_node_times_whatever_the_job_gives_of_its_start(chromium, tmp_path, job_start):
    task = {"type": "Task", "id": "t", "starttime": "2027-01-15 08:00:01.250000", "runtime": 1.0}
    report = {"id": "j", "tasks": [task]}
    if job_start != "none":
        report = {"starttime": "2027-01-15 08:00:00.000000", **report}
        if job_start == "after":
            report["starttime"] = report.pop("starttime")
    page = tmp_path / "times.html"
    page.write_bytes(export.to_html({"report": report}))
    load(chromium, page, height=900)
    click(chromium, '#tree .row[data-node="0"] .name')
    assert chromium.eval("[document.getElementById('d-start').textContent, document.getElementById('d-stop')"
                         ".textContent]") == ["2027-01-15 08:00:01.250000", "2027-01-15 08:00:02.250000"]

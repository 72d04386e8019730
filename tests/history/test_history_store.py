"""The history's store: the files `history add` writes, how they get there
(killed, failing and concurrent adds, a run added twice), names made of
any job id, and compaction."""

import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from history_plan import PLAN, RUNS, run_cli

import pyarrow.parquet as pq
from kivra.reporter import _cli
from kivra.reporter.history import cli as history_cli
from kivra.reporter.history import compact, engine, store, writer

QUERIES = [["diff"], ["flaky"], ["slow", "--runs", "2"], ["show", "s/e.py", "te"], ["trend"]]


def visible(root):
    """Every file a reader could see: (relative path, size, inode)."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if not name.startswith("."):
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, root), os.stat(path).st_size, os.stat(path).st_ino))
    return sorted(found)


def hidden(root):
    return sorted(os.path.relpath(os.path.join(f, n), root) for f, _, names in os.walk(root)
                  for n in names if n.startswith(".") and n != ".lock")


def document(job="j", start="2026-11-03 04:05:06.000007", tasks=None):
    tasks = tasks if tasks is not None else [
        {"type": "Task", "id": "a", "name": "a", "testscript": "s/a.py",
         "sections": [{"type": "Testcase", "id": "t1", "fullid": "a.t1", "name": "t1",
                       "starttime": start, "runtime": 0.5, "result": {"value": "Passed"}}]}]
    return {"version": "3.4", "report": {"type": "Campaign", "id": job, "starttime": start, "host": "h",
                                         "tasks": tasks}}


def write_doc(path, doc):
    path.write_text(json.dumps(doc))
    return path


def test_the_files_schema_and_metadata(recorded):
    files = sorted(recorded.store.glob("day=*/*.parquet"))
    assert [f.parent.name for f in files] == [store.day_name(datetime.datetime.fromisoformat(i.split("@")[1]))
                                              for i in recorded.run_ids]
    for path, run_id in zip(files, recorded.run_ids):
        schema = pq.read_schema(path)
        assert {f.name for f in schema if not f.nullable} == {
            "run_id", "job", "run_start", "shard", "script", "testcase", "attempt", "flaky"}
        assert (str(schema.field("run_start").type), str(schema.field("start").type),
                str(schema.field("attempt").type)) == ("timestamp[us]", "timestamp[us]", "int32")
        meta = pq.read_metadata(path)
        assert meta.metadata[b"kivra.history.version"] == b"1"
        assert meta.metadata[b"kivra.history.columns"].decode().split(",") == schema.names
        assert json.loads(meta.metadata[b"kivra.history.runs"])[0][0] == run_id
        assert {meta.row_group(0).column(i).compression for i in range(meta.num_columns)} == {"ZSTD"}
        table = pq.read_table(path)
        assert set(table.column("run_id").to_pylist()) == {run_id}
    # One row a testcase attempt: the merged run's retried testcase twice.
    rows = sum(pq.read_metadata(p).num_rows for p in files)
    assert rows == sum(c != "-" for v in PLAN.values() for c in v) + 1


def test_re_adding_a_run_changes_nothing(recorded):
    before = visible(recorded.store)
    status, out, err = run_cli("history", "add", recorded.documents[2], "--store", recorded.store)
    assert (status, err) == (0, [])
    assert out == f"{recorded.documents[2]}: run {recorded.run_ids[2]} is already in the store; nothing added\n"
    assert visible(recorded.store) == before


@pytest.mark.parametrize("content", [
    "[1, 2]",
    "{\"version\": \"3.4\"}",
    "not json",
    json.dumps(document(tasks=[])).replace('"starttime": "2026-11-03 04:05:06.000007", ', ""),
    json.dumps(document())[:-30],  # cut inside its task: found only once the writing began
    json.dumps({"report": {"type": "Task", "id": "x", "starttime": "2026-11-03 04:05:06"}}),
], ids=["array", "no-report", "text", "no-start", "cut", "task"])
def test_what_is_not_a_results_document_exits_2_and_adds_nothing(tmp_path, content):
    good = write_doc(tmp_path / "good.json", document(job="other"))
    bad = tmp_path / "bad.json"
    bad.write_text(content)
    root = tmp_path / "store"
    status, out, err = run_cli("history", "add", good, bad, "--store", root)
    assert (status, out) == (2, "")
    assert len(err) == 1 and str(bad) in err[0], err
    assert visible(root) == [] and hidden(root) == []


def test_a_failing_rename_leaves_nothing(tmp_path, monkeypatch):
    def refuse(src, dst):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "link", refuse)
    root = tmp_path / "store"
    status, _, err = run_cli("history", "add", write_doc(tmp_path / "d.json", document()), "--store", root)
    assert status == 2 and "Input/output error" in err[0]
    assert visible(root) == [] and hidden(root) == []


CHILD = textwrap.dedent("""
    import sys, time
    from kivra.reporter.history import writer
    add_task = writer.RunWriter.add_task

    def slowly(self, task):
        add_task(self, task)
        print("writing", flush=True)
        time.sleep(float(sys.argv[3]))

    writer.RunWriter.add_task = slowly
    writer.add_documents([sys.argv[1]], sys.argv[2])
""")


def child(doc, root, pause):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(doc), str(root), str(pause)],
                            stdout=subprocess.PIPE, text=True)


def test_a_killed_add_leaves_no_visible_file(recorded, tmp_path):
    root = tmp_path / "store"
    proc = child(recorded.documents[0], root, 60)
    assert proc.stdout.readline() == "writing\n"
    proc.send_signal(signal.SIGKILL)
    proc.communicate()  # (and its pipes closed)
    assert visible(root) == [] and len(hidden(root)) == 1  # the temporary file, hidden
    assert store.read_catalog(str(root)).runs == []
    status, _, _ = run_cli("history", "add", recorded.documents[0], "--store", root)
    assert status == 0 and len(visible(root)) == 1
    # A compaction, in a process of its own as a user runs it, removes what the kill left.
    code = "import sys; from kivra.reporter.history.compact import compact; compact(sys.argv[1])"
    subprocess.run([sys.executable, "-c", code, str(root)], check=True)
    assert hidden(root) == [] and [e.run_id for e in store.read_catalog(str(root)).runs] == recorded.run_ids[:1]


def test_concurrent_adds_of_different_runs_both_land(recorded, tmp_path):
    root = tmp_path / "store"
    procs = [child(doc, root, 0.2) for doc in recorded.documents[:3]]
    for proc in procs:
        proc.communicate()
        assert proc.returncode == 0
    assert sorted(e.run_id for e in store.read_catalog(str(root)).runs) == recorded.run_ids[:3]
    assert hidden(root) == []


def test_two_adds_of_one_run_racing_add_it_once(recorded, tmp_path, monkeypatch):
    root = tmp_path / "store"
    os.makedirs(root)
    both_staged = threading.Barrier(2, timeout=30)
    link = writer._link

    def at_once(staged):
        both_staged.wait()
        return link(staged)

    monkeypatch.setattr(writer, "_link", at_once)
    results = []
    threads = [threading.Thread(target=lambda: results.append(writer.add_documents([str(recorded.documents[0])],
                                                                                   str(root))))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(len(r.added) for r in results) == [0, 1]
    assert any("already in the store" in line for r in results for line in r.lines)
    assert len(visible(root)) == 1 and hidden(root) == []


@pytest.mark.parametrize("job", ["../../etc", ".hidden", "a/b\\c", "nul\x00byte", "x'; DROP TABLE attempts; --",
                                 "ü@ß ~7E", "long" * 80, "\ud800lone"],
                         ids=["dots", "hidden", "slashes", "nul", "quote", "unicode", "long", "surrogate"])
def test_any_job_id_makes_a_safe_name_and_reads_back(tmp_path, job):
    root = tmp_path / "store"
    doc = document(job=job)
    doc["report"]["tasks"][0]["testscript"] = job  # the script too, asked for by name below
    path = tmp_path / "d.json"
    path.write_text(json.dumps(doc))  # JSON escapes keep the lone surrogate
    status, _, err = run_cli("history", "add", path, "--store", root)
    assert (status, err) == (0, [])
    [(name, _, _)] = visible(root)
    day, base = name.split("/")
    assert day == "day=2026-11-03" and not base.startswith(".") and "\x00" not in base and len(base) <= 200
    assert all(ch.isalnum() or ch in "-_.~@" for ch in base), base
    clean = job.replace("\ud800", "?")
    [entry] = store.read_catalog(str(root)).runs
    assert entry.run_id == f"{clean}@2026-11-03T04:05:06.000007"
    status, out, err = run_cli("history", "show", clean, "t1", "--json", "--store", root)
    assert (status, err) == (0, [])
    assert [(r["script"], r["result"]) for r in json.loads(out)] == [(clean, "passed")]


@pytest.mark.parametrize("reason, kept", [
    ("é" * 600, "é" * 512),  # two bytes each: cut at 1,024 bytes exactly
    ("a" + "€" * 400, "a" + "€" * 341),  # three bytes each: the character the cut went through is left out
    ("short", "short"),
    ({"code": 7}, '{"code": 7}'),
], ids=["2-byte", "3-byte", "short", "mapping"])
def test_reasons_are_cut_to_1_kib_at_a_character(tmp_path, reason, kept):
    doc = document()
    doc["report"]["tasks"][0]["sections"][0]["result"] = {"value": "failed", "reason": reason}
    root = tmp_path / "store"
    assert run_cli("history", "add", write_doc(tmp_path / "d.json", doc), "--store", root)[0] == 0
    [path] = root.glob("day=*/*.parquet")
    [got] = pq.read_table(path).column("reason").to_pylist()
    assert got == kept and len(got.encode()) <= writer.REASON_BYTES


def test_rows_are_written_in_groups_as_the_tasks_come(recorded, tmp_path, monkeypatch):
    monkeypatch.setattr(writer, "ROWS_PER_GROUP", 3)
    root = tmp_path / "store"
    assert run_cli("history", "add", recorded.documents[0], "--store", root)[0] == 0
    [path] = root.glob("day=*/*.parquet")
    meta = pq.read_metadata(path)
    # Each task's rows are flushed once three have gathered: a.py (4), b.py (2) + c.py (1), e.py (1).
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [4, 3, 1]


def answers(recorded, root):
    return [recorded.query(*q, store=root) for q in QUERIES]


def test_compaction_keeps_every_answer_and_leaves_one_file_a_finished_day(recorded, tmp_path):
    root = tmp_path / "store"
    shutil.copytree(recorded.store, root)
    before = answers(recorded, root)
    today = datetime.date.today()
    # Two runs on one finished day, so that the day has two files to merge.
    extra = write_doc(tmp_path / "x.json", document(job="other", start=f"{today - datetime.timedelta(days=2)} 09:00:00.5"))
    assert run_cli("history", "add", extra, "--store", root)[0] == 0
    days = sorted(p.name for p in root.glob("day=*"))
    status, out, err = run_cli("history", "compact", "--store", root)
    assert (status, err) == (0, [])
    lines = out.splitlines()
    assert len(lines) == RUNS and lines[-1].startswith(f"compacted {RUNS - 1} days") and "bytes a row before" in lines[-1]
    assert sorted(p.name for p in root.glob("day=*")) == days and hidden(root) == []
    for folder in root.glob("day=*"):
        [only] = folder.iterdir()
        assert only.name.startswith("compacted-") == (folder.name != store.day_name(datetime.datetime.combine(today, datetime.time())))
        table = pq.read_table(only)
        keys = list(zip(table.column("script").to_pylist(), table.column("testcase").to_pylist()))
        assert keys == sorted(keys)
    assert answers(recorded, root) == before
    # A run added to a compacted day makes a second file there; compacting again merges them.
    later = write_doc(tmp_path / "y.json", document(job="other", start=f"{today - datetime.timedelta(days=2)} 10:00:00.5"))
    assert run_cli("history", "add", later, "--store", root)[0] == 0
    day = root / store.day_name(datetime.datetime.combine(today - datetime.timedelta(days=2), datetime.time()))
    assert len(list(day.iterdir())) == 2
    assert recorded.query("trend", "--job", "other", store=root)[0]["runs"] == 2
    status, out, _ = run_cli("history", "compact", "--store", root)
    assert status == 0 and len(list(day.iterdir())) == 1 and out.startswith(f"{day.name}: 2 files, 3 runs")
    assert recorded.query("trend", "--job", "other", store=root)[0]["runs"] == 2
    assert answers(recorded, root) == before
    # Nothing left to do the next time.
    assert run_cli("history", "compact", "--store", root)[1].startswith("nothing to compact")


def test_a_query_started_before_a_compaction_asks_again(recorded, tmp_path, monkeypatch):
    root = tmp_path / "store"
    shutil.copytree(recorded.store, root)
    expected = recorded.query("trend", store=root)
    run = engine.Engine.run
    calls = []

    def compact_first(self, *args, **kwargs):
        if not calls:  # the files were chosen; now a compaction swaps the days under the query
            compact.compact(str(root))
        calls.append(1)
        return run(self, *args, **kwargs)

    monkeypatch.setattr(engine.Engine, "run", compact_first)
    assert recorded.query("trend", store=root) == expected and len(calls) == 2


@pytest.mark.parametrize("name", ["diff", "flaky", "slow", "show", "trend"])
def test_the_queries_use_only_sql_both_engines_share(name):
    text = engine.load_sql(name)
    code = "\n".join(line.split("--")[0] for line in text.splitlines())
    # No positional or DuckDB-only placeholders, casts, clauses or functions.
    for token in ("?", "$", "::", "QUALIFY", "FILTER", "quantile", "list(", "struct", '"'):
        assert token.lower() not in code.lower(), token
    assert "FROM attempts" in code
    assert ":" not in engine.duckdb_text(code)


def test_placeholders_are_rewritten_outside_literals_and_comments():
    text = "SELECT ':a', \"b:c\" FROM t WHERE x = :a -- :b\nAND y = :run_b /* :c */"
    assert engine.duckdb_text(text) == "SELECT ':a', \"b:c\" FROM t WHERE x = $a -- :b\nAND y = $run_b /* :c */"


def test_merge_and_recover_add_their_document_with_history_option(recorded, tmp_path):
    parser = _cli._Parser(prog="kivra-report merge")
    history_cli.add_history_option(parser)
    args = parser.parse_args(["--history", str(tmp_path / "store")])
    line = history_cli.add_to_store(str(recorded.documents[2]), args.history)
    assert line.endswith(f"added run {recorded.run_ids[2]} (9 rows) as "
                         f"{store.day_name(datetime.datetime.fromisoformat(recorded.run_ids[2].split('@')[1]))}/"
                         f"{os.path.basename(next((tmp_path / 'store').glob('day=*/*.parquet')))}")
    assert "already in the store" in history_cli.add_to_store(str(recorded.documents[2]), args.history)
    with pytest.raises(_cli.UsageError, match="not a results document"):
        history_cli.add_to_store(str(write_doc(tmp_path / "bad.json", [1])), args.history)


def test_the_store_defaults_to_kivra_history_then_history(recorded, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KIVRA_HISTORY", str(recorded.store))
    status, out, _ = run_cli("history", "trend", "--json")
    assert status == 0 and len(json.loads(out)) == RUNS
    monkeypatch.delenv("KIVRA_HISTORY")
    assert run_cli("history", "add", recorded.documents[0])[0] == 0
    assert [e.run_id for e in store.read_catalog(str(tmp_path / "history")).runs] == recorded.run_ids[:1]


@pytest.mark.parametrize("change", ["added", "reordered", "added later"])
def test_files_of_other_column_sets_answer_alike(recorded, tmp_path, change):
    """A later version's files (a nullable column added, the columns in
    another order) beside this one's: every answer stays."""
    import pyarrow as pa

    root = tmp_path / "store"
    shutil.copytree(recorded.store, root)
    before = answers(recorded, root)
    files = sorted(root.glob("day=*/*.parquet"))
    path = files[-1] if change == "added later" else files[0]
    table = pq.read_table(path)
    metadata = table.schema.metadata
    if change == "reordered":
        table = table.select(list(reversed(table.column_names)))
    else:
        table = table.append_column(pa.field("later", pa.string()), pa.nulls(table.num_rows, pa.string()))
    pq.write_table(table.replace_schema_metadata(metadata), path, compression="zstd")
    assert answers(recorded, root) == before

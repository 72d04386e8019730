"""The benchmark harness runs end to end on a tiny job."""

import datetime
import importlib.util
import json
import math
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
RUNNER = os.path.join(BENCH, "run.py")


def summary_sections(work):
    return work["record"]["sections"]


def test_quick_run_reports_every_workload_against_its_floor():
    out = subprocess.run([sys.executable, RUNNER, "--quick", "--runs", "1"],
                         capture_output=True, text=True, check=True, timeout=300)
    lines = out.stdout.splitlines()
    summary = json.loads(lines[-1])
    work = summary["workloads"]
    assert {"record", "dump_json", "dump_yaml", "xml", "to_junit", "to_html", "journal", "recover",
            "memory"} <= work.keys()
    for name in ("to_junit", "to_html"):
        r = work[name]
        assert r["median"] > 0 and r["floor"] > 0 and r["bytes"] > 0
        assert math.isclose(r["bytes_per_section"] * summary_sections(work), r["bytes"])
    for name in ("record", "dump_json", "dump_yaml", "journal", "recover"):
        r = work[name]
        assert r["median"] > 0 and r["floor"] > 0
        assert math.isclose(r["ratio"], r["median"] / r["floor"])
    record = work["record"]
    # The job made every kind of framework call the floor is built from.
    assert {"get_time", "recursive_update", "getsize", "counters"} <= record["calls"].keys()
    # Every section was started and stopped, and so were its script and the job.
    assert record["calls"]["get_time"] > 2 * record["sections"]
    assert work["memory"]["sections"] >= 1000
    # The journal of the same job holds at least its stop records.
    assert work["journal"]["bytes_per_section"] > 100
    assert work["journal"]["recovers_identical"] is True
    # What no implementation avoids is a share of the plain model's time. A
    # one-run timing of a tiny job: under the sanitizers, which slow the
    # model's framework calls as well as ours, it can come out above 1, so
    # only its sign is a fact there.
    share = summary["record_best_possible_ratio_to_model"]
    assert share > 0
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert share < 1
    # The merge of a sharded run and the exports of its document, each in a
    # child process of its own: its time and peak memory per testcase.
    from kivra.reporter import export

    merges = [n for n in work if n.startswith(("merge_", "merged_")) or n == "merge"]
    assert len(merges) == 8
    for name in merges:
        r = work[name]
        if "ctrf" in name and not hasattr(export, "write_ctrf"):
            assert "ctrf failed" in r["skipped"]  # the command is not there yet
            continue
        scale = 10 if name.endswith("_10x") else 1
        assert r["testcases"] == scale * 2 * 100
        assert r["median"] > 0 and 1e6 < r["max_rss_bytes"] < 500e6
        assert math.isclose(r["us_per_testcase"], r["median"] / r["testcases"] * 1e6)
    # The run history's rows: each measure in a child process of its own,
    # or one line that says why there are none.
    history = load_bench("history")
    if history.missing():
        assert "is not installed" in work["history"]["skipped"]
    else:
        assert [n for n in work if n.startswith("history")] == history.row_names()
        assert work["history_build"]["rows"] == 30 * 100
        for name in history.row_names()[1:]:
            r = work[name]
            assert 0 < r["median"] < r["process_s"] and 1e6 < r["max_rss_bytes"] < 1 << 30
            assert r["answer_rows"] > 0
    check_sizes(work)
    # The table names each workload too.
    for name in work:
        assert any(l.startswith(name) for l in lines[:-1])


SIZED = ("record", "record_py", "dump_json", "dump_yaml", "xml", "to_junit", "to_html")


def check_sizes(work):
    """Each sized workload's figures at each of the quick run's sizes add up:
    the row of each size is that size's, the flat row is the middle one's,
    and the growth is read from the figures shown."""
    for name in SIZED:
        r = work[name]
        by = {int(k): v for k, v in r["sizes"].items()}
        assert sorted(by) == [153, 306, 612]
        assert by[306]["median"] == r["median"] and r["sections"] == 306
        costs = []
        for sections, one in by.items():
            assert one["sections"] == sections and one["median"] > 0
            assert math.isclose(one["us_per_section"], one["median"] / sections * 1e6)
            assert math.isclose(one["floor_us_per_section"], one["floor"] / sections * 1e6)
            if "bytes_per_section" in one:
                assert math.isclose(one["bytes_per_section"] * sections, one["bytes"])
            costs.append(one["us_per_section"])
        assert math.isclose(r["growth"], max(costs) / min(costs) - 1)
    for sections, one in work["record"]["sizes"].items():
        # Twice the job's sections in clock reads: the row is of its own size.
        assert 2 * int(sections) < one["calls"]["get_time"] < 3 * int(sections)
        parts = one["floor_us_per_section_by_part"]
        assert math.isclose(one["own_us_per_section"], one["us_per_section"] - one["floor_us_per_section"]
                            + parts["log writes"] - one["job_code_us_per_section"])


def load_bench(name):
    """A module of bench/ by its path: the tests' own support has modules
    of the same names."""
    found = importlib.util.spec_from_file_location(f"bench_{name}", os.path.join(BENCH, f"{name}.py"))
    module = importlib.util.module_from_spec(found)
    # Known by name, so that its functions can be sent to worker processes.
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


def test_shard_documents_are_what_the_library_records(tmp_path):
    """bench/shards.py renames one recorded shard into all the others."""
    # Loaded by its path: the tests' own support has a module of that name.
    found = importlib.util.spec_from_file_location("bench_shards", os.path.join(BENCH, "shards.py"))
    shards = importlib.util.module_from_spec(found)
    found.loader.exec_module(shards)
    paths = shards.write_set(str(tmp_path), 3, 250)
    assert shards.check(paths, 250, [0, 1, 2]) == []
    with open(paths[2]) as f:
        report = json.load(f)["report"]
    assert report["id"] == "shard-00002" and report["tasks"][0]["testscript"] == "suite/s00002-t000.py"
    # Three scripts, and a rerun of the failures of each.
    assert [t["id"] for t in report["tasks"]] == [f"s00002-t00{i}" for i in (0, 1, 2, 0, 1, 2)]


def test_history_store_is_what_history_add_writes(tmp_path):
    """bench/history.py builds a store the history reads as its own: the
    files `history add` writes, with the planted testcases found."""
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")
    import pyarrow.parquet as pq

    from kivra.reporter.history import queries, store, writer

    history = load_bench("history")
    root = str(tmp_path / "store")
    assert history.build_apart(root, 30, 300, processes=2) == 30 * 300
    catalog = store.read_catalog(root)
    assert len(catalog.runs) == 30 and catalog.damaged == []
    days = sorted({e.day for e in catalog.runs})
    assert len(days) == 30 and days[-1] == (datetime.date.today() - datetime.timedelta(days=1)).isoformat()
    # A file of a real document, added by the history, against a built one.
    added = str(tmp_path / "added")
    writer.add_documents([history.document(str(tmp_path), 100)], added)
    (real,) = [e.path for e in store.read_catalog(added).runs]
    built = pq.read_schema(catalog.runs[-1].path)
    assert built.remove_metadata() == pq.read_schema(real).remove_metadata()
    assert built.metadata[b"kivra.history.columns"] == pq.read_schema(real).metadata[b"kivra.history.columns"]
    assert pq.ParquetFile(real).metadata.row_group(0).column(0).compression == \
        pq.ParquetFile(catalog.runs[-1].path).metadata.row_group(0).column(0).compression
    # The planted testcases, as the queries find them.
    marks = {kind: {history.names(i)[:2] for i in found} for kind, found in history.planted(300).items()}
    flaky = {(r["script"], r["testcase"]): r["flip_rate"] for r in queries.flaky(root, 20).rows}
    # Those that flipped once, in the last run, are listed too.
    assert flaky.keys() == marks["flaky"] | marks["newly_failing"] | marks["newly_passing"]
    assert all(flaky[key] > 0.6 for key in marks["flaky"])
    slow = queries.slow(root, 20).rows
    assert {(r["script"], r["testcase"]) for r in slow[:len(marks["slower"])]} == marks["slower"]
    assert all(2.5 < r["ratio"] < 3.5 for r in slow[:len(marks["slower"])])
    diff = queries.diff(root).grouped()
    for kind in ("newly_failing", "newly_passing"):
        found = {(r["script"], r["testcase"]) for r in diff[kind]}
        assert marks[kind] <= found <= marks[kind] | marks["flaky"]

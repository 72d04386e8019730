"""The benchmark harness runs end to end on a tiny job."""

import importlib.util
import json
import math
import os
import subprocess
import sys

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
    # The table names each workload too.
    for name in work:
        assert any(l.startswith(name) for l in lines[:-1])


def test_shard_documents_are_what_the_library_records(tmp_path):
    """bench/shards.py renames one recorded shard into all the others."""
    # Loaded by its path: the tests' own support has a module of that name.
    spec = importlib.util.spec_from_file_location("bench_shards", os.path.join(BENCH, "shards.py"))
    shards = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(shards)
    paths = shards.write_set(str(tmp_path), 3, 250)
    assert shards.check(paths, 250, [0, 1, 2]) == []
    report = json.loads(open(paths[2]).read())["report"]
    assert report["id"] == "shard-00002" and report["tasks"][0]["testscript"] == "suite/s00002-t000.py"
    # Three scripts, and a rerun of the failures of each.
    assert [t["id"] for t in report["tasks"]] == [f"s00002-t00{i}" for i in (0, 1, 2, 0, 1, 2)]

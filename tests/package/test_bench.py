"""The benchmark harness runs end to end on a tiny job."""

import json
import math
import os
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench", "run.py")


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
    # The table names each workload too.
    for name in work:
        assert any(l.startswith(name) for l in lines[:-1])

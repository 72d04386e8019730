"""The demo job writes consistent, accepted results documents."""

import json
import os
import pathlib
import subprocess
import sys

from kivra.reporter.schema import validate
from yaml_checks import counters_of, rounded, strict_load

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo_job.py"


def walk(node):
    yield node
    for child in node.get("tasks", []) + node.get("sections", []):
        yield from walk(child)


def test_demo_job(tmp_path):
    out = tmp_path / "out"
    run = subprocess.run([sys.executable, str(DEMO), "--out", str(out)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert f"{out / 'results.json'} accepted\n" in run.stdout

    doc = json.loads((out / "results.json").read_text())
    assert validate(doc) is None
    # A strict reader takes it: no mapping holds a key twice, though the
    # roll-up stores total and success_rate among a section's health counts.
    ydoc = strict_load((out / "results.yaml").read_text())
    assert list(ydoc) == ["report", "version"]
    # Each counter as the JSON text has it (in the same order), floats rounded.
    assert {path: list(c.items()) for path, c in counters_of(ydoc).items()} == {
        path: list(rounded(c).items()) for path, c in counters_of(doc).items()}
    report = doc["report"]
    assert ydoc["report"]["id"] == report["id"] == "demo-job-0001"

    nodes = list(walk(report))
    results = {n["result"]["value"] for n in nodes if "result" in n}
    assert {"passed", "failed", "skipped", "errored"} <= results
    assert any("health_result" in n for n in nodes)
    assert report["health_summary"]["total"] > 0
    assert report["summary"]["total"] == sum(
        v for k, v in report["summary"].items() if k not in ("total", "success_rate"))

    # Every measured section lies within its script's log file.
    measured = [n for n in nodes if n.get("logs")]
    assert measured
    for n in measured:
        size = os.path.getsize(out / "logs" / n["logs"]["file"])
        assert 0 <= n["logs"]["begin"] and 0 < n["logs"]["size"]
        assert n["logs"]["begin"] + n["logs"]["size"] <= size

    # The printed counts are the job's own.
    counts = ", ".join(f"{k} {v}" for k, v in report["summary"].items()
                       if v and k not in ("total", "success_rate"))
    assert f"Testcases and common sections per result: {counts}\n" in run.stdout

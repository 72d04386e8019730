"""The demo job writes consistent, accepted results documents."""

import json
import os
import pathlib
import subprocess
import sys

import yaml

from kivra.reporter.schema import validate

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_job.py"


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
    ydoc = yaml.safe_load((out / "results.yaml").read_text())
    assert list(ydoc) == ["report", "version"]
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

"""The merged document of real shards through the exports, and the whole
pipeline as separate commands."""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

xmlschema = pytest.importorskip("xmlschema", reason="xmlschema is a test dependency (Makefile DEPS)")

SCHEMAS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "schemas")


def final_testcases(report):
    return [s for t in report["tasks"] for s in t.get("sections", []) if s.get("type") != "Plugin"]


def command(name):
    """The installed console script beside this interpreter, else the module."""
    script = os.path.join(os.path.dirname(sys.executable), name)
    return [script] if os.path.exists(script) else [sys.executable, "-m", name.replace("-", ".", 1)]


@pytest.fixture(scope="module")
def junit(merged, shard_run, cli, tmp_path_factory):
    out = tmp_path_factory.mktemp("junit") / "junit.xml"
    status, _, err = cli("junit", merged.path, "-o", out, "--logs", shard_run.folder)
    assert (status, err) == (0, [])
    return out


@pytest.mark.parametrize("schema", ["junit-strict.xsd", "junit-ci.xsd"], ids=["strict", "ci"])
def test_junit_valid(junit, schema):
    xmlschema.XMLSchema(os.path.join(SCHEMAS, schema)).validate(str(junit))


def test_junit_counts(junit, merged):
    report = merged.report
    root = ET.parse(junit).getroot()
    cases = root.findall("./testsuite/testcase")
    assert len(cases) == len(final_testcases(report))
    failures = sum(1 for c in cases if c.find("failure") is not None)
    assert failures == report["summary"].get("failed", 0)
    # Each failure carries its own log output, read from its shard's log.
    text = ET.tostring(root, encoding="unicode")
    for node in final_testcases(report):
        if node["result"]["value"] == "failed":
            assert f"{node['id']}: failed" in text


def test_junit_reruns(merged, shard_run, cli, tmp_path):
    out = tmp_path / "junit.xml"
    status, _, err = cli("junit", merged.path, "-o", out, "--reruns", "--no-logs")
    assert (status, err) == (0, [])
    cases = ET.parse(out).getroot().findall("./testsuite/testcase")
    assert len(cases) == len(final_testcases(merged.report))
    earlier = {"flakyFailure", "flakyError", "rerunFailure", "rerunError"}
    rerun = [c for c in cases if any(child.tag in earlier for child in c)]
    # Only a testcase with an earlier bad attempt has one to show.
    bad_before = {k for k, tries in shard_run.attempts.items()
                  if any(t.result in ("failed", "errored", "aborted", "blocked") for t in tries[:-1])}
    assert len(rerun) == len(bad_before)


@pytest.mark.parametrize("name", ["ctrf", "html"])
def test_other_exports(merged, shard_run, cli, tmp_path, name):
    out = tmp_path / f"report.{name}"
    status, _, err = cli(name, merged.path, "-o", out)
    assert (status, err) == (0, [])
    data = out.read_bytes()
    if name == "ctrf":
        # The report agrees with the document it was made from; a task with no
        # testcase (the missing shard's) is one test of its own.
        results = json.loads(data)["results"]
        summary = merged.report["summary"]
        alone = sum(1 for task in merged.report["tasks"] if not task.get("sections"))
        assert alone == 1
        assert results["summary"]["tests"] == len(results["tests"]) == summary["total"] + alone
        assert results["summary"]["flaky"] == summary["flaky"] == len(shard_run.flaky)
    else:
        assert data.lstrip().lower().startswith(b"<!doctype html")


def test_commands_in_processes(shard_run, merged, tmp_path):
    """The commands a CI job runs after its shards: merge, check, export."""
    out = tmp_path / "merged.json"
    done = subprocess.run([*command("kivra-report"), "merge", str(shard_run.folder), "-o", str(out),
                           "--manifest", str(shard_run.manifest)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert len(done.stderr.splitlines()) == 2 and "Traceback" not in done.stderr
    assert json.loads(out.read_text(encoding="utf-8"))["report"]["tasks"] == merged.report["tasks"]
    checked = subprocess.run([sys.executable, "-m", "kivra", "results", str(out)],
                             capture_output=True, text=True, timeout=120)
    assert (checked.returncode, checked.stdout.strip()) == (0, f"{out} accepted"), checked.stderr
    junit = subprocess.run([*command("kivra-report"), "junit", str(out), "-o", str(tmp_path / "junit.xml"),
                            "--logs", str(shard_run.folder)], capture_output=True, text=True, timeout=120)
    assert (junit.returncode, junit.stderr) == (0, "")

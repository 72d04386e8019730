"""The README's example runs as it stands and writes what it says."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from kivra.reporter.schema import validate

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Recording a job"):]
    match = re.search(r"```python\n(.*?)```", section, re.S)
    assert match, "the README lost its example"
    return match.group(1)


def test_example_is_about_25_lines():
    assert 15 <= len(example().strip().splitlines()) <= 35


@pytest.fixture
def ran(tmp_path):
    # The example makes its folder with tempfile.mkdtemp: kept under tmp_path.
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", example()], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    (logsdir,) = tmp_path.glob("kivra-example-*")
    return done, logsdir


def test_example_runs_and_writes_the_documents(ran):
    done, logsdir = ran
    assert done.stdout.splitlines()[-1] == "1 1 failed"
    assert sorted(p.name for p in logsdir.iterdir()) == [
        "ResultsDetails.xml", "ResultsSummary.xml", "login.log", "results.json", "results.yaml",
    ]
    document = json.loads((logsdir / "results.json").read_text())
    assert validate(document) is None
    section = document["report"]["tasks"][0]["sections"][1]
    assert section["fullid"] == "login.tc2"
    assert section["logs"] == {"file": "login.log", "begin": 19, "size": 19}


def test_excerpts_match_the_example_output(ran):
    # The README shows keys and values the example really writes.
    _, logsdir = ran
    text = README.read_text(encoding="utf-8")
    yaml_text = (logsdir / "results.yaml").read_text()
    for line in ("  job_type: ci", "    success_rate: 50.0", "    - type: Task", "  totaltasks: 1"):
        assert line in yaml_text and line in text
    summary = (logsdir / "ResultsSummary.xml").read_text()
    for line in ("<jobName>nightly</jobName>", '<count name="total">2</count>', "<host>lab-3</host>"):
        assert line in summary and line in text


def test_kivra_results_accepts_the_example_document(ran):
    _, logsdir = ran
    path = logsdir / "results.json"
    done = subprocess.run([sys.executable, "-m", "kivra", "results", str(path)], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{path} accepted\n", "")

"""The rows of a run as history add writes them: each testcase's start,
read as the merge reads a document's times, whichever way the column is
converted."""

import json

import pyarrow.parquet as pq
import pytest
from history_plan import run_cli

from kivra.reporter.merge.inputs import moment


def document(starts):
    sections = [{"type": "Testcase", "id": f"t{i}", "starttime": s, "result": {"value": "passed"}}
                for i, s in enumerate(starts)]
    return {"version": "3.4", "report": {"type": "Campaign", "id": "job", "starttime": "2027-01-02 10:00:00.000001",
                                         "tasks": [{"type": "Task", "id": "a", "testscript": "a.py",
                                                    "sections": sections}]}}


@pytest.mark.parametrize("starts", [
    # as a job writes them: converted as one column
    ["2027-01-02 10:00:00.250000", "2027-01-02 10:00:01", None, "2027-01-02 23:59:59.999999"],
    # anything else among them: each one as the merge reads it
    ["2027-01-02 10:00:00.250000", "2027-01-02T10:00:00+02:00", "no time", 5, "2027-01-02 10:00"],
    ["2027-13-02 10:00:00.250000", "2027-01-02 10:00:00.250000"],
], ids=["plain", "odd", "invalid"])
def test_each_start_is_the_time_its_text_names(starts, tmp_path):
    path = tmp_path / "results.json"
    path.write_text(json.dumps(document(starts)))
    status, _, err = run_cli("history", "add", path, "--store", tmp_path / "store")
    assert (status, err) == (0, [])
    [file] = (tmp_path / "store").glob("day=*/*.parquet")
    rows = sorted(pq.read_table(file).to_pylist(), key=lambda r: int(r["testcase"][1:]))
    assert [r["start"] for r in rows] == [moment(s) for s in starts]

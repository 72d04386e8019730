"""A merged document's runs in the store: each row names the shard it ran
on, the once-run testcases too."""

import datetime

import pyarrow.parquet as pq
import pytest
from history_plan import Clock, record, run_cli


@pytest.fixture
def clock(monkeypatch):
    import kivra.utils.utils as utils

    clock = Clock()
    clock.now = datetime.datetime(2026, 12, 30, 9, 0, 0)
    monkeypatch.setattr(utils, "get_time", clock)
    return clock


def test_every_row_of_a_merge_names_its_shard(tmp_path, clock):
    a = record("shard-a", [("s/a.py", "t1", "p", 0), ("s/b.py", "t1", "f", 0)])
    b = record("shard-b", [("s/c.py", "t1", "p", 0)])
    retry = record("shard-a", [("s/b.py", "t1", "p", 0)])
    paths = []
    for name, campaign in (("a", a), ("b", b), ("retry", retry)):
        paths.append(tmp_path / f"{name}.json")
        paths[-1].write_text(campaign.dump_json())
    merged = tmp_path / "merged.json"
    status, _, err = run_cli("merge", *paths, "-o", merged, "--history", tmp_path / "store")
    assert (status, err) == (0, [])
    [file] = (tmp_path / "store").glob("day=*/*.parquet")
    rows = pq.read_table(file).to_pylist()
    got = sorted((r["script"], r["testcase"], r["attempt"], r["shard"], r["result"]) for r in rows)
    assert got == [("s/a.py", "t1", 1, "shard-a", "passed"),
                   ("s/b.py", "t1", 1, "shard-a", "failed"), ("s/b.py", "t1", 2, "shard-a", "passed"),
                   ("s/c.py", "t1", 1, "shard-b", "passed")]

"""The store of real runs the history tests share (history_plan.py)."""

import datetime
import json

import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")

from history_plan import JOB, MERGED_RUN, RUNS, Clock, Recorded, cases_of, day, record, run_cli  # noqa: E402


@pytest.fixture(scope="session")
def recorded(tmp_path_factory):
    import kivra.reporter.campaign as campaign
    import kivra.utils.utils as utils

    where = tmp_path_factory.mktemp("runs")
    clock = Clock()
    documents = []
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(utils, "get_time", clock)
        mp.setattr(campaign, "get_time", clock)  # the module reads it from its own namespace
        for n in range(1, RUNS + 1):
            clock.now = day(n)
            path = where / f"run{n}.json"
            if n != MERGED_RUN:
                path.write_text(record(JOB, cases_of(n)).dump_json())
            else:
                first = [(s, t, "f" if (s, t) == ("s/e.py", "te") else letter, k) for s, t, letter, k in cases_of(n)]
                (where / "shard.json").write_text(record("nightly-s1", first).dump_json())
                (where / "retry.json").write_text(record("nightly-s1", [("s/e.py", "te", "p", 0)]).dump_json())
                status, _, err = run_cli("merge", where / "shard.json", where / "retry.json", "-o", path,
                                         "--id", JOB)
                assert status == 0, err
            documents.append(path)
    store = where / "store"
    status, out, err = run_cli("history", "add", *documents, "--store", store)
    assert (status, err) == (0, []), err
    starts = [datetime.datetime.fromisoformat(json.loads(p.read_text())["report"]["starttime"]) for p in documents]
    run_ids = [f"{JOB}@{start.isoformat(timespec='microseconds')}" for start in starts]
    return Recorded(store, documents, run_ids)

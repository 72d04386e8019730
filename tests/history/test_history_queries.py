"""kivra-report history's queries on a store of real runs: the planted
answers, as JSON and as text, the errors, and damaged files skipped."""

import json
import shutil
import statistics

import pytest
from history_plan import JOB, MERGED_RUN, PLAN, RUNS, SLOWER, run_cli

FAILING = "f"


def runtime(key, run):
    # A testcase takes three ticks of the clock, and two more for each extra step.
    return 0.75 + 0.5 * SLOWER.get(key, {}).get(run, 0)


def letter(key, run):
    return PLAN[key][run - 1]


def expected_diff(a, b):
    out = {c: [] for c in ("newly_failing", "newly_passing", "slower", "added", "removed")}
    for key in sorted(PLAN):
        was, now = letter(key, a), letter(key, b)
        if was == "-" and now != "-":
            out["added"].append(key)
        elif now == "-" and was != "-":
            out["removed"].append(key)
        elif was != "-":
            if now == FAILING and was != FAILING:
                out["newly_failing"].append(key)
            if was == FAILING and now != FAILING:
                out["newly_passing"].append(key)
            if runtime(key, b) >= 2 * runtime(key, a) and runtime(key, b) - runtime(key, a) >= 0.05:
                out["slower"].append(key)
    return out


def keys(rows):
    return [(r["script"], r["testcase"]) for r in rows]


def text_sections(text):
    """diff's text: each category's (script, testcase) rows."""
    sections, current = {}, None
    for line in text.splitlines()[1:]:
        if not line.startswith(" "):
            current = line.split(":")[0].replace(" ", "_")
            sections[current] = []
        elif not line.strip().startswith("script"):
            sections[current].append(tuple(line.split()[:2]))
    return sections


@pytest.mark.parametrize("picked", [(), (1,), (2, 5), (6, 1)], ids=["latest", "a", "ab", "back"])
def test_diff(recorded, picked):
    ids = [recorded.run_ids[n - 1] for n in picked]
    a, b = (picked + (RUNS,))[:2] if picked else (RUNS - 1, RUNS)
    got = recorded.query("diff", *ids)
    assert {c: keys(rows) for c, rows in got.items()} == expected_diff(a, b)
    for rows in got.values():
        for row in rows:
            key = (row["script"], row["testcase"])
            assert (row["runtime_a"], row["runtime_b"]) == (
                runtime(key, a) if letter(key, a) != "-" else None, runtime(key, b) if letter(key, b) != "-" else None)
    status, out, err = run_cli("history", "diff", *ids, "--store", recorded.store)
    assert (status, err) == (0, [])
    assert out.splitlines()[0] == f"from {recorded.run_ids[a - 1]} to {recorded.run_ids[b - 1]}"
    assert text_sections(out) == {c: keys(rows) for c, rows in got.items()}


def flips(key, runs):
    seen = [c for c in PLAN[key][RUNS - runs:] if c != "-"]
    return sum(x != y for x, y in zip(seen, seen[1:])), len(seen)


@pytest.mark.parametrize("runs", [20, 2, 4])
def test_flaky(recorded, runs):
    got = recorded.query("flaky", "--runs", runs)
    expected = []
    for key in PLAN:
        n, count = flips(key, min(runs, RUNS))
        marked = int(key == ("s/e.py", "te") and RUNS - min(runs, RUNS) < MERGED_RUN)
        if n or marked:
            expected.append((-n / (count - 1), -marked, key, n, count))
    expected.sort()
    assert [(keys([r])[0], r["flips"], r["runs"], r["marked_flaky"]) for r in got] == [
        (key, n, count, -marked) for _, marked, key, n, count in expected]
    assert [r["flip_rate"] for r in got] == [pytest.approx(-rate) for rate, *_ in expected]
    status, out, _ = run_cli("history", "flaky", "--runs", runs, "--store", recorded.store)
    assert status == 0
    assert [tuple(line.split()[-2:]) for line in out.splitlines()[2:]] == keys(got)


@pytest.mark.parametrize("runs", [3, 2, 1])
def test_slow(recorded, runs):
    got = recorded.query("slow", "--runs", runs)
    expected = []
    for key, letters in PLAN.items():
        now = [runtime(key, n) for n in range(RUNS - runs + 1, RUNS + 1) if letters[n - 1] != "-"]
        before = [runtime(key, n) for n in range(RUNS - 2 * runs + 1, RUNS - runs + 1) if letters[n - 1] != "-"]
        if now and before and statistics.median(now) > statistics.median(before):
            expected.append((statistics.median(before) - statistics.median(now), key,
                             statistics.median(before), statistics.median(now)))
    expected.sort()
    assert expected, "the plan slows something down in every window"
    assert [(keys([r])[0], r["median_before"], r["median_now"]) for r in got] == [
        (key, pytest.approx(b), pytest.approx(n)) for _, key, b, n in expected]
    status, out, _ = run_cli("history", "slow", "--runs", runs, "--store", recorded.store)
    assert status == 0
    assert [tuple(line.split()[-2:]) for line in out.splitlines()[2:]] == keys(got)


def test_show_lists_every_attempt_newest_first(recorded):
    got = recorded.query("show", "s/e.py", "te")
    expected = []
    for n in range(RUNS, 0, -1):
        if n == MERGED_RUN:  # the retry's attempt stands, the shard's failure before it
            expected += [(recorded.run_ids[n - 1], 2, "passed", "nightly-s1", True),
                         (recorded.run_ids[n - 1], 1, "failed", "nightly-s1", True)]
        else:
            expected.append((recorded.run_ids[n - 1], 1, "passed", JOB, False))
    assert [(r["run_id"], r["attempt"], r["result"], r["shard"], r["flaky"]) for r in got] == expected
    assert recorded.query("show", "s/e.py", "te", "--runs", 2) == got[:2]
    assert recorded.query("show", "s/e.py", "nosuch") == []


def test_trend_counts_each_testcase_once_a_run(recorded):
    got = recorded.query("trend")
    expected = []
    for n in range(1, RUNS + 1):
        letters = [v[n - 1] for v in PLAN.values() if v[n - 1] != "-"]
        expected.append((1, len(letters), letters.count("p"), letters.count("f"), 100 * letters.count("p") / len(letters)))
    assert [(r["runs"], r["testcases"], r["passed"], r["failed"], pytest.approx(r["pass_rate"])) for r in got] == expected
    assert [r["run_day"] for r in got] == sorted(r["run_day"] for r in got) and len(got) == RUNS
    assert recorded.query("trend", "--days", 2) == got[-2:]
    status, out, _ = run_cli("history", "trend", "--store", recorded.store)
    assert status == 0
    assert [line.split()[0] for line in out.splitlines()[2:]] == [r["run_day"] for r in got]


@pytest.mark.parametrize("argv, says", [
    (["diff", "nightly@1999-01-01T00:00:00.000000"], "no run nightly@1999-01-01T00:00:00.000000 in the store"),
    (["diff", "--job", "weekly"], "no run of job weekly in the store"),
    (["show", "s/a.py", "t1", "--job", "weekly"], "no run of job weekly in the store"),
    (["flaky", "--runs", "0"], "must be at least 1"),
], ids=["run", "job", "show-job", "runs"])
def test_unusable_arguments_exit_2_in_one_line(recorded, argv, says):
    status, out, err = run_cli("history", *argv, "--store", recorded.store)
    assert (status, out) == (2, "")
    assert len(err) == 1 and says in err[0], err
    if argv[0] == "diff" and "--job" not in argv:
        # It names the runs there are, the latest first.
        assert err[0].endswith(", ".join(recorded.run_ids[::-1][:5]))


def test_the_latest_run_against_itself_and_an_empty_store(recorded, tmp_path):
    status, _, err = run_cli("history", "diff", recorded.run_ids[-1], "--store", recorded.store)
    assert status == 2 and "is the latest run of job nightly" in err[0]
    for store in (tmp_path / "none", tmp_path):
        status, out, err = run_cli("history", "flaky", "--store", store)
        assert (status, out, len(err)) == (2, "", 1), err


def damage(path, how):
    data = path.read_bytes()
    if how == "cut":
        path.write_bytes(data[:len(data) // 2])
    elif how == "empty":
        path.write_bytes(b"")
    else:  # the pages scrambled, the footer whole
        middle = len(data) // 3
        path.write_bytes(data[:8] + bytes(b ^ 0x5A for b in data[8:middle]) + data[middle:])


@pytest.mark.parametrize("how", ["cut", "empty", "pages"])
def test_a_damaged_file_is_named_and_skipped(recorded, tmp_path, how):
    store = tmp_path / "store"
    shutil.copytree(recorded.store, store)
    [victim] = (store).glob(f"day=*/*{recorded.run_ids[1].split('@')[1][:10].replace('-', '')}*.parquet")
    damage(victim, how)
    status, out, err = run_cli("history", "show", "s/e.py", "te", "--json", "--store", store)
    assert status == 1
    assert len(err) == 1 and str(victim) in err[0] and "damaged, skipped" in err[0], err
    rows = json.loads(out)
    assert [r["run_id"] for r in rows if r["attempt"] == 1] == [i for i in recorded.run_ids[::-1]
                                                                 if i != recorded.run_ids[1]]

"""Each query's SQL, as the package installs it, run by Spark SQL (pyspark in
local mode) over the same files of a store of real runs, gives DuckDB's
answer row for row: on the store as `history add` left it (a file a run)
and after `history compact` (a file a day, holding both jobs' runs), with
the view made from the files the query chose and from the store's whole
folder with partition discovery.

CI runs these in its spark lane (-m spark); elsewhere they skip without
pyspark or a Java runtime.
"""

import datetime
import decimal
import os
import shutil

import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")
pytest.importorskip("pyspark")


def _java():
    home = os.environ.get("JAVA_HOME")
    return os.path.join(home, "bin", "java") if home else shutil.which("java")


if not _java() or not os.access(_java(), os.X_OK):
    pytest.skip("Spark needs a Java runtime (no java on PATH or under JAVA_HOME)", allow_module_level=True)

import history_runs  # noqa: E402
from history_runs import NIGHTLY, WEEKLY  # noqa: E402

from kivra.reporter.history import engine, queries  # noqa: E402

pytestmark = pytest.mark.spark


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    with pytest.MonkeyPatch.context() as mp:
        return history_runs.record_runs(str(tmp_path_factory.mktemp("spark-runs")), mp)


@pytest.fixture(scope="module")
def spark():
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[2]").appName("kivra-history-tests")
               .config("spark.sql.shuffle.partitions", "2")
               .config("spark.default.parallelism", "2")
               .config("spark.ui.enabled", "false")
               .config("spark.sql.session.timeZone", "UTC")
               .config("spark.driver.memory", "1g")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


class Recorder(engine.Engine):
    """The DuckDB engine, keeping what each query was given."""

    calls = []

    def run(self, name, params, files, runs=None):
        Recorder.calls.append((name, dict(params), list(files), None if runs is None else sorted(runs)))
        return super().run(name, params, files, runs)


def ask_duckdb(monkeypatch, ask, root, ids):
    """The package's answer, and the query, parameters, files and runs it gave DuckDB."""
    Recorder.calls = []
    monkeypatch.setattr(queries, "Engine", Recorder)
    answer = ask(root, ids)
    assert answer.damaged == []
    (call,) = Recorder.calls
    return answer, call


def normal(value):
    """A value as both engines' answers can be compared: times as the
    package's JSON writes them, numbers to 12 digits (the engines add and
    divide in their own order; Spark's decimal for a DECIMAL literal's
    product, DuckDB's double)."""
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ", timespec="microseconds")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, (float, decimal.Decimal)):
        return float(f"{float(value):.12g}")
    return value


def rows_of(rows):
    return [[(k, normal(v)) for k, v in row.items()] for row in rows]


def by_run(ids, job, n):
    return ids[job][n - 1]


# (id, how the package is asked): every query, with the defaults and the
# choices (explicit runs, counts, job, days) that change what it reads.
CASES = [
    ("diff", lambda root, ids: queries.diff(root, job=NIGHTLY)),
    ("diff-merged", lambda root, ids: queries.diff(root, by_run(ids, NIGHTLY, 3), by_run(ids, NIGHTLY, 4))),
    ("diff-jobs", lambda root, ids: queries.diff(root, by_run(ids, WEEKLY, 2), by_run(ids, NIGHTLY, 10))),
    ("flaky", lambda root, ids: queries.flaky(root, job=NIGHTLY)),
    ("flaky-3", lambda root, ids: queries.flaky(root, runs=3, job=NIGHTLY)),
    ("flaky-latest", lambda root, ids: queries.flaky(root)),
    ("slow-3", lambda root, ids: queries.slow(root, runs=3, job=NIGHTLY)),
    ("slow-1", lambda root, ids: queries.slow(root, runs=1, job=NIGHTLY)),
    ("slow-4", lambda root, ids: queries.slow(root, runs=4, job=NIGHTLY)),
    ("show-merged", lambda root, ids: queries.show(root, "s/e.py", "te", job=NIGHTLY)),
    ("show-none", lambda root, ids: queries.show(root, "s/setup.py", "", job=NIGHTLY)),
    ("show-text", lambda root, ids: queries.show(root, "s/ü.py", "café", runs=6, job=NIGHTLY)),
    ("trend", lambda root, ids: queries.trend(root, job=NIGHTLY)),
    ("trend-3d", lambda root, ids: queries.trend(root, days=3, job=NIGHTLY)),
    ("trend-latest", lambda root, ids: queries.trend(root)),
]


@pytest.fixture(scope="module")
def run_ids(runs):
    from kivra.reporter.history import store

    catalog = store.read_catalog(runs.store)
    return {job: [e.run_id for e in catalog.of_job(job)] for job in (NIGHTLY, WEEKLY)}


def test_the_stores_hold_what_the_comparison_needs(runs, run_ids):
    from kivra.reporter.history import store

    assert [len(run_ids[NIGHTLY]), len(run_ids[WEEKLY])] == [10, 3]
    compacted = store.read_catalog(runs.compacted)
    assert compacted.ids() == set(run_ids[NIGHTLY] + run_ids[WEEKLY])
    # A finished day's file holds runs of both jobs, so the engines must
    # both keep to the runs they were asked about.
    assert any({e.job for e in compacted.runs if e.path == path} == {NIGHTLY, WEEKLY}
               for path in compacted.holds)


@pytest.mark.parametrize("state", ["added", "compacted"])
@pytest.mark.parametrize("case, ask", CASES, ids=[c[0] for c in CASES])
def test_spark_gives_duckdbs_answer(spark, runs, run_ids, monkeypatch, state, case, ask):
    from pyspark.sql.functions import col

    root = runs.store if state == "added" else runs.compacted
    answer, (name, params, files, wanted) = ask_duckdb(monkeypatch, ask, root, run_ids)
    assert answer.rows, "every case's answer has rows, or the comparison shows nothing"
    # The view as engine.py's docstring gives it for Spark.
    frame = spark.read.parquet(*files)
    if wanted is not None:
        frame = frame.filter(col("run_id").isin(wanted))
    frame.createOrReplaceTempView("attempts")
    got = [row.asDict() for row in spark.sql(engine.load_sql(name), args=params).collect()]
    assert rows_of(got) == rows_of(answer.rows)


@pytest.mark.parametrize("state", ["added", "compacted"])
@pytest.mark.parametrize("case, ask", [c for c in CASES if c[0] in ("diff-merged", "flaky", "slow-4", "trend")],
                         ids=["diff", "flaky", "slow", "trend"])
def test_the_stores_folder_read_whole(spark, runs, run_ids, monkeypatch, state, case, ask):
    """The store's folder as one table (Hive partitions, hidden files passed
    by), kept to the query's runs: the way the README points Spark at a store."""
    from pyspark.sql.functions import col

    root = runs.store if state == "added" else runs.compacted
    answer, (name, params, _, _) = ask_duckdb(monkeypatch, ask, root, run_ids)
    frame = spark.read.parquet(root)
    assert "day" in frame.columns  # the partition column, which no query reads
    frame.filter(col("run_id").isin([e.run_id for e in answer.runs])).createOrReplaceTempView("attempts")
    got = [row.asDict() for row in spark.sql(engine.load_sql(name), args=params).collect()]
    assert rows_of(got) == rows_of(answer.rows)

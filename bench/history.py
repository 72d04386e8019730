"""The run history at scale: a synthetic store of RUNS runs of TESTCASES
testcases, in the store's own layout and schema, and what `history add`,
each query and `history compact` cost on it.

    python bench/history.py build DIR RUNS TESTCASES    the store only
    python bench/history.py RUNS TESTCASES [--add-testcases N] [--repeat K] [--cores N] [--keep DIR]
                                                         build, measure, print a table and one JSON line

The store: one job ("nightly") whose runs are spread evenly over up to 100
days ending yesterday, so that `history compact` takes every day; a file a
run, named and laid out by the history's own functions (store.day_name,
store.run_file_name), under schema.schema (the columns and the footer's
metadata), written with the writer's own options (schema.RUN_FILE_OPTIONS),
row groups of writer.ROWS_PER_GROUP at the most. A run's rows are its
scripts of 100 testcases in order; the
columns are built with pyarrow.compute from arrays made once (the names,
a handful of result and run-time variants), never as Python rows, and the
runs are written by one process per core. Planted: every 97th testcase
flaky (fails every third run), every 89th three times slower in the last
20 runs, every 251st always failing, every 43rd skipped, and a few newly
failing and newly passing in the last run.

Measures, each in a fresh child process (a trampoline starts it and reads
its peak resident memory with getrusage(RUSAGE_CHILDREN)), with the
package's own functions on DuckDB: writer.add_documents of one results
document of about 16 MB (bench/shards.py, ADD_TESTCASES testcases) into the
store, then queries.diff (the last two runs), flaky and slow (the last 20
runs), show (one testcase, the last 20 runs) and trend (every run), on the
store as added and again after compact.compact. Seconds are the call's own
(imports and process start-up are shown apart, as process_s); the files
are in the page cache after the build, so "cold" means a fresh process and
engine, not a cold disk.
"""

import argparse
import datetime
import importlib.util
import json
import math
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

JOB = "nightly"
PER_SCRIPT = 100
MAX_DAYS = 100
RECENT = 20  # the runs flaky and slow look at, and the slowdown's length
# What each measure may take (seconds) and use (bytes).
GOALS = {"add": 0.3, "query": 2.0, "query_compacted": 0.5, "rss": 1 << 30}
ADD_TESTCASES = 41_000  # about 16 MB of results document (bench/shards.py)
QUERIES = ("diff", "flaky", "slow", "show", "trend")


def missing():
    """What the history needs and this interpreter lacks, or None."""
    for name in ("pyarrow", "duckdb"):
        try:
            __import__(name)
        except ImportError:
            return name
    return None


# ---------------------------------------------------------------------------
# the synthetic store

def run_starts(runs, today=None):
    """Each run's start: evenly over up to MAX_DAYS days, the last yesterday."""
    today = today or datetime.date.today()
    days = min(MAX_DAYS, runs)
    per_day = -(-runs // days)
    first = datetime.datetime.combine(today - datetime.timedelta(days=days), datetime.time(0, 0, 1))
    step = datetime.timedelta(seconds=86_000 // per_day)
    return [first + datetime.timedelta(days=r // per_day) + (r % per_day) * step for r in range(runs)]


def planted(testcases):
    """The planted testcases' indexes, by kind."""
    idx = range(testcases)
    return {"flaky": [i for i in idx if i % 97 == 5], "slower": [i for i in idx if i % 89 == 11],
            "failing": [i for i in idx if i % 251 == 7], "skipped": [i for i in idx if i % 43 == 42],
            "newly_failing": [i for i in idx if i % 997 == 3], "newly_passing": [i for i in idx if i % 991 == 4]}


def names(i):
    """(script, testcase, task id, fullid) of testcase i."""
    task = f"s{i // PER_SCRIPT:05d}"
    testcase = f"tc{i % PER_SCRIPT:03d}"
    return f"suite/{task}.py", testcase, task, f"{task}.{testcase}"


class Columns:
    """The arrays a store's runs are made of, each made once; a run's table
    is put together from them with pyarrow.compute."""

    def __init__(self, runs, testcases):
        import pyarrow as pa

        self.pa = pa
        self.runs, self.testcases = runs, testcases
        self.marks = planted(testcases)
        script, testcase, task_id, fullid = zip(*map(names, range(testcases)))
        self.fixed = {"script": pa.array(script, pa.string()), "testcase": pa.array(testcase, pa.string()),
                      "name": pa.array(testcase, pa.string()), "task_id": pa.array(task_id, pa.string()),
                      "fullid": pa.array(fullid, pa.string()),
                      "attempt": pa.array([1] * testcases, pa.int32()),
                      "flaky": pa.array([False] * testcases, pa.bool_())}
        self.base = [0.05 + (i * 7919 % 1000) / 500 for i in range(testcases)]
        offsets, t = [], 0
        for seconds in self.base:
            offsets.append(t)
            t += int(seconds * 3e6)  # started one after another, at most thrice as long
        self.offsets = pa.array(offsets, pa.duration("us"))
        self.zeros = pa.array([0] * testcases, pa.int32())
        self._results, self._runtimes = {}, {}

    def constant(self, value, kind):
        return self.pa.array([value], kind).take(self.zeros)

    def results(self, r):
        """(result, reason) of run r: one of six variants."""
        last = r == self.runs - 1
        key = (r % 3, last)
        if key not in self._results:
            m = self.marks
            fails = set(m["failing"]) | set(m["newly_failing"] if last else m["newly_passing"])
            fails |= {i for i in m["flaky"] if (r + i) % 3 == 0}
            skips = set(m["skipped"])
            values = ["failed" if i in fails else "skipped" if i in skips else "passed"
                      for i in range(self.testcases)]
            reasons = [f"counter {i} out of range" if v == "failed" else None for i, v in enumerate(values)]
            self._results[key] = (self.pa.array(values, self.pa.string()), self.pa.array(reasons, self.pa.string()))
        return self._results[key]

    def runtimes(self, r):
        """Run r's run times: the base times by one of eleven factors, and
        the slower testcases thrice as long in the last RECENT runs."""
        import pyarrow.compute as pc

        recent = r >= self.runs - RECENT
        key = (r % 11, recent)
        if key not in self._runtimes:
            factor = [1 + (r % 11 - 5) / 100] * self.testcases
            if recent:
                for i in self.marks["slower"]:
                    factor[i] *= 3
            self._runtimes[key] = pc.multiply(self.pa.array(self.base), self.pa.array(factor))
        return self._runtimes[key]

    def table(self, r, start, schema_):
        import pyarrow.compute as pc

        pa = self.pa
        run_id = store_module().run_id_of(JOB, start)
        result, reason = self.results(r)
        begin = pa.scalar(start, pa.timestamp("us"))
        values = dict(self.fixed, run_id=self.constant(run_id, pa.string()), job=self.constant(JOB, pa.string()),
                      run_start=self.constant(start, pa.timestamp("us")),
                      shard=self.constant(JOB, pa.string()), host=self.constant("runner-1", pa.string()),
                      result=result, reason=reason, start=pc.add(begin, self.offsets), runtime=self.runtimes(r))
        return pa.Table.from_arrays([values[f.name] for f in schema_], schema=schema_)


def store_module():
    from kivra.reporter.history import store

    return store


_WORK = {}


def _write_runs(job):
    """Writes the runs [lo, hi) of the store (in a worker process)."""
    import pyarrow.parquet as pq

    from kivra.reporter.history import schema, writer

    root, runs, testcases, lo, hi = job
    key = (runs, testcases)
    if key not in _WORK:
        _WORK.clear()
        _WORK[key] = Columns(runs, testcases)
    columns = _WORK[key]
    store = store_module()
    starts = run_starts(runs)
    rows = 0
    for r in range(lo, hi):
        start = starts[r]
        folder = os.path.join(root, store.day_name(start))
        os.makedirs(folder, exist_ok=True)
        schema_ = schema.schema([(store.run_id_of(JOB, start), JOB, start)])
        table = columns.table(r, start, schema_)
        with pq.ParquetWriter(os.path.join(folder, store.run_file_name(JOB, start)), schema_,
                              **schema.RUN_FILE_OPTIONS) as w:
            w.write_table(table, row_group_size=writer.ROWS_PER_GROUP)
        rows += table.num_rows
    return rows


def build_apart(root, runs, testcases, processes=None):
    """build() in a new process: its workers are forked from one that has
    started no threads (pyarrow's and DuckDB's pools start on first use,
    and a fork of a process with threads may deadlock in the child)."""
    argv = [sys.executable, os.path.abspath(__file__), "build", root, str(runs), str(testcases)]
    if processes:
        argv.append(str(processes))
    done = subprocess.run(argv, capture_output=True, text=True, check=True)
    return int(done.stdout.split()[0].replace(",", ""))


def build(root, runs, testcases, processes=None, progress=None):
    """Writes the store at root; returns its rows."""
    os.makedirs(root, exist_ok=True)
    processes = processes or max(1, min(len(os.sched_getaffinity(0)), runs))
    chunk = max(1, min(50, runs // (4 * processes) or 1))
    jobs = [(root, runs, testcases, lo, min(runs, lo + chunk)) for lo in range(0, runs, chunk)]
    if processes == 1:
        return sum(map(_write_runs, jobs))
    total = 0
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        for n, rows in enumerate(pool.imap_unordered(_write_runs, jobs), start=1):
            total += rows
            if progress and n % max(1, len(jobs) // 10) == 0:
                progress(f"{total:,} of {runs * testcases:,} rows written")
    return total


# ---------------------------------------------------------------------------
# one measure, in a child process

def measure_main(argv):
    """`measure WHAT ROOT [ARG]`: one call of the package, timed; prints
    {"seconds", "rows"} as JSON."""
    what, root = argv[0], argv[1]
    from kivra.reporter.history import compact, queries, writer

    t0 = time.perf_counter()
    if what == "add":
        added = writer.add_documents([argv[2]], root)
        seconds = time.perf_counter() - t0
        store = store_module()
        for entry in store.read_catalog(root).runs:
            if entry.run_id in added.added:  # the store is left as it was
                os.unlink(entry.path)
                try:
                    os.rmdir(os.path.dirname(entry.path))
                except OSError:
                    pass
        rows = len(added.added)
    elif what == "compact":
        done = compact.compact(root)
        seconds = time.perf_counter() - t0
        rows = sum(d.rows for d in done.days)
    else:
        ask = {"diff": lambda: queries.diff(root),
               "flaky": lambda: queries.flaky(root, RECENT),
               "slow": lambda: queries.slow(root, RECENT),
               "show": lambda: queries.show(root, *argv[2:4], runs=RECENT),
               "trend": lambda: queries.trend(root)}[what]
        answer = ask()
        seconds = time.perf_counter() - t0
        rows = len(answer.rows)
    print(json.dumps({"seconds": seconds, "rows": rows}))
    return 0


# The child's peak resident memory, read from a process that holds little:
# a child started from the bench itself would count the bench's own pages.
TRAMPOLINE = """
import json, resource, subprocess, sys, time
t0 = time.perf_counter()
done = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, text=True)
wall = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print(json.dumps({"status": done.returncode, "process_s": wall, "rss": peak, "out": done.stdout}))
"""


def child(argv, cores=None):
    """Runs `measure ARGV` in a fresh process (on `cores` cores when
    given); its figures, or RuntimeError with its last line of error."""
    allowed = sorted(os.sched_getaffinity(0))
    pin = set(allowed[:cores]) if cores else None
    done = subprocess.run([sys.executable, "-c", TRAMPOLINE, sys.executable, os.path.abspath(__file__),
                           "measure", *argv], capture_output=True, text=True,
                          preexec_fn=(lambda: os.sched_setaffinity(0, pin)) if pin else None)
    figures = json.loads(done.stdout)
    if figures["status"] != 0:
        lines = done.stderr.strip().splitlines() or ["(nothing on stderr)"]
        raise RuntimeError(f"exit {figures['status']}: {lines[-1]}")
    figures.update(json.loads(figures.pop("out").strip().splitlines()[-1]))
    return figures


def measured(name, argv, goal, repeat, cores=None, budget=60.0, **extra):
    """A row of the bench: the median of up to `repeat` runs of the measure."""
    runs = []
    try:
        while len(runs) < repeat:
            runs.append(child(argv, cores))
            if sum(r["process_s"] for r in runs) > budget:
                break
    except RuntimeError as e:
        return name, {"median": None, "floor": None, "ratio": None, "unit": "s", "runs": len(runs),
                      "skipped": f"{argv[0]} failed: {e}"}
    med = statistics.median(r["seconds"] for r in runs)
    peak = max(r["rss"] for r in runs)
    verdict = []
    if goal is not None:
        verdict.append(f"{'meets' if med <= goal else 'MISSES'} <= {goal:g} s")
    verdict.append(f"max RSS {peak / 1e6:,.0f} MB ({'meets' if peak <= GOALS['rss'] else 'MISSES'} <= 1 GB)")
    out = {"median": med, "floor": None, "ratio": None, "unit": "s", "runs": len(runs), "goal_s": goal,
           "process_s": statistics.median(r["process_s"] for r in runs), "max_rss_bytes": peak,
           "answer_rows": runs[-1]["rows"], "meets": (goal is None or med <= goal) and peak <= GOALS["rss"]}
    out.update(extra)
    out["note"] = "; ".join([f"process {out['process_s']:.2f} s", *verdict]
                            + ([extra["what"]] if "what" in extra else []))
    return name, out


def document(folder, testcases):
    """A results document of that many testcases (about 390 bytes each)."""
    # By its path: the tests' support has a module of the same name.
    found = importlib.util.spec_from_file_location("bench_shards", os.path.join(HERE, "shards.py"))
    shards = importlib.util.module_from_spec(found)
    found.loader.exec_module(shards)
    (path,) = shards.write_set(folder, 1, testcases)
    return path


def row_names(suffix=""):
    """The bench's rows at one size, in the order measured."""
    return ([f"history_build{suffix}", f"history_add{suffix}"] + [f"history_{q}{suffix}" for q in QUERIES]
            + [f"history_compact{suffix}"] + [f"history_{q}_compacted{suffix}" for q in QUERIES])


def skipped_row():
    """One row that says why there are no history rows, or None when the
    history's libraries are there."""
    lacking = missing()
    if lacking is None:
        return None
    return "history", {"median": None, "floor": None, "ratio": None, "unit": "s", "runs": 0,
                       "skipped": f"history rows skipped: {lacking} is not installed "
                                  "(pip install 'kivra-reporter[history]')"}


def bench(runs, testcases, add_testcases, repeat=3, cores=None, suffix="", keep=None, progress=None,
          only=None):
    """Builds the store and measures on it: the bench's rows, (name, dict)."""
    wanted = [n for n in row_names(suffix) if only is None or n in only]
    if not wanted:
        return []
    lacking = skipped_row()
    if lacking:
        return [lacking]
    say = progress or (lambda text: None)
    base = keep or tempfile.mkdtemp(prefix="kivra-history-bench-")
    root = os.path.join(base, "store")
    rows = []
    try:
        say(f"history{suffix}: building {runs:,} runs x {testcases:,} testcases")
        t0 = time.perf_counter()
        total = build_apart(root, runs, testcases)
        built = time.perf_counter() - t0
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
        rows.append((f"history_build{suffix}", {
            "median": built, "floor": None, "ratio": None, "unit": "s", "runs": 1, "rows": total, "bytes": size,
            "note": f"{total:,} rows in {runs:,} files, {size / 1e6:,.0f} MB ({size / total:.1f} bytes a row), "
                    f"{len(os.sched_getaffinity(0))} processes"}))
        doc = document(base, add_testcases)
        where = f"{os.path.getsize(doc) / 1e6:.1f} MB document, {add_testcases:,} testcases"
        say(f"history{suffix}: add ({where})")
        rows.append(measured(f"history_add{suffix}", ["add", root, doc], GOALS["add"], repeat, cores, what=where))
        show = names(planted(testcases)["flaky"][0] if testcases > 5 else 0)[:2]
        for state in ("", "_compacted"):
            if state:
                say(f"history{suffix}: compact")
                rows.append(measured(f"history_compact{suffix}", ["compact", root], None, 1, cores))
            for q in QUERIES:
                say(f"history{suffix}: {q}{state}")
                argv = [q, root] + (list(show) if q == "show" else [])
                rows.append(measured(f"history_{q}{state}{suffix}", argv,
                                     GOALS["query_compacted" if state else "query"], repeat, cores))
    finally:
        if keep is None:
            shutil.rmtree(base, ignore_errors=True)
    return [r for r in rows if r[0] in wanted]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "measure":
        return measure_main(argv[1:])
    if argv and argv[0] == "build":
        root, runs, testcases = argv[1], int(argv[2]), int(argv[3])
        processes = int(argv[4]) if len(argv) > 4 else None
        print(f"{build(root, runs, testcases, processes):,} rows")
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("runs", type=int)
    ap.add_argument("testcases", type=int)
    ap.add_argument("--add-testcases", type=int, default=ADD_TESTCASES)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each measure (the median is quoted)")
    ap.add_argument("--cores", type=int, help="pin each measure to this many cores (default: all)")
    ap.add_argument("--keep", metavar="DIR", help="build in DIR and keep it (default: a temporary folder)")
    args = ap.parse_args(argv)
    rows = bench(args.runs, args.testcases, args.add_testcases, args.repeat, args.cores, keep=args.keep,
                 progress=lambda text: print(text, file=sys.stderr, flush=True))
    for name, r in rows:
        med = "-" if r["median"] is None or math.isnan(r["median"]) else f"{r['median']:.3f} s"
        print(f"{name:<28} {med:>10}  {r.get('note') or r.get('skipped') or ''}")
    print(json.dumps(dict(rows), default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())

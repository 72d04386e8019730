"""Benchmarks of the reporter modules, each against a floor measured in the
same run.

    python bench/run.py [--quick] [--big] [--runs N] [--only NAME,...]

record, record_py, dump_json, dump_yaml, xml, to_junit and to_html are
measured at three sizes: 20, 200 and 2,000 scripts of 50 testcases (3,060,
30,600 and 306,000 sections; with --big also 6,536 scripts, 1,000,008
sections; with --quick 1, 2 and 4 scripts). Each group of them (record;
record_py; dump_json and dump_yaml; xml; the exports) runs at each size in a
fresh child process that records the job and holds only what its workloads
read, so that no size runs on the heap an earlier one left (its freed
arenas, its objects in the collector's generations). Each of these rows
gives the cost in us a section, with its floor's; the record rows also the
nodes' own cost: record less its floor and the job's own code on no-op
nodes, the job's log writes (in both) taken off once. Below the table, the
per-section costs side by side and their growth: the largest over the
smallest across the sizes. --runs N is the runs at 30,600 sections;
three times as many at the smaller size, at most MIN_RUNS at the bigger ones,
where a floor that has spent the time budget runs once. The JSON line keeps
each row at 30,600 sections (306 with --quick) as it was, with "sizes" (each
size's row, by its number of sections as a string), "growth" and
"floor_growth" (and "own_growth" for record) added. The other workloads are
measured at 30,600 sections, or at the sizes they name.

Workloads (the job is bench/job.py: SCRIPTS script runs of TESTCASES
testcases with two steps each, a common setup and cleanup and a plugin):

record      recording the job. Floor: the calls into the framework layer
            (get_time, recursive_update, result values, result counters), the
            os.path calls (getsize, basename) and the job's own log writes,
            timed alone for the same number of calls with the same arguments.
            No implementation can avoid those. Shown beside it: the job's own
            code run on nodes that do nothing.
dump_json   Campaign.dump_json(). Floor: json.dumps of the same document as
            plain data (json.loads of our text).
dump_yaml   Campaign.dump_yaml(). Floor: yaml.dump of that plain data with
            libyaml's CSafeDumper and default_flow_style=False.
xml         Chronicle(logsdir, campaign).generate_xml(None, None). Floor:
            ET.tostring of the legacy builder's DOM of the same tree.
record_py   recording the job, against the same job recorded with the plain
            Python model of the nodes in tests/support/pymodel.py (a straightforward
            implementation of the same operations, on the same framework).
journal     recording the job with the journal on (KIVRA_REPORTER_JOURNAL,
            sync none, in the temporary folder). Floor: recording it with the
            journal off. Also shown: the journal's bytes per section.
recover     kivra.reporter.journal.recover() of that journal (the tree rebuilt
            and its JSON document written). Floor: json.loads of each of the
            journal's lines alone. Also shown: the whole recover command
            (YAML and the two XML reports too).
to_junit    kivra.reporter.export.to_junit of the job's document (parsed
            results.json), with the file's size. Floor: ET.tostring of the
            element tree of that same file, parsed beforehand.
to_html     kivra.reporter.export.to_html of that document, with the page's
            size and bytes per section. Floor: json.dumps of the page's data
            alone, which every page carrying that data must write.
memory      peak resident memory growth per recorded section, native
            allocations included, in a fresh process recording 100,000
            sections. Floor: the growth of loading the job's document as plain
            data.
memory_10x  the same at ten times the size (--big), to show linear growth.
merge       `kivra-report merge` of a sharded run (bench/shards.py: SHARDS
            documents of 1,000 testcases, rerun failures in every shard), in
            a child process on one core: seconds, us per testcase and the
            child's peak resident memory. merge_10x: ten times the shards;
            merge_100x (--big): a hundred times, the 1,000,000 testcases of
            the goal (< 60 s, < 500 MB).
merged_junit, merged_ctrf, merged_html (and _10x, _100x)
            `kivra-report junit`, `ctrf` and `html` of each merged document
            (--no-logs), measured the same way, with the same goal each.
history_*   the run history (bench/history.py): a synthetic store of
            200 runs of 1,000 testcases (with --big also history_*_big:
            10,000 runs of 10,000 testcases, 100,000,000 rows) built in the
            store's layout; then, each in a fresh child process with its
            peak memory, `history add` of a 16 MB results document (goal
            <= 0.3 s), diff, flaky, slow, show and trend on the store as
            added (goal <= 2 s each), `history compact`, and the queries
            again (goal <= 0.5 s each); every one within 1 GB. Skipped, in
            one line, without pyarrow and duckdb.

Times are medians of several runs; absolute figures drift on shared
machines, the ratios much less. The result is printed as a table and as one
JSON line, the last line of the output.
"""

import argparse
import collections
import contextlib
import copy
import genericpath
import gc
import io
import json
import math
import os
import posixpath
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import history as history_bench  # noqa: E402
import job  # noqa: E402
import shards  # noqa: E402

import kivra.results  # noqa: E402
import kivra.utils.dicts  # noqa: E402
import kivra.utils.utils  # noqa: E402

FULL = {"scripts": 200, "testcases": 50, "memory_sections": 100_000, "runs": 5,
        "sizes": (20, 200, 2000),
        "shards": 10, "shard_testcases": 1000,
        "history_runs": 200, "history_testcases": 1000, "history_add_testcases": history_bench.ADD_TESTCASES}
QUICK = {"scripts": 2, "testcases": 50, "memory_sections": 1_000, "runs": 3,
         "sizes": (1, 2, 4),
         "shards": 2, "shard_testcases": 100,
         "history_runs": 30, "history_testcases": 100, "history_add_testcases": 200}
# --big adds this many scripts to the sizes: 1,000,008 sections.
BIG_SCRIPTS = 6536
# --big: the history's store at the size of its goals.
HISTORY_BIG = {"history_runs": 10_000, "history_testcases": 10_000,
               "history_add_testcases": history_bench.ADD_TESTCASES}
# A workload stops adding runs once it has spent this long (seconds), after
# at least MIN_RUNS.
TIME_BUDGET = 60.0
MIN_RUNS = 3
# Runs at a size smaller than the reference one (cfg["scripts"]), as a
# multiple of the runs there: short runs are the noisiest, and the growth
# across sizes is read from their medians.
SMALL_RUNS_FACTOR = 3

# The workloads measured at every size, by the child process that measures
# them: each child records the job (or not) and holds only what its
# workloads read.
SIZED_GROUPS = (("record", ("record",)), ("record_py", ("record_py",)),
                ("dump", ("dump_json", "dump_yaml")), ("xml", ("xml",)),
                ("exports", ("to_junit", "to_html")))
SIZED = tuple(name for _, names in SIZED_GROUPS for name in names)


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def paired_runs(ours, floor, runs, budget=TIME_BUDGET, floor_runs=None):
    """Alternates runs of ours and of the floor; returns both lists of times.
    Once past the budget it stops after MIN_RUNS of ours; the floor, once
    past it, stops after floor_runs of its own (by default it runs with each
    of ours): at the big sizes one run of a slow floor takes as long as all
    of ours."""
    a, b = [], []
    spent = 0.0
    floor_min = runs if floor_runs is None else floor_runs
    for _ in range(runs):
        a.append(timed(ours))
        spent += a[-1]
        if floor and (len(b) < floor_min or spent <= budget):
            b.append(timed(floor))
            spent += b[-1]
        if spent > budget and len(a) >= MIN_RUNS:
            break
    return a, b if floor else [math.nan] * len(a)


def row(name, ours, floor, unit, **extra):
    med = statistics.median(ours) if ours and not any(map(math.isnan, ours)) else None
    fmed = statistics.median(floor) if floor and not any(map(math.isnan, floor)) else None
    out = {"median": med, "floor": fmed, "ratio": med / fmed if fmed else None,
           "unit": unit, "runs": len(ours), "floor_runs": len(floor) if fmed else 0}
    out.update(extra)
    return name, out


# ---------------------------------------------------------------------------
# record: the job, and the framework and os.path calls it makes

def framework_functions():
    """{code object: (category, function to replay the call with)}"""
    watched = {}

    def add(category, fn, replay=None):
        watched[fn.__code__] = (category, replay or fn)

    add("get_time", kivra.utils.utils.get_time)
    add("recursive_update", kivra.utils.dicts.recursive_update)
    add("getsize", genericpath.getsize)
    add("basename", posixpath.basename)
    for category, cls in (("results", kivra.results.TestResult),
                          ("counters", kivra.results.ResultCounter)):
        for name, attr in vars(cls).items():
            if isinstance(attr, property):
                add(category, attr.fget)
            elif isinstance(attr, (classmethod, staticmethod)):
                add(category, attr.__func__,
                    (lambda f: lambda *a: f(*a))(attr.__func__))
            elif callable(attr) and hasattr(attr, "__code__"):
                if name == "__init__":
                    # Constructing is what the reporter does: replay that.
                    add(category, attr, (lambda c: lambda self, *a: c(*a))(cls))
                else:
                    add(category, attr)
    return watched


def capture_calls(record):
    """Runs record() under a profiler; returns the outermost calls into the
    watched functions as (category, function, arguments), arguments copied
    as they were at the call."""
    watched = framework_functions()
    calls = []
    depth = 0

    def prof(frame, event, arg):
        nonlocal depth
        code = frame.f_code
        if code not in watched:
            return
        if event == "call":
            if depth == 0:
                loc = frame.f_locals
                n = code.co_argcount + code.co_kwonlyargcount
                args = []
                for name in code.co_varnames[:n]:
                    v = loc[name]
                    # recursive_update changes its target in place: replay it
                    # on a copy of what the target held then.
                    args.append(copy.copy(v) if isinstance(v, dict) else v)
                category, fn = watched[code]
                calls.append((category, fn, tuple(args)))
            depth += 1
        elif event == "return":
            depth -= 1

    sys.setprofile(prof)
    try:
        record()
    finally:
        sys.setprofile(None)
    return calls


def replay_floor(calls, sections, log_dir):
    """Time of the captured calls replayed alone, by category, plus the job's
    log writes (one chunk per section)."""
    by_cat = collections.defaultdict(list)
    for category, fn, args in calls:
        by_cat[category].append((fn, args))
    times = {}
    for category, items in by_cat.items():
        # Fresh copies: replayed calls may change their dict arguments.
        prepared = [(fn, tuple(copy.copy(a) if isinstance(a, dict) else a for a in args))
                    for fn, args in items]

        def run(prepared=prepared):
            for fn, args in prepared:
                fn(*args)

        def loop(prepared=prepared):
            for fn, args in prepared:
                pass

        times[category] = max(0.0, timed(run) - timed(loop))
    fd = os.open(os.path.join(log_dir, "floor.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        chunk = job.LOG_CHUNK
        times["log writes"] = timed(lambda: [os.write(fd, chunk) for _ in range(sections)])
    finally:
        os.close(fd)
    return times


def bench_record(cfg, runs, floor_runs=None):
    scripts, testcases = cfg["scripts"], cfg["testcases"]
    sections = scripts * job.sections_per_script(testcases)
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    try:
        def fresh_dir():
            d = tempfile.mkdtemp(dir=base)
            return d

        ours, floors, parts, driver = [], [], collections.defaultdict(list), []
        spent = 0.0
        for _ in range(runs):
            d = fresh_dir()
            ours.append(timed(lambda: job.record_job(d, scripts, testcases)))
            shutil.rmtree(d)
            d = fresh_dir()
            driver.append(timed(lambda: job.record_job(d, scripts, testcases, job.NullNode)))
            shutil.rmtree(d)
            spent += ours[-1] + driver[-1]
            if spent > TIME_BUDGET and len(ours) >= MIN_RUNS:
                break
        # The calls are captured only after the job was timed: held while it
        # runs (2.4 million at 306,000 sections), they would make the
        # collector's full passes rarer and hide what the job's size costs.
        calls = capture_calls(lambda: job.record_job(fresh_dir(), scripts, testcases))
        counts = collections.Counter(c for c, _, _ in calls)
        floor_min = len(ours) if floor_runs is None else min(floor_runs, len(ours))
        spent = 0.0
        while len(floors) < floor_min or (spent <= TIME_BUDGET and len(floors) < len(ours)):
            d = fresh_dir()
            f = replay_floor(calls, sections, d)
            shutil.rmtree(d)
            for k, v in f.items():
                parts[k].append(v)
            floors.append(sum(f.values()))
            spent += floors[-1]
        del calls
        per = {k: statistics.median(v) / sections * 1e6 for k, v in parts.items()}
        # The job's own code (its calls, arguments and log writes, run on
        # nodes that do nothing) is shown beside the floor, not in it.
        return row("record", ours, floors, "s", sections=sections,
                   us_per_section=statistics.median(ours) / sections * 1e6,
                   job_code_us_per_section=statistics.median(driver) / sections * 1e6,
                   floor_us_per_section_by_part=per, calls=dict(counts))
    finally:
        shutil.rmtree(base, ignore_errors=True)


def bench_record_python(cfg, runs, floor_runs=None):
    """The native nodes against the plain Python model, on the same job."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
    import pymodel

    scripts, testcases = cfg["scripts"], cfg["testcases"]
    sections = scripts * job.sections_per_script(testcases)
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    try:
        def record(campaign_cls):
            d = tempfile.mkdtemp(dir=base)
            job.record_job(d, scripts, testcases, campaign_cls)
            shutil.rmtree(d)

        ours, floor = paired_runs(lambda: record(job.Campaign), lambda: record(pymodel.Campaign), runs,
                                  floor_runs=floor_runs)
        return row("record_py", ours, floor, "s", sections=sections,
                   note="floor: the plain Python model of the nodes")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---------------------------------------------------------------------------
# the journal

def bench_journal(cfg, runs, only):
    from kivra.reporter import journal

    scripts, testcases = cfg["scripts"], cfg["testcases"]
    sections = scripts * job.sections_per_script(testcases)
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    path = os.path.join(base, "job.journal")
    saved = os.environ.pop("KIVRA_REPORTER_JOURNAL", None)
    rows = []
    try:
        def record(on, keep=False):
            """Records the job; with keep, returns its results JSON text."""
            d = tempfile.mkdtemp(dir=base)
            if on:
                # A journal is never written over an earlier one.
                if os.path.exists(path):
                    os.unlink(path)
                os.environ["KIVRA_REPORTER_JOURNAL"] = path
            try:
                c = job.record_job(d, scripts, testcases)
                return c.dump_json() if keep else None
            finally:
                os.environ.pop("KIVRA_REPORTER_JOURNAL", None)
                shutil.rmtree(d)

        if "journal" in only:
            on, off = paired_runs(lambda: record(True), lambda: record(False), runs)
            # The goal besides the cost: the job's document comes back byte for byte.
            live = record(True, keep=True)
            identical = journal.recover(path) == live
            size = os.path.getsize(path)
            rows.append(row("journal", on, off, "s", sections=sections, bytes=size,
                            bytes_per_section=size / sections, recovers_identical=identical,
                            note="floor: the journal off; recovered "
                                 + ("byte-identical" if identical else "DIFFERENT")))
        if "recover" in only:
            if not os.path.exists(path):
                record(True)

            def parse_lines():
                # The records after the header page, up to the committed length.
                with open(path, "rb") as f:
                    raw = f.read()
                end = int.from_bytes(raw[4088:4096], "little") or len(raw)
                for line in raw[4096:end].splitlines():
                    json.loads(line)

            a, b = paired_runs(lambda: journal.recover(path), parse_lines, runs)
            out = tempfile.mkdtemp(dir=base)
            from kivra.reporter import _cli

            with contextlib.redirect_stdout(io.StringIO()):
                whole = timed(lambda: _cli.main(["recover", path, "--out", out]))
            rows.append(row("recover", a, b, "s", sections=sections, command_s=whole,
                            note=f"floor: json.loads of each line; the whole command "
                                 f"(YAML and XML too) {whole:.2f} s"))
    finally:
        if saved is not None:
            os.environ["KIVRA_REPORTER_JOURNAL"] = saved
        shutil.rmtree(base, ignore_errors=True)
    return rows


# ---------------------------------------------------------------------------
# documents and XML

def bench_documents(group, cfg, runs, only, floor_runs=None):
    """The document workloads of one group (dump, xml or exports), on the
    job recorded here; each group holds only what it reads."""
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    try:
        c = job.record_job(base, cfg["scripts"], cfg["testcases"])
        if group == "xml":
            return [bench_xml(c, base, runs, floor_runs)] if "xml" in only else []
        plain = json.loads(c.dump_json())
        if group == "exports":
            # The exports read the document, never the tree.
            del c
            gc.collect()
            return bench_exports(plain, cfg, runs, only, floor_runs)
        return bench_dumps(c, plain, runs, only, floor_runs)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def bench_dumps(c, plain, runs, only, floor_runs):
    import yaml

    rows = []
    if "dump_json" in only:
        a, b = paired_runs(c.dump_json, lambda: json.dumps(plain), runs, floor_runs=floor_runs)
        rows.append(row("dump_json", a, b, "s", bytes=len(c.dump_json())))
    if "dump_yaml" in only:
        dumper = getattr(yaml, "CSafeDumper", None)
        note = "libyaml CSafeDumper" if dumper else "no libyaml: SafeDumper floor"
        dumper = dumper or yaml.SafeDumper
        a, b = paired_runs(c.dump_yaml, lambda: yaml.dump(plain, Dumper=dumper, default_flow_style=False),
                           runs, floor_runs=floor_runs)
        rows.append(row("dump_yaml", a, b, "s", note=note))
    return rows


def bench_xml(c, base, runs, floor_runs=None):
    try:
        from kivra.reporter.chronicle import Chronicle
    except ImportError as e:
        return row("xml", [math.nan], None, "s", skipped=f"chronicle not available: {e}")
    import xml.etree.ElementTree as ET

    logs = tempfile.mkdtemp(dir=base)

    def floor_dom():
        import kivra.dossil.campaign

        ch = Chronicle(logs, c)
        ch.dossil.campaign = kivra.dossil.campaign.Campaign()
        ch._handle_campaign(ch.dossil.campaign, c)
        return ch.dossil.generate_dom()

    try:
        dom = floor_dom()
        floor = lambda: ET.tostring(dom, encoding="utf-8")  # noqa: E731
        note = None
    except Exception as e:  # the builder's DOM is only the floor's input
        floor, note = None, f"no floor: {type(e).__name__}: {e}"
    a, b = paired_runs(lambda: Chronicle(logs, c).generate_xml(None, None), floor, runs, floor_runs=floor_runs)
    extra = {"note": note} if note else {}
    return row("xml", a, b if floor else None, "s", **extra)


def bench_exports(plain, cfg, runs, only, floor_runs=None):
    import xml.etree.ElementTree as ET

    from kivra.reporter import export

    sections = cfg["scripts"] * job.sections_per_script(cfg["testcases"])
    rows = []
    if "to_junit" in only:
        tree = ET.fromstring(export.to_junit(plain))
        a, b = paired_runs(lambda: export.to_junit(plain), lambda: ET.tostring(tree, encoding="utf-8"), runs,
                           floor_runs=floor_runs)
        del tree
        size = len(export.to_junit(plain))
        rows.append(row("to_junit", a, b, "s", bytes=size, bytes_per_section=size / sections))
    if "to_html" in only:
        data = export._page_data(plain["report"])
        a, b = paired_runs(lambda: export.to_html(plain),
                           lambda: json.dumps(data, ensure_ascii=False, separators=(",", ":")), runs,
                           floor_runs=floor_runs)
        del data
        size = len(export.to_html(plain))
        rows.append(row("to_html", a, b, "s", bytes=size, bytes_per_section=size / sections))
    return rows


# ---------------------------------------------------------------------------
# every size: each workload group at each size in a child process of its own

def size_runs(scripts, reference, runs):
    """(runs of ours, least runs of the floor) at a size of SCRIPTS scripts:
    more below the reference size, where runs are short and noisy; at most
    MIN_RUNS above it, the floor then at least once, so that a full run
    stays within about a quarter of an hour."""
    if scripts < reference:
        return runs * SMALL_RUNS_FACTOR, None
    if scripts > reference:
        return min(runs, MIN_RUNS), 1
    return runs, None


def sized_child(group, names, scripts, testcases, runs, floor_runs):
    """Runs one group at one size in a fresh interpreter (on this process's
    cores); returns its rows."""
    argv = [sys.executable, os.path.abspath(__file__), "--child", group, "--only", ",".join(names),
            "--scripts", str(scripts), "--testcases", str(testcases), "--runs", str(runs)]
    if floor_runs is not None:
        argv += ["--floor-runs", str(floor_runs)]
    done = subprocess.run(argv, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        why = f"child process for {group} failed (exit {done.returncode})"
        return [row(name, [math.nan], None, "s", skipped=why) for name in names]
    line = done.stdout.strip().splitlines()[-1]
    # Each child's figures as it ends: a long run stopped later (the big
    # sizes, when memory runs short) keeps what it measured.
    print(f"measured {group} at {scripts} scripts: {line}", file=sys.stderr, flush=True)
    return [tuple(r) for r in json.loads(line)]


def child_main(args):
    cfg = {"scripts": args.scripts, "testcases": args.testcases}
    only = set(args.only.split(","))
    if args.child == "record":
        rows = [bench_record(cfg, args.runs, args.floor_runs)]
    elif args.child == "record_py":
        rows = [bench_record_python(cfg, args.runs, args.floor_runs)]
    else:
        rows = bench_documents(args.child, cfg, args.runs, only, args.floor_runs)
    print(json.dumps(rows))
    return 0


def per_section(name, r, sections):
    """Adds the per-section figures (us a section) to a row of one size."""
    r["sections"] = sections
    for key, source in (("us_per_section", "median"), ("floor_us_per_section", "floor")):
        r[key] = r[source] / sections * 1e6 if r.get(source) is not None else None
    if name == "record" and r["us_per_section"] is not None and r["floor"] is not None:
        # The nodes' own cost: what is left of recording without the floor
        # and the job's own code. The job's log writes are in both, so they
        # are taken off once (own_us_per_section_writes_twice takes them off
        # twice, as record minus the whole floor minus the job's code).
        parts = r["floor_us_per_section_by_part"]
        r["own_us_per_section"] = (r["us_per_section"] - r["floor_us_per_section"]
                                   + parts.get("log writes", 0.0) - r["job_code_us_per_section"])
        r["own_us_per_section_writes_twice"] = r["own_us_per_section"] - parts.get("log writes", 0.0)
    return r


def growth(values):
    """The largest over the smallest, less one (0.07 for 7% apart)."""
    values = [v for v in values if v is not None and v > 0]
    return max(values) / min(values) - 1 if len(values) > 1 else None


def bench_sizes(cfg, runs, only, sizes, progress):
    """{workload: row at the reference size with "sizes" (each size's row by
    its section count, as a string) and the growth across them}."""
    testcases = cfg["testcases"]
    by_size = collections.defaultdict(dict)
    for group, names in SIZED_GROUPS:
        names = [name for name in names if name in only]
        if not names:
            continue
        # A group's sizes one after the other, so that the machine's drift
        # comes between workloads rather than between the sizes compared.
        for scripts in sizes:
            sections = scripts * job.sections_per_script(testcases)
            progress(f"{', '.join(names)} at {sections:,} sections")
            n, floor_runs = size_runs(scripts, cfg["scripts"], runs)
            for name, r in sized_child(group, names, scripts, testcases, n, floor_runs):
                by_size[name][sections] = per_section(name, r, sections)
    out = {}
    reference = cfg["scripts"] * job.sections_per_script(testcases)
    for name in SIZED:
        if name not in by_size:
            continue
        rows = by_size[name]
        r = dict(rows.get(reference) or next(iter(rows.values())))
        r["sizes"] = {str(k): v for k, v in sorted(rows.items())}
        r["growth"] = growth([v["us_per_section"] for v in rows.values()])
        r["floor_growth"] = growth([v["floor_us_per_section"] for v in rows.values()])
        if name == "record":
            r["own_growth"] = growth([v.get("own_us_per_section") for v in rows.values()])
        out[name] = r
    return out


# ---------------------------------------------------------------------------
# memory

def memory_run(mode, logdir, scripts, testcases, document):
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "job.py"), mode, logdir, str(scripts), str(testcases),
         document],
        check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def bench_memory(name, sections_wanted, testcases, runs):
    scripts = max(1, math.ceil(sections_wanted / job.sections_per_script(testcases)))
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    try:
        ours, floor = [], []
        document = os.path.join(base, "document.json")
        spent = 0.0
        for _ in range(runs):
            t0 = time.perf_counter()
            logdir = tempfile.mkdtemp(dir=base)
            r = memory_run("record", logdir, scripts, testcases, document)
            shutil.rmtree(logdir)
            p = memory_run("plain", base, scripts, testcases, document)
            ours.append(r["grown"] / r["sections"])
            floor.append(p["grown"] / p["sections"])
            spent += time.perf_counter() - t0
            if spent > TIME_BUDGET and len(ours) >= MIN_RUNS:
                break
        return row(name, ours, floor, "bytes/section", sections=scripts * job.sections_per_script(testcases))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---------------------------------------------------------------------------
# merge of sharded runs, and the exports of the merged document

# What a merge of 1,000,000 testcases, and each export of its document, may
# take on one core.
GOAL = {"testcases": 1_000_000, "seconds": 60.0, "rss_bytes": 500e6}
SCALES = (("", 1), ("_10x", 10), ("_100x", 100))
EXPORTS = (("junit", ["--no-logs"]), ("ctrf", []), ("html", ["--no-logs"]))


def shard_rows(big):
    """The merge workloads' names, with their scale."""
    return [(f"{kind}{suffix}", scale) for suffix, scale in SCALES if big or scale < 100
            for kind in ["merge"] + [f"merged_{name}" for name, _ in EXPORTS]]


def kivra_report():
    script = os.path.join(os.path.dirname(sys.executable), "kivra-report")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "kivra.reporter"]


# Starts the command from a small process and reports its wall time, exit
# status and peak memory. A child exec'd straight from this process would
# count this process's own resident memory at the fork in its peak.
TRAMPOLINE = """
import os, sys, time
t0 = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
print(time.perf_counter() - t0, os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)
"""


def one_core_run(argv):
    """Runs argv in a child process pinned to one core; returns its wall
    seconds and peak resident memory (bytes), or raises with its error."""
    cpu = min(os.sched_getaffinity(0))
    done = subprocess.run([sys.executable, "-c", TRAMPOLINE, *argv], capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    seconds, status, peak = done.stdout.split()
    if int(status) != 0:
        lines = done.stderr.strip().splitlines() or ["(nothing on stderr)"]
        raise RuntimeError(f"exit {status}: {lines[-1]}")
    return float(seconds), int(peak)


def command_row(name, argv, testcases, runs, budget=TIME_BUDGET):
    times, peaks = [], []
    try:
        while len(times) < runs:
            seconds, peak = one_core_run(argv)
            times.append(seconds)
            peaks.append(peak)
            if sum(times) > budget:
                break
    except RuntimeError as e:
        return row(name, [math.nan], None, "s", testcases=testcases, skipped=f"{argv[1]} failed: {e}")
    med = statistics.median(times)
    us = med / testcases * 1e6
    at_goal = us * GOAL["testcases"] / 1e6
    if testcases >= GOAL["testcases"]:
        met = med < GOAL["seconds"] and max(peaks) < GOAL["rss_bytes"]
        verdict = "meets" if met else "MISSES"
        note = f"{verdict} the goal for {testcases:,} testcases (< 60 s, < 500 MB)"
    else:
        note = f"at this rate {GOAL['testcases']:,} testcases take {at_goal:.1f} s (goal < 60 s, < 500 MB)"
    return row(name, times, None, "s", testcases=testcases, us_per_testcase=us,
               max_rss_bytes=max(peaks), note=f"{us:.1f} us/testcase, max RSS {max(peaks) / 1e6:.0f} MB; {note}")


def bench_merge(cfg, runs, only, big):
    rows = []
    wanted = [(name, scale) for name, scale in shard_rows(big) if name in only]
    base = tempfile.mkdtemp(prefix="kivra-bench-")
    try:
        for suffix, scale in SCALES:
            names = [name for name, s in wanted if s == scale]
            if not names:
                continue
            count = cfg["shards"] * scale
            # The biggest set once: a run of it takes about as long as the budget.
            repeat = 1 if scale == 100 else runs
            testcases = count * cfg["shard_testcases"]
            folder = tempfile.mkdtemp(dir=base)
            shards.write_set(folder, count, cfg["shard_testcases"])
            merged = os.path.join(base, "merged.json")
            # The exports read the merged document: merged once, measured or not.
            argv = kivra_report() + ["merge", folder, "-o", merged]
            if f"merge{suffix}" in names:
                rows.append(command_row(f"merge{suffix}", argv, testcases, repeat))
            else:
                one_core_run(argv)
            shutil.rmtree(folder)
            for export, options in EXPORTS:
                name = f"merged_{export}{suffix}"
                if name in names:
                    out = os.path.join(base, f"out.{export}")
                    rows.append(command_row(name, kivra_report() + [export, merged, "-o", out] + options,
                                            testcases, repeat))
                    if os.path.exists(out):
                        os.unlink(out)
            os.unlink(merged)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return rows


# ---------------------------------------------------------------------------
# the run history

def history_names(big):
    return history_bench.row_names() + (history_bench.row_names("_big") if big else [])


def bench_history(cfg, runs, only, big):
    wanted = set(history_names(big)) & only
    if not wanted:
        return []
    lacking = history_bench.skipped_row()
    if lacking:
        return [lacking]
    rows = []
    for suffix, size in [("", cfg)] + ([("_big", HISTORY_BIG)] if big else []):
        # The big store once: a run of each measure is a fair figure there.
        rows += history_bench.bench(size["history_runs"], size["history_testcases"], size["history_add_testcases"],
                                    repeat=1 if suffix else runs, suffix=suffix, only=wanted,
                                    progress=lambda text: print(text, file=sys.stderr, flush=True))
    return rows


# ---------------------------------------------------------------------------

def fmt(v, unit):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if unit == "s":
        if v >= 1:
            return f"{v:.2f} s"
        return f"{v * 1e3:.2f} ms" if v < 0.01 else f"{v * 1e3:.1f} ms"
    return f"{v:,.0f} B"


def ratio_text(v):
    if v is None:
        return "-"
    return f"{v:.3f}" if v < 0.1 else f"{v:.2f}"


def percent(g):
    return "-" if g is None else f"+{g * 100:.0f}%"


def row_notes(name, r):
    notes = []
    if r.get("us_per_section") is not None:
        floor = r.get("floor_us_per_section")
        notes.append(f"{r['us_per_section']:.2f} us/section"
                     + (f" (floor {floor:.2f})" if floor is not None else ""))
    if name == "record" and r.get("median") is not None:
        if r.get("own_us_per_section") is not None:
            notes.append(f"nodes' own {r['own_us_per_section']:.2f}")
        notes.append(f"job's own code on no-op nodes {r['job_code_us_per_section']:.2f}; floor "
                     + ", ".join(f"{k} {v:.2f}" for k, v in sorted(r["floor_us_per_section_by_part"].items())))
    if "bytes_per_section" in r:
        notes.append(f"{r['bytes'] / 1e6:.2f} MB, {r['bytes_per_section']:.1f} bytes/section")
    for key in ("note", "skipped"):
        if r.get(key):
            notes.append(r[key])
    return "; ".join(notes)


def print_tables(results):
    """The table of every row (each size of the sized workloads on a line of
    its own), then the per-section figures side by side with their growth."""
    lines = []
    for name, r in results:
        for one in (r["sizes"].values() if "sizes" in r else [r]):
            lines.append((name, one))
    width = max(12, *(len(name) for name, _ in results))
    print(f"{'workload':<{width}} {'sections':>9} {'ours':>11} {'floor':>11} {'ratio':>7} {'runs':>5}  notes")
    for name, r in lines:
        ratio = ratio_text(r["ratio"])
        runs = str(r["runs"])
        if r.get("floor_runs") and r["floor_runs"] != r["runs"]:
            runs += f"/{r['floor_runs']}"
        sections = f"{r['sections']:,}" if isinstance(r.get("sections"), int) else "-"
        print(f"{name:<{width}} {sections:>9} {fmt(r['median'], r['unit']):>11} "
              f"{fmt(r['floor'], r['unit']):>11} {ratio:>7} {runs:>5}  {row_notes(name, r)}")
    sized = [(name, r) for name, r in results if "sizes" in r]
    if not sized:
        return
    sizes = sorted({int(k) for _, r in sized for k in r["sizes"]})
    label = 24
    print()
    print(f"{'us a section (ratio)':<{label}}" + "".join(f"{f'{n:,}':>17}" for n in sizes)
          + f"{'growth':>8}{'floor':>7}")

    def cell(one, key):
        if one is None or one.get(key) is None:
            return f"{'-':>17}"
        text = f"{one[key]:.2f}"
        if key == "us_per_section" and one.get("ratio") is not None:
            text += f" ({ratio_text(one['ratio'])})"
        return f"{text:>17}"

    for name, r in sized:
        by = r["sizes"]
        print(f"{name:<{label}}" + "".join(cell(by.get(str(n)), "us_per_section") for n in sizes)
              + f"{percent(r['growth']):>8}{percent(r['floor_growth']):>7}")
        if name == "record":
            print(f"{'record, nodes own':<{label}}" + "".join(cell(by.get(str(n)), "own_us_per_section")
                                                         for n in sizes)
                  + f"{percent(r.get('own_growth')):>8}")
    print("growth: the largest per-section cost over the smallest across the sizes; floor: the same of the "
          "floor. Nodes own: record less its floor and the job's own code on no-op nodes (log writes, "
          "in both, taken off once)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke test")
    ap.add_argument("--big", action="store_true",
                    help="also 1,000,008 sections for the workloads measured at every size, the 10x "
                         "memory run, the merge_100x rows (1,000,000 testcases) and the history_*_big "
                         "rows (100,000,000 rows; slow)")
    ap.add_argument("--runs", type=int,
                    help="runs per workload (medians are quoted); at every size, the runs at 30,600 "
                         f"sections: {SMALL_RUNS_FACTOR} times as many below, at most {MIN_RUNS} above")
    ap.add_argument("--only", help="comma-separated workload names")
    # One group of workloads at one size, run by bench_sizes in a child.
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--scripts", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--testcases", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--floor-runs", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return child_main(args)
    cfg = dict(QUICK if args.quick else FULL)
    runs = args.runs or cfg["runs"]
    sizes = list(cfg["sizes"]) + ([BIG_SCRIPTS] if args.big and not args.quick else [])
    names = (list(SIZED) + ["journal", "recover", "memory"] + (["memory_10x"] if args.big else [])
             + [name for name, _ in shard_rows(args.big)] + history_names(args.big))
    only = set(args.only.split(",")) if args.only else set(names)

    def say(text):
        print(f"running {text} ...", file=sys.stderr, flush=True)

    def progress(name):
        if name in only:
            say(name)
        return name in only

    results = list(bench_sizes(cfg, runs, only, sizes, say).items())
    for name in ("journal", "recover"):
        progress(name)
    results += bench_journal(cfg, runs, only)
    if progress("memory"):
        results.append(bench_memory("memory", cfg["memory_sections"], cfg["testcases"], runs))
    if progress("memory_10x"):
        results.append(bench_memory("memory_10x", 10 * cfg["memory_sections"], cfg["testcases"],
                                    max(1, runs // 2)))

    for name, _ in shard_rows(args.big):
        progress(name)
    results += bench_merge(cfg, runs, only, args.big)
    results += bench_history(cfg, runs, only, args.big)

    print_tables(results)
    summary = {"python": sys.version.split()[0], "quick": args.quick, "workloads": dict(results)}
    w = summary["workloads"]
    if "record" in w and "record_py" in w and w["record_py"]["floor"]:
        # What no implementation can avoid (the framework and os.path calls,
        # and the job's own code, whose log writes the floor also counts),
        # against the plain Python model: the best ratio any nodes could reach.
        parts = w["record"]["floor_us_per_section_by_part"]
        unavoidable = (sum(parts.values()) - parts.get("log writes", 0.0)
                       + w["record"]["job_code_us_per_section"])
        model = w["record_py"]["floor"] / w["record_py"]["sections"] * 1e6
        summary["record_unavoidable_us_per_section"] = unavoidable
        summary["record_best_possible_ratio_to_model"] = unavoidable / model
        print(f"recording: {unavoidable:.1f} us/section are the framework and os.path calls and the "
              f"job's own code, {unavoidable / model:.2f} of the plain Python model's "
              f"{model:.1f} us/section: the lowest ratio to the model any nodes could reach")
    if "memory" in summary["workloads"] and "memory_10x" in summary["workloads"]:
        m1, m10 = summary["workloads"]["memory"]["median"], summary["workloads"]["memory_10x"]["median"]
        summary["memory_growth_per_section_10x_over_1x"] = m10 / m1 if m1 else None
    print(json.dumps(summary, allow_nan=False, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())

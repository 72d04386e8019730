"""Time of dump_yaml against the floor of PyYAML's libyaml dumper.

Builds one job of T scripts x S testcases (each testcase with two nested
steps, every script with a common setup and cleanup and a plugin run) and
prints the median time of Campaign.dump_yaml() next to the median time of
yaml.dump(plain, Dumper=yaml.CSafeDumper, default_flow_style=False), where
plain is the same document as plain data (json.loads of dump_json()), and
the median ratio of interleaved runs, in wall and in CPU time. Runs alone: python bench/yaml_bench.py [-t T] [-s S] [-r RUNS]
"""

import argparse
import json
import statistics
import time

import yaml

from kivra.reporter import campaign
from kivra.results import Failed, Passed


def build_job(scripts, testcases):
    job = campaign.Campaign(id="bench-job", seq_num=0)
    job.start(user="bench", host="bench-host", cli="kivra run bench_job.py", jobfile="/jobs/bench_job.py")
    plugin = job.add_plugin(id="collect", seq_num=0)
    plugin.start(description="job plugin")
    plugin.stop(result=Passed)
    for t in range(scripts):
        task = job.add_task(id=f"script_{t}", seq_num=t + 1)
        task.start(testscript=f"/suite/script_{t}.py", description=f"Script number {t}")
        names = ["CommonSetup"] + [f"testcase_{s}" for s in range(testcases)] + ["CommonCleanup"]
        for n, name in enumerate(names):
            section = task.add_section(id=name, seq_num=n, type="TestCase")
            section.start(description=f"checks {name} of script {t}", parameters={"index": n, "ratio": n / 7})
            for k in range(2):
                step = section.add_section(id=f"step_{k}", seq_num=k, type="Step")
                step.start()
                step.update({"extra": {"note": "multi-line\noutput of the step  \n"}})
                step.stop(result=Failed if (n + k) % 17 == 0 else Passed)
            section.stop(result=Passed)
        inner = task.add_plugin(id="inner_plugin", seq_num=len(names))
        inner.start(description="per-script plugin")
        inner.stop(result=Passed)
        task.stop()
    job.stop(num_tasks=scripts)
    return job


def timed(fn):
    """Wall and CPU seconds of one call (CPU time drifts less on a shared machine)."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-t", "--scripts", type=int, default=200)
    parser.add_argument("-s", "--testcases", type=int, default=50)
    parser.add_argument("-r", "--runs", type=int, default=5)
    args = parser.parse_args()

    job = build_job(args.scripts, args.testcases)
    plain = json.loads(job.dump_json())
    floor_dumper = getattr(yaml, "CSafeDumper", None)
    if floor_dumper is None:
        raise SystemExit("PyYAML was built without libyaml: no CSafeDumper floor")

    text = job.dump_yaml()
    floor = lambda: yaml.dump(plain, Dumper=floor_dumper, default_flow_style=False)  # noqa: E731
    # Interleaved, so that both sides of each ratio see the same machine load.
    ours, base = [], []
    for _ in range(args.runs):
        ours.append(timed(job.dump_yaml))
        base.append(timed(floor))
    print(f"document: {args.scripts} scripts x {args.testcases} testcases, {len(text) / 1e6:.1f} MB of YAML")
    for i, clock in enumerate(("wall", "cpu")):
        mine = [t[i] for t in ours]
        theirs = [t[i] for t in base]
        ratio = statistics.median(m / f for m, f in zip(mine, theirs))
        print(
            f"{clock:4}: dump_yaml {statistics.median(mine) * 1e3:8.1f} ms, "
            f"yaml.dump CSafeDumper {statistics.median(theirs) * 1e3:9.1f} ms, "
            f"ratio {ratio:.4f} (median of {args.runs} interleaved runs)"
        )


if __name__ == "__main__":
    main()

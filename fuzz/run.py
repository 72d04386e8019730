"""Runs every fuzz target (fuzz/fuzz_*.py) for a bounded time.

    python fuzz/run.py [--seconds N] [TARGET ...]

Each target starts from its checked-in seed corpus, fuzz/corpus/<target>/,
copied to a scratch corpus so that new inputs never touch the checkout. A
crash, a sanitizer report or an exception the target does not allow stops
that target; its input is kept under build/fuzz/<target>/ and the run ends
with status 1 after the other targets have run. KIVRA_FUZZ_PRELOAD, when
set, becomes LD_PRELOAD of the target processes only (the sanitizer
runtimes of an instrumented build).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def targets():
    return sorted(f[len("fuzz_"):-3] for f in os.listdir(HERE) if f.startswith("fuzz_") and f.endswith(".py"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("FUZZ_SECONDS", "30")))
    ap.add_argument("names", nargs="*", metavar="TARGET")
    opts = ap.parse_args(argv)
    names = opts.names or targets()
    env = dict(os.environ)
    preload = env.pop("KIVRA_FUZZ_PRELOAD", "")
    if preload:
        env["LD_PRELOAD"] = preload
    env["PYTHONPATH"] = HERE + os.pathsep + env.get("PYTHONPATH", "")
    failed = []
    for name in names:
        artifacts = os.path.join(ROOT, "build", "fuzz", name)
        os.makedirs(artifacts, exist_ok=True)
        seeds = os.path.join(HERE, "corpus", name)
        with tempfile.TemporaryDirectory(prefix=f"kivra-fuzz-{name}-") as work:
            started = time.monotonic()
            cmd = [sys.executable, os.path.join(HERE, f"fuzz_{name}.py"), work]
            if os.path.isdir(seeds):
                cmd.append(seeds)
            cmd += [f"-max_total_time={opts.seconds}", "-timeout=20", "-rss_limit_mb=4096",
                    "-print_final_stats=1", f"-artifact_prefix={artifacts}/"]
            print(f"== fuzz {name}: {opts.seconds}s", flush=True)
            proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  errors="replace")
            took = time.monotonic() - started
        lines = proc.stdout.splitlines()
        stats = [ln for ln in lines if ln.startswith(("stat::number_of_executed_units", "Done "))]
        if proc.returncode != 0:
            # The report: everything after libFuzzer's start-up chatter.
            print("\n".join(ln for ln in lines if not ln.startswith(("INFO: Instrumenting", "#")))[-20000:])
            print(f"== fuzz {name} FAILED (exit {proc.returncode}, {took:.0f}s); inputs in {artifacts}")
            failed.append(name)
        else:
            print(f"== fuzz {name} ok ({took:.0f}s) {' '.join(stats)}")
    if failed:
        print("== fuzz targets with findings: " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

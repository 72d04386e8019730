"""Small results documents built in Python, for the exports' tests: one
task of the sections given, and a merged testcase with its attempts."""

FAILING = ("failed", "errored", "aborted", "blocked")


def section(name, result=None, reason=None, runtime=0.25, **more):
    node = {"type": more.pop("type", "Testcase"), "id": name, "name": name, "runtime": runtime}
    if result is not None:
        node["result"] = {"value": result, **({"reason": reason} if reason else {})}
    node.update(more)
    return node


def document(*sections, **report):
    task = {"type": "Task", "id": "script", "name": "script", "starttime": "2026-03-01 10:00:00.250000",
            "runtime": 12.5, "summary": {}, "sections": list(sections)}
    base = {"id": "job-1", "name": "job-1", "starttime": "2026-03-01 10:00:00.000000", "host": "lab-host",
            "tasks": [task]}
    base.update(report)
    return {"version": "3.4", "report": base}


def retried(name, *results, **extra):
    """A merged testcase that ran once for each of ``results`` (start
    order): attempt N on shard-N, started at 10:0N:00 for 1.5 s, a failing
    one with reason "why N"; flaky as the merge marks it."""
    attempts = [{"shard": "shard-%d" % i, "start": "2026-03-01 10:0%d:00.000000" % i,
                 "stop": "2026-03-01 10:0%d:01.500000" % i, "runtime": 1.5, "result": r,
                 "reason": "why %d" % i if r in FAILING else None} for i, r in enumerate(results)]
    extra["attempts"] = attempts
    if results[-1] in ("passed", "passx") and any(r in FAILING for r in results[:-1]):
        extra["flaky"] = True
    return section(name, results[-1], reason=attempts[-1]["reason"], runtime=1.5, extra=extra)

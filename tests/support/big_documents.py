"""Large merged results documents, written as JSON text straight to a file
(no tree in memory), to measure and test the exports at sizes no recorded
job reaches quickly.

    python tests/support/big_documents.py OUT TESTCASES [PER_TASK]

writes a document of TESTCASES testcases, PER_TASK (1,000) to a task, each
testcase with two steps; one testcase in a hundred fails, one in two hundred
passed only when run again (its attempts and "flaky" in its extra), and the
report carries a merge's summary and shards.
"""

import json
import sys

BASE = 1_800_000_000  # seconds since 1970 of the job's start


def stamp(micros):
    """A document date-time ``micros`` after the job's start."""
    s, us = divmod(micros, 1_000_000)
    s += BASE
    days, s = divmod(s, 86400)
    h, s = divmod(s, 3600)
    m, s = divmod(s, 60)
    # 2027-01-15 is day 20833; the job runs well inside one month.
    return "2027-01-%02d %02d:%02d:%02d.%06d" % (15 + days - 20833, h, m, s, us)


def _testcase(task, n, at, flaky, failed):
    tid = "tc_%07d" % n
    run = 1000 + (n * 7919) % 500_000  # microseconds, a spread for "slowest"
    steps = []
    t = at
    for k in (1, 2):
        rt = run // 3
        steps.append('{"type":"Step","id":"step_%d","name":"step_%d","starttime":"%s","runtime":%s,'
                     '"result":{"value":"%s"}}' % (k, k, stamp(t), rt / 1e6,
                                                   "failed" if failed and k == 2 else "passed"))
        t += rt
    result = '{"value":"failed","reason":"counter %d off by one"}' % n if failed else '{"value":"passed"}'
    extra = ""
    if flaky:
        attempts = [{"shard": "shard-a", "start": stamp(at - 2_000_000), "stop": stamp(at - 1_000_000),
                     "runtime": 1.0, "result": "failed", "reason": "timed out"},
                    {"shard": "shard-b", "start": stamp(at), "stop": stamp(at + run), "runtime": run / 1e6,
                     "result": "passed", "reason": None}]
        extra = ',"extra":{"attempts":%s,"flaky":true}' % json.dumps(attempts, separators=(",", ":"))
    return ('{"type":"Testcase","id":"%s","fullid":"%s.%s","name":"%s","starttime":"%s","stoptime":"%s",'
            '"runtime":%s,"logs":{"file":"%s.log","begin":%d,"size":%d},"result":%s%s,"sections":[%s]}'
            % (tid, task, tid, tid, stamp(at), stamp(at + run), run / 1e6, task, n * 300 % 1_000_000, 300,
               result, extra, ",".join(steps))), run


def write(out, testcases, per_task=1000):
    """Writes the document to the binary file ``out``; returns its counts."""
    tasks = -(-testcases // per_task)
    at = 0
    passed = failed = flaky = 0
    out.write(b'{"version":"3.4","report":{"type":"Campaign","id":"big","name":"big","starttime":"%s",'
              b'"host":"runner-1","tasks":[' % stamp(0).encode())
    n = 0
    for t in range(tasks):
        task = "script_%05d" % t
        start = at
        parts = []
        tp = tf = 0
        for _ in range(min(per_task, testcases - n)):
            bad = n % 100 == 7
            fl = not bad and n % 200 == 3
            text, run = _testcase(task, n, at, fl, bad)
            parts.append(text)
            at += run
            n += 1
            tf += bad
            tp += not bad
            flaky += fl
        passed += tp
        failed += tf
        head = ('{"type":"Task","id":"%s","fullid":"%s","name":"%s","starttime":"%s","stoptime":"%s",'
                '"runtime":%s,"summary":{"passed":%d,"failed":%d,"total":%d},"result":{"value":"%s"},'
                '"sections":[' % (task, task, task, stamp(start), stamp(at), (at - start) / 1e6, tp, tf, tp + tf,
                                  "failed" if tf else "passed"))
        out.write((("," if t else "") + head).encode())
        out.write(",".join(parts).encode())
        out.write(b"]}")
    summary = {"passed": passed, "failed": failed, "total": passed + failed, "flaky": flaky}
    merge = {"shards": [{"name": "shard-a", "state": "complete", "inputs": ["a/results.json"]},
                        {"name": "shard-b", "state": "killed", "inputs": ["b/journal"]},
                        {"name": "shard-c", "state": "missing", "inputs": []}],
             "runtime_sum": at / 1e6, "retried": flaky, "flaky": flaky}
    out.write(('],"stoptime":"%s","runtime":%s,"summary":%s,"result":{"value":"%s"},"extra":%s}}\n'
               % (stamp(at), at / 1e6, json.dumps(summary), "failed" if failed else "passed",
                  json.dumps({"merge": merge}))).encode())
    return {"tasks": tasks, "testcases": n, "failed": failed, "flaky": flaky}


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        print(write(f, int(sys.argv[2]), *(int(a) for a in sys.argv[3:])))

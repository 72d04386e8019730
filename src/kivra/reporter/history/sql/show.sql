-- Every attempt of one testcase (:script, :testcase) in the runs of the
-- view, the newest run first and its last attempt first.
SELECT script, testcase, run_id, run_start, shard, attempt, result, reason, start, runtime, flaky, host
FROM attempts
WHERE script = :script AND testcase = :testcase
ORDER BY run_start DESC, run_id DESC, attempt DESC

-- Results per day of the runs' starts: how many runs and testcases, each
-- testcase by its last attempt in its run, and the pass rate (passed and
-- passx, in percent of all), as the jobs' success_rate counts it.
--
-- Most testcases ran once: only those that ran again are grouped to find
-- their last attempt, so that the whole history is not sorted (a window
-- over every row took seconds and gigabytes at a hundred million rows).
WITH retried AS (
    SELECT run_id, script, testcase, MAX(attempt) AS last_attempt
    FROM attempts
    WHERE attempt > 1
    GROUP BY run_id, script, testcase
),
picked AS (
    SELECT a.run_id, a.run_start, a.result
    FROM attempts a
    LEFT JOIN retried r ON a.run_id = r.run_id AND a.script = r.script AND a.testcase = r.testcase
    WHERE (r.last_attempt IS NULL AND a.attempt = 1) OR a.attempt = r.last_attempt
)
SELECT CAST(run_start AS DATE) AS run_day,
       COUNT(DISTINCT run_id) AS runs,
       COUNT(*) AS testcases,
       SUM(CASE WHEN result IN ('passed', 'passx') THEN 1 ELSE 0 END) AS passed,
       SUM(CASE WHEN result IN ('failed', 'errored', 'aborted', 'blocked') THEN 1 ELSE 0 END) AS failed,
       SUM(CASE WHEN result = 'skipped' THEN 1 ELSE 0 END) AS skipped,
       100 * CAST(SUM(CASE WHEN result IN ('passed', 'passx') THEN 1 ELSE 0 END) AS DOUBLE) / COUNT(*) AS pass_rate
FROM picked
GROUP BY CAST(run_start AS DATE)
ORDER BY run_day

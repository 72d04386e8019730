-- Results per day of the runs' starts: how many runs and testcases, each
-- testcase by its last attempt in its run, and the pass rate (passed and
-- passx, in percent of all), as the jobs' success_rate counts it.
--
-- Most runs ran each testcase once: their first attempts are counted as
-- they are, and only the runs that ran some testcase again are ranked for
-- their last attempts, so that the whole history is neither sorted nor
-- joined (a window over every row took seconds and gigabytes at a hundred
-- million rows). Rows are counted a run at a time, then a day at a time:
-- no distinct count over every row. The view holds one job's runs, whose
-- starts name them.
WITH again AS (
    SELECT DISTINCT run_start FROM attempts WHERE attempt > 1
),
counted AS (
    SELECT run_start, result FROM attempts
    WHERE attempt = 1 AND run_start NOT IN (SELECT run_start FROM again)
    UNION ALL
    SELECT run_start, result FROM (
        SELECT run_start, result,
               ROW_NUMBER() OVER (PARTITION BY run_id, script, testcase ORDER BY attempt DESC) AS pick
        FROM attempts
        WHERE run_start IN (SELECT run_start FROM again)
    ) last_attempts
    WHERE pick = 1
),
runs AS (
    SELECT run_start,
           COUNT(*) AS testcases,
           SUM(CASE WHEN result IN ('passed', 'passx') THEN 1 ELSE 0 END) AS passed,
           SUM(CASE WHEN result IN ('failed', 'errored', 'aborted', 'blocked') THEN 1 ELSE 0 END) AS failed,
           SUM(CASE WHEN result = 'skipped' THEN 1 ELSE 0 END) AS skipped
    FROM counted
    GROUP BY run_start
)
SELECT CAST(run_start AS DATE) AS run_day,
       COUNT(*) AS runs,
       SUM(testcases) AS testcases,
       SUM(passed) AS passed,
       SUM(failed) AS failed,
       SUM(skipped) AS skipped,
       100 * CAST(SUM(passed) AS DOUBLE) / SUM(testcases) AS pass_rate
FROM runs
GROUP BY CAST(run_start AS DATE)
ORDER BY run_day

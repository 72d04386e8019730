-- Results per day of the runs' starts: how many runs and testcases, each
-- testcase by its last attempt in its run, and the pass rate (passed and
-- passx, in percent of all), as the jobs' success_rate counts it.
WITH picked AS (
    SELECT run_id, run_start, result,
           ROW_NUMBER() OVER (PARTITION BY run_id, script, testcase ORDER BY attempt DESC) AS pick
    FROM attempts
)
SELECT CAST(run_start AS DATE) AS run_day,
       COUNT(DISTINCT run_id) AS runs,
       COUNT(*) AS testcases,
       SUM(CASE WHEN result IN ('passed', 'passx') THEN 1 ELSE 0 END) AS passed,
       SUM(CASE WHEN result IN ('failed', 'errored', 'aborted', 'blocked') THEN 1 ELSE 0 END) AS failed,
       SUM(CASE WHEN result = 'skipped' THEN 1 ELSE 0 END) AS skipped,
       100.0 * SUM(CASE WHEN result IN ('passed', 'passx') THEN 1 ELSE 0 END) / COUNT(*) AS pass_rate
FROM picked
WHERE pick = 1
GROUP BY CAST(run_start AS DATE)
ORDER BY run_day

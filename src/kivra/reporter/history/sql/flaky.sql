-- Testcases whose result flipped between passing and failing over the
-- runs in the view (a testcase counts by its last attempt in each run;
-- skipped runs are passed over), and those a merge marked flaky.
-- flip_rate: flips over the changes there could have been (runs - 1).
WITH picked AS (
    SELECT run_id, run_start, script, testcase, result, flaky,
           ROW_NUMBER() OVER (PARTITION BY run_id, script, testcase ORDER BY attempt DESC) AS pick
    FROM attempts
),
outcomes AS (
    SELECT run_id, run_start, script, testcase, flaky,
           CASE WHEN result IN ('passed', 'passx') THEN 1
                WHEN result IN ('failed', 'errored', 'aborted', 'blocked') THEN 0
           END AS ok
    FROM picked
    WHERE pick = 1
),
steps AS (
    SELECT script, testcase, flaky, ok,
           LAG(ok) OVER (PARTITION BY script, testcase ORDER BY run_start, run_id) AS ok_before
    FROM outcomes
    WHERE ok IS NOT NULL
),
counted AS (
    SELECT script, testcase,
           COUNT(*) AS runs,
           SUM(CASE WHEN ok_before IS NOT NULL AND ok_before <> ok THEN 1 ELSE 0 END) AS flips,
           SUM(CASE WHEN flaky THEN 1 ELSE 0 END) AS marked_flaky,
           SUM(CASE WHEN ok = 0 THEN 1 ELSE 0 END) AS failing
    FROM steps
    GROUP BY script, testcase
)
SELECT script, testcase, runs, flips,
       CASE WHEN runs > 1 THEN CAST(flips AS DOUBLE) / (runs - 1) ELSE 0.0 END AS flip_rate,
       marked_flaky, failing
FROM counted
WHERE flips > 0 OR marked_flaky > 0
ORDER BY flip_rate DESC, marked_flaky DESC, script, testcase

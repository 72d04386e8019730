-- Median run time of each testcase in the runs that started at or after
-- :cutoff against the runs before it, the biggest rises first. A testcase
-- counts by its last attempt in each run; only those timed on both sides,
-- and slower now, are listed. median() is exact and interpolated on both
-- engines (DuckDB; Spark SQL from 3.4).
WITH picked AS (
    SELECT run_start, script, testcase, runtime,
           ROW_NUMBER() OVER (PARTITION BY run_id, script, testcase ORDER BY attempt DESC) AS pick
    FROM attempts
),
sides AS (
    SELECT script, testcase, runtime,
           CASE WHEN run_start >= CAST(:cutoff AS TIMESTAMP) THEN 1 ELSE 0 END AS recent
    FROM picked
    WHERE pick = 1 AND runtime IS NOT NULL
),
medians AS (
    SELECT script, testcase,
           median(CASE WHEN recent = 0 THEN runtime END) AS median_before,
           median(CASE WHEN recent = 1 THEN runtime END) AS median_now,
           SUM(CASE WHEN recent = 0 THEN 1 ELSE 0 END) AS runs_before,
           SUM(recent) AS runs_now
    FROM sides
    GROUP BY script, testcase
)
SELECT script, testcase, median_before, median_now, median_now - median_before AS rise,
       CASE WHEN median_before > 0 THEN median_now / median_before END AS ratio,
       runs_before, runs_now
FROM medians
WHERE median_before IS NOT NULL AND median_now IS NOT NULL AND median_now > median_before
ORDER BY rise DESC, script, testcase

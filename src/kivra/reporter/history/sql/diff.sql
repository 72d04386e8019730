-- What changed from run :run_a to run :run_b. A testcase counts by its
-- last attempt in each run. One row a change: newly_failing (failing in B,
-- not in A), newly_passing (failing in A, passing in B), slower (at least
-- twice as long and at least 50 ms longer), added, removed.
WITH picked AS (
    SELECT run_id, script, testcase, result, reason, runtime,
           ROW_NUMBER() OVER (PARTITION BY run_id, script, testcase ORDER BY attempt DESC) AS pick
    FROM attempts
    WHERE run_id = :run_a OR run_id = :run_b
),
a AS (SELECT script, testcase, result, runtime FROM picked WHERE pick = 1 AND run_id = :run_a),
b AS (SELECT script, testcase, result, reason, runtime FROM picked WHERE pick = 1 AND run_id = :run_b),
pairs AS (
    SELECT COALESCE(b.script, a.script) AS script,
           COALESCE(b.testcase, a.testcase) AS testcase,
           a.script IS NOT NULL AS in_a,
           b.script IS NOT NULL AS in_b,
           a.result AS result_a,
           b.result AS result_b,
           b.reason AS reason,
           a.runtime AS runtime_a,
           b.runtime AS runtime_b,
           CASE WHEN a.result IN ('failed', 'errored', 'aborted', 'blocked') THEN 1 ELSE 0 END AS failing_a,
           CASE WHEN b.result IN ('failed', 'errored', 'aborted', 'blocked') THEN 1 ELSE 0 END AS failing_b,
           CASE WHEN b.result IN ('passed', 'passx') THEN 1 ELSE 0 END AS passing_b
    FROM a FULL OUTER JOIN b ON a.script = b.script AND a.testcase = b.testcase
),
changes AS (
    SELECT 'newly_failing' AS category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
    FROM pairs WHERE in_a AND in_b AND failing_b = 1 AND failing_a = 0
    UNION ALL
    SELECT 'newly_passing' AS category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
    FROM pairs WHERE in_a AND in_b AND failing_a = 1 AND passing_b = 1
    UNION ALL
    SELECT 'slower' AS category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
    FROM pairs
    WHERE in_a AND in_b AND runtime_b >= 2 * runtime_a AND runtime_b - runtime_a >= 0.05
    UNION ALL
    SELECT 'added' AS category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
    FROM pairs WHERE NOT in_a
    UNION ALL
    SELECT 'removed' AS category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
    FROM pairs WHERE NOT in_b
)
SELECT category, script, testcase, result_a, result_b, reason, runtime_a, runtime_b
FROM changes
ORDER BY category,
         CASE WHEN category = 'slower' THEN runtime_a - runtime_b ELSE 0 END,
         script, testcase

-- Each wanted testcase's last attempt in each wanted run: the runs and the
-- testcases are the tables wanted_runs (run_id) and wanted_cases (script,
-- testcase), registered by the caller, so that no value is in the text.
WITH picked AS (
    SELECT a.run_id, a.script, a.testcase, a.result, a.flaky,
           ROW_NUMBER() OVER (PARTITION BY a.run_id, a.script, a.testcase ORDER BY a.attempt DESC) AS pick
    FROM attempts AS a
    JOIN wanted_runs AS r ON a.run_id = r.run_id
    JOIN wanted_cases AS w ON a.script = w.script AND a.testcase = w.testcase
)
SELECT run_id, script, testcase, result, flaky FROM picked WHERE pick = 1

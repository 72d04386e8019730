"""The run history: each run's testcases kept as Parquet, asked with DuckDB.

    writer.add_documents(paths, root)       runs into the store (one file a run)
    queries.diff / flaky / slow / show / trend
    compact.compact(root)                   each finished day as one file
    cli.add_parser(subparsers)              `kivra-report history ...`

The store is a folder of Hive-style day partitions (``day=YYYY-MM-DD``)
holding one Parquet file a run, one row a testcase attempt (schema.py has
the columns). pyarrow and duckdb come with the ``history`` extra; nothing
here imports them until a command needs them.
"""

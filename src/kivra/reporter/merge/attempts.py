"""The attempts of each testcase that may have run more than once.

    store = Attempts()
    store.add(key, run, task, position, node, shard)   each occurrence, as read
    store.decide()                                     where each is kept
    store.of_run(run) -> (dropped, kept)               what a run's tasks lose and gain

A whole run retried makes every testcase of it an occurrence to weigh, a
million of them for a big suite: they go into a temporary SQLite database
(on disk, removed when closed), so that memory stays the same however many
there are, and the decisions are read back one run at a time as the
merged document is written.
"""

from __future__ import annotations

import json
import sqlite3
from typing import Any

from kivra.reporter.merge.inputs import moment
from kivra.reporter.merge.rollup import result_value

__all__ = ["Attempts", "Kept", "attempt_of"]

FAILING = frozenset(("failed", "errored", "aborted", "blocked"))
PASSING = frozenset(("passed", "passx"))

# A kept testcase's attempts (in start order, its own the last) and whether it is flaky.
Kept = tuple[list[dict[str, Any]], bool]


def attempt_of(shard: str, node: dict[str, Any]) -> dict[str, Any]:
    """The attempt a testcase's own run makes."""
    result = node.get("result")
    return {"shard": shard, "start": node.get("starttime"), "stop": node.get("stoptime"),
            "runtime": node.get("runtime"), "result": result_value(result),
            "reason": result.get("reason") if isinstance(result, dict) else None}


def _same(record: dict[str, Any]) -> str:
    return json.dumps([record.get("shard"), record.get("start"), record.get("stop")])


def _when(value: object) -> str:
    """A start time as text that sorts as the times do ("" when unknown: first)."""
    when = moment(value)
    return "" if when is None else when.isoformat(timespec="microseconds")


class Attempts:
    """The occurrences of testcases, and then where each testcase is kept."""

    def __init__(self) -> None:
        self._db = sqlite3.connect("")  # a private temporary database
        self._db.executescript(
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
            "CREATE TABLE occ (key TEXT, start TEXT, ord INTEGER, run INTEGER, task INTEGER,"
            " pos INTEGER, own INTEGER, record TEXT);"
            "CREATE TABLE dropped (run INTEGER, task INTEGER, pos INTEGER);"
            "CREATE TABLE kept (run INTEGER, task INTEGER, pos INTEGER, records TEXT, flaky INTEGER);")
        self._rows: list[tuple[Any, ...]] = []
        self._order = 0
        self.retried = 0
        self.flaky = 0

    def close(self) -> None:
        self._db.close()

    def _put(self, row: tuple[Any, ...]) -> None:
        self._rows.append(row)
        if len(self._rows) >= 10_000:
            self._flush()

    def _flush(self) -> None:
        self._db.executemany("INSERT INTO occ VALUES (?, ?, ?, ?, ?, ?, ?, ?)", self._rows)
        self._rows.clear()

    def add(self, key: str, run: int, task: int, position: int, node: dict[str, Any], shard: str) -> None:
        """One occurrence of the testcase ``key``: ``node``, at ``position``
        of task ``task`` of run ``run``. A node that a merge made already
        brings its earlier attempts along."""
        extra = node.get("extra")
        carried = extra.get("attempts") if isinstance(extra, dict) else None
        if isinstance(carried, list):
            for record in carried[:-1]:
                if isinstance(record, dict):
                    self._order += 1
                    self._put((key, _when(record.get("start")), self._order, run, task, position, 0,
                               json.dumps(record)))
        self._order += 1
        own = attempt_of(shard, node)
        if isinstance(carried, list) and carried and isinstance(carried[-1], dict):
            # Its own run, as the merge that made it told it: that names
            # the shard it ran on, not the merged document.
            own = carried[-1]
        self._put((key, _when(node.get("starttime")), self._order, run, task, position, 1, json.dumps(own)))

    def decide(self) -> None:
        """Keeps each testcase that occurs more than once at its last own
        run (by start time, then by the order read) and records what the
        other occurrences leave."""
        self._flush()
        rows = self._db.execute("SELECT key, own, run, task, pos, record FROM occ ORDER BY key, start, ord")
        group: list[tuple[Any, ...]] = []
        last_key: object = None
        for row in rows:
            if row[0] != last_key and group:
                self._weigh(group)
                group = []
            last_key = row[0]
            group.append(row)
        if group:
            self._weigh(group)
        self._db.executescript("CREATE INDEX dropped_run ON dropped (run); CREATE INDEX kept_run ON kept (run);")

    def _weigh(self, group: list[tuple[Any, ...]]) -> None:
        if len(group) < 2:
            return
        owns = [row for row in group if row[1]]
        keep = owns[-1]
        dropped = [(row[2], row[3], row[4]) for row in owns[:-1]]
        if dropped:
            self._db.executemany("INSERT INTO dropped VALUES (?, ?, ?)", dropped)
        # The kept node's own run is its last attempt, even where an earlier
        # one's start could not be read.
        last = json.loads(keep[5])
        records = []
        # An attempt told twice (a merged document merged again with one of
        # its own inputs) is one attempt.
        seen = {_same(last)}
        for row in group:
            if row is not keep:
                record = json.loads(row[5])
                if _same(record) not in seen:
                    seen.add(_same(record))
                    records.append(record)
        records.append(last)
        if len(records) < 2:
            return
        flaky = records[-1].get("result") in PASSING and any(r.get("result") in FAILING for r in records[:-1])
        self._db.execute("INSERT INTO kept VALUES (?, ?, ?, ?, ?)",
                         (keep[2], keep[3], keep[4], json.dumps(records), int(flaky)))
        self.retried += 1
        self.flaky += flaky

    def of_run(self, run: int) -> tuple[dict[int, set[int]], dict[int, dict[int, Kept]]]:
        """What the tasks of one run lose (positions by task) and the
        attempts of what they keep (by task, then position)."""
        dropped: dict[int, set[int]] = {}
        for task, pos in self._db.execute("SELECT task, pos FROM dropped WHERE run = ?", (run,)):
            dropped.setdefault(task, set()).add(pos)
        kept: dict[int, dict[int, Kept]] = {}
        for task, pos, records, flaky in self._db.execute(
                "SELECT task, pos, records, flaky FROM kept WHERE run = ?", (run,)):
            kept.setdefault(task, {})[pos] = (json.loads(records), bool(flaky))
        return dropped, kept

"""The campaign's and a task's figures, rolled up from what a document holds,
by the nodes' own rules.

A document keeps each node's result as {"value", "reason", "data"} and each
counter as its counts followed by "total" and "success_rate", which the
counter derives. Results combine as the framework's results do (the worse
wins; of two alike, the first); counters add their counts. The derived two
are left out when counts are added and written again from the counter's own
rules (``kivra.results.ResultCounter``) when the figures are written.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from kivra.results import ResultCounter, TestResult

__all__ = ["NINE", "Figures", "combine", "derived", "result_value", "task_figures"]

NINE = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total", "success_rate")
_DERIVED = ("total", "success_rate")
_RANK: dict[str, int] = {}


def _rank(value: str) -> int:
    rank = _RANK.get(value)
    if rank is None:
        try:
            rank = TestResult.from_str(value).severity
        except (ValueError, AttributeError, TypeError):
            # A name the framework does not know still stands for a result;
            # it ranks with an error rather than hide behind a pass.
            rank = TestResult.from_str("errored").severity
        _RANK[value] = rank
    return rank


def result_value(result: object) -> str | None:
    """The lower-case name of a document's result mapping, or None."""
    if isinstance(result, dict):
        value = result.get("value")
        if isinstance(value, str):
            return value.lower()
    return None


def combine(results: Iterable[object]) -> Any:
    """The result of ``sum(results)`` as the framework adds results up: the
    worst, the first of equals; None when there is none."""
    best: Any = None
    best_rank = -1
    for result in results:
        value = result_value(result)
        if value is None:
            continue
        rank = _rank(value)
        if rank > best_rank:
            best, best_rank = result, rank
    return best


def _add(into: dict[str, Any], counts: object, keys: Iterable[str] | None = None) -> None:
    if not isinstance(counts, dict):
        return
    for key in counts if keys is None else keys:
        if keys is None and key in _DERIVED:
            continue
        value = counts.get(key, 0)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            continue
        into[key] = into.get(key, 0) + value


def derived(counts: dict[str, Any], extra: dict[str, Any] | None = None) -> dict[str, Any]:
    """A counter as the document writes it: its counts, then ``extra``'s
    (figures that are not results), then "total" and "success_rate"."""
    counter = ResultCounter(counts)
    out = dict(counts)
    if extra:
        out.update(extra)
    out["total"] = counter.total
    out["success_rate"] = counter.success_rate
    return out


class Figures:
    """A parent's figures, added up child by child."""

    def __init__(self) -> None:
        self.summary: dict[str, Any] = {}
        self.pluginsummary: dict[str, Any] = {}
        self.health_summary: dict[str, Any] = {}
        self.results: list[Any] = []
        self.health: Any = None
        self._health_rank = -1

    def add_health(self, child: dict[str, Any]) -> None:
        health = child.get("health_result")
        value = result_value(health)
        if value is None:
            return
        rank = _rank(value)
        if rank > self._health_rank:
            self.health, self._health_rank = health, rank
        _add(self.health_summary, child.get("health_summary"), NINE)

    def add_task(self, task: dict[str, Any]) -> None:
        """A task or plugin into the campaign's figures."""
        # A document names a plugin by its type: a standalone one, whose type
        # says so, counts with the scripts, as it does in a live job.
        plugin = task.get("type") == "Plugin"
        _add(self.pluginsummary if plugin else self.summary, task.get("summary"))
        self.results.append(task.get("result"))
        self.add_health(task)


def task_figures(task: dict[str, Any], children: list[Any]) -> dict[str, Any]:
    """The task with its figures rolled up again from ``children`` (what is
    left of its sections): counts, health, and its result unless one was
    given it (a result that is not what its children add up to)."""
    figures = Figures()
    for child in children:
        if not isinstance(child, dict):
            continue
        if child.get("type") == "Plugin":
            counts = child.get("summary")
            if isinstance(counts, dict):
                _add(figures.pluginsummary, counts)
            else:
                key = result_value(child.get("result")) or "none"
                figures.pluginsummary[key] = figures.pluginsummary.get(key, 0) + 1
            figures.results.append(child.get("result"))
            continue
        name = result_value(child.get("result"))
        if name is not None:
            figures.summary[name] = figures.summary.get(name, 0) + 1
        figures.results.append(child.get("result"))
        figures.add_health(child)
    before = task.get("sections")
    given = result_value(task.get("result")) != result_value(combine(
        c.get("result") for c in before if isinstance(c, dict))) if isinstance(before, list) else True
    out: dict[str, Any] = {}
    value: Any
    for key, value in task.items():
        if key == "sections":
            value = children
        elif key == "summary":
            value = derived(figures.summary)
        elif key == "pluginsummary":
            value = derived(figures.pluginsummary)
        elif key == "health_summary":
            value = derived(figures.health_summary)
        elif key == "health_result":
            value = figures.health
        elif key == "result" and not given:
            value = combine(figures.results)
        if value is None or value == [] or value == {}:
            continue
        out[key] = value
    # (Fewer children cannot give a result, or a health, that none gave before.)
    return out

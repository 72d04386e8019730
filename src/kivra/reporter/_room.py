"""Room for a deep recursion: a function run in a thread whose C stack and
recursion limit are made for it.

    with_room(fn, stack, levels, name) -> fn()

The interpreter's recursion limit is raised by levels while fn runs (it is
the whole process's, so the calling thread only waits meanwhile), and
whatever fn raises is raised again in the caller's thread.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Callable
from typing import TypeVar

__all__ = ["with_room"]

T = TypeVar("T")


def with_room(fn: Callable[[], T], stack: int, levels: int, name: str) -> T:
    """fn() in a new thread of stack bytes, under a recursion limit levels higher."""
    outcome: list[T] = []
    failure: list[BaseException] = []

    def run() -> None:
        try:
            outcome.append(fn())
        except BaseException as exc:  # handed to the caller's thread
            failure.append(exc)

    limit = sys.getrecursionlimit()
    before = threading.stack_size(stack)
    try:
        sys.setrecursionlimit(limit + levels)
        worker = threading.Thread(target=run, name=name, daemon=True)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(before)
        sys.setrecursionlimit(limit)
    if failure:
        raise failure[0]
    return outcome[0]

"""The optional libraries of the run history, imported when first needed.

kivra-report runs without them (they come with the ``history`` extra), so
nothing imports them at module level; and they are typed as ``Any`` here,
so that the type check holds whether or not they are installed.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["MissingDependency", "compute", "duckdb", "parquet", "pyarrow"]

_HINT = "pip install 'kivra-reporter[history]'"


class MissingDependency(Exception):
    """pyarrow or duckdb is not installed; the text says how to get it."""


def _load(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        top = name.split(".")[0]
        raise MissingDependency(f"the run history needs {top}, which is not installed ({_HINT}): {exc}") from None


def pyarrow() -> Any:
    return _load("pyarrow")


def parquet() -> Any:
    return _load("pyarrow.parquet")


def compute() -> Any:
    return _load("pyarrow.compute")


def duckdb() -> Any:
    return _load("duckdb")

"""Dictionary helpers."""

from collections.abc import Mapping
from typing import Any

__all__ = ["recursive_update"]


def recursive_update(target: Any, source: Any, list_extend: bool = True) -> Any:
    """Merge ``source`` into ``target`` in place and return ``target``.

    ``source`` is anything with ``items()``. For each key:

    - both values are mappings: merge them the same way, recursively;
    - the target value is a list, ``list_extend`` is true and the source value
      is a list: extend the existing list (same object) with its items;
    - otherwise the source value replaces the target value.

    Nested values are merged, not copied: a source dictionary stored under a
    new key becomes part of ``target`` itself. Nesting deeper than the
    interpreter's recursion limit raises RecursionError.
    """
    for key, value in source.items():
        if key in target:
            current = target[key]
            if isinstance(current, Mapping) and isinstance(value, Mapping):
                recursive_update(current, value, list_extend=list_extend)
                continue
            if list_extend and isinstance(current, list) and isinstance(value, list):
                current.extend(value)
                continue
        target[key] = value
    return target

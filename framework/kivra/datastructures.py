"""Container types."""

from typing import Any

__all__ = ["AttrDict"]


class AttrDict(dict):  # type: ignore[type-arg]
    """A dictionary whose keys can also be read and set as attributes.

    ``d.key`` is ``d["key"]``; a missing key raises AttributeError (not
    KeyError), so ``hasattr`` and ``getattr`` with a default work. Setting or
    deleting an attribute sets or deletes the key. There are no instance
    attributes besides the items, so copying and pickling see only the items.
    """

    __slots__ = ()

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def __setattr__(self, name: str, value: Any) -> None:
        self[name] = value

    def __delattr__(self, name: str) -> None:
        try:
            del self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def copy(self) -> "AttrDict":
        return type(self)(self)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({dict.__repr__(self)})"

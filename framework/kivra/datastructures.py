"""Container types."""

__all__ = ["AttrDict"]


class AttrDict(dict):
    """A dictionary whose keys can also be read and set as attributes.

    ``d.key`` is ``d["key"]``; a missing key raises AttributeError (not
    KeyError), so ``hasattr`` and ``getattr`` with a default work. Setting or
    deleting an attribute sets or deletes the key. There are no instance
    attributes besides the items, so copying and pickling see only the items.
    """

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def copy(self):
        return type(self)(self)

    def __repr__(self):
        return f"{type(self).__name__}({dict.__repr__(self)})"

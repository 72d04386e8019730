"""The builder's top-level object."""

from ..dom import details

__all__ = ["Dossil"]


class Dossil:
    """Holds one builder campaign and renders its details document."""

    __slots__ = ("campaign",)

    def __init__(self):
        self.campaign = None

    def generate_dom(self):
        """The details document of ``campaign`` as an ElementTree element."""
        return details(self.campaign)

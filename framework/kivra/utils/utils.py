"""Time helpers."""

import datetime

__all__ = ["get_time"]


def get_time() -> datetime.datetime:
    """The current local wall-clock time, as a naive ``datetime``.

    Differences of two such values are ``timedelta`` objects, whose
    ``total_seconds()`` gives the elapsed seconds.
    """
    return datetime.datetime.now()

"""The host list of a builder campaign."""

from .records import Hosts

__all__ = ["Hosts"]

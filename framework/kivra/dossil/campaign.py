"""The builder's campaign record."""

from .records import Campaign, JobExecution

__all__ = ["Campaign", "JobExecution"]

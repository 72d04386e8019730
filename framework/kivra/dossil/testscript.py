"""The builder's script record and the section-level records below it."""

from .records import CommonSection, Step, SubSection, TestCase, TestScript, TestSection

__all__ = ["TestScript", "CommonSection", "SubSection", "TestCase", "TestSection", "Step"]

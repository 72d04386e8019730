import datetime
import itertools
import os
import sys

# The tests' shared helpers (the plain Python model, generated jobs, the
# browser driver, ...) live in tests/support/, imported by name.
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
sys.path.insert(0, SUPPORT)

import pytest


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "long: a long generated-tree or benchmark-sized test; CI runs these on CPython 3.14 only "
        "(-m 'not long' elsewhere) to keep its time on two cores in bounds",
    )
    config.addinivalue_line("markers", "spark: runs the history's SQL on pyspark; CI's spark lane runs these (-m spark)")


class StepClock:
    """A get_time stand-in: every call is a quarter second after the last."""

    def __init__(self, start=datetime.datetime(2026, 3, 1, 10, 0, 0)):
        self._ticks = itertools.count()
        self._start = start

    def __call__(self):
        return self._start + datetime.timedelta(seconds=0.25 * next(self._ticks))


@pytest.fixture
def campaign_mod():
    import kivra.reporter.campaign as mod

    return mod


@pytest.fixture
def step_clock(monkeypatch, campaign_mod):
    """Deterministic times for the native module (read from its namespace at each use)."""
    clock = StepClock()
    monkeypatch.setattr(campaign_mod, "get_time", clock)
    return clock

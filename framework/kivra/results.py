"""Result values and result counters.

A result is one of seven named outcomes. Results combine with ``+``: the
worse of the two wins. From best to worst::

    skipped < passed < passx < blocked < failed < errored < aborted

- ``skipped`` is the mildest: a part that did not run hides nothing, so a run
  of passed and skipped parts still passed.
- ``passx`` is a pass with a reservation (for example an expected failure),
  so it outranks a clean pass.
- ``blocked`` means a part could not be tested because something it depends
  on was missing: worse than any pass, not yet a fault of what was tested.
- ``failed`` is a fault of what was tested; ``errored`` is a fault of the test
  itself, which leaves even the failures in doubt; ``aborted`` means the run
  was cut short, so nothing after it is known.

Results are immutable and shared: the module instances (``Passed``, ...) are
stored on many report nodes at once, so combining never changes an operand;
it returns the worse operand itself (``+=`` rebinds the name, nothing more).
"""

from collections.abc import ItemsView, Iterator, Mapping
from typing import Any, NoReturn

__all__ = [
    "TestResult",
    "ResultCounter",
    "RESULT_NAMES",
    "Passed",
    "Passx",
    "Failed",
    "Errored",
    "Aborted",
    "Blocked",
    "Skipped",
]

# Best first; the position is the severity.
RESULT_NAMES = ("skipped", "passed", "passx", "blocked", "failed", "errored", "aborted")
_SEVERITY = {name: rank for rank, name in enumerate(RESULT_NAMES)}

# The counter keys whose counts make up a counter's total.
_COUNTED = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped")


class TestResult:
    """One outcome: ``value`` is its lower-case name, ``reason`` and ``data``
    optional details (None unless given).

    Equality and hashing go by ``value`` only: a failure with a reason is
    still a failure. ``str()`` is the name, which is also the counter key.
    """

    __slots__ = ("_value", "_reason", "_data")
    # Keeps pytest from collecting this class when a test module imports it.
    __test__ = False

    def __init__(self, value: str, reason: Any = None, data: Any = None) -> None:
        if not isinstance(value, str) or value.lower() not in _SEVERITY:
            raise ValueError(f"unknown result name {value!r}")
        object.__setattr__(self, "_value", value.lower())
        object.__setattr__(self, "_reason", reason)
        object.__setattr__(self, "_data", data)

    def __setattr__(self, name: str, value: object) -> NoReturn:
        raise AttributeError(f"{type(self).__name__} objects are immutable")

    __delattr__ = __setattr__  # type: ignore[assignment]

    @property
    def value(self) -> str:
        return self._value

    @property
    def reason(self) -> Any:
        return self._reason

    @property
    def data(self) -> Any:
        return self._data

    @property
    def severity(self) -> int:
        """Rank in the combination order, 0 for the mildest."""
        return _SEVERITY[self._value]

    @classmethod
    def from_str(cls, text: object) -> "TestResult":
        """The result named ``text``, ignoring case.

        Raises ValueError naming ``text`` when no result has that name.
        """
        if isinstance(text, str):
            found = _BY_NAME.get(text.lower())
            if found is not None:
                return found
        raise ValueError(f"unknown result name {text!r}")

    def clone(self) -> "TestResult":
        """An equal result that is a separate object."""
        return TestResult(self._value, self._reason, self._data)

    def __add__(self, other: object) -> "TestResult":
        if isinstance(other, TestResult):
            # Ties keep the left operand, so a running total stays stable.
            return other if other.severity > self.severity else self
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    def __radd__(self, other: object) -> "TestResult":
        # sum() starts from the integer 0.
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    # No __iadd__: ``r += x`` falls back to ``r = r + x`` and leaves the
    # shared object untouched.

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TestResult):
            return self._value == other._value
        return NotImplemented

    def __ne__(self, other: object) -> bool:
        if isinstance(other, TestResult):
            return self._value != other._value
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._value)

    def __str__(self) -> str:
        return self._value

    def __repr__(self) -> str:
        parts = [repr(self._value)]
        if self._reason is not None:
            parts.append(f"reason={self._reason!r}")
        if self._data is not None:
            parts.append(f"data={self._data!r}")
        return f"TestResult({', '.join(parts)})"

    def __reduce__(self) -> tuple[type["TestResult"], tuple[str, Any, Any]]:
        return (TestResult, (self._value, self._reason, self._data))


Passed = TestResult("passed")
Passx = TestResult("passx")
Failed = TestResult("failed")
Errored = TestResult("errored")
Aborted = TestResult("aborted")
Blocked = TestResult("blocked")
Skipped = TestResult("skipped")

_BY_NAME = {r.value: r for r in (Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped)}


class ResultCounter:
    """Counts of results by lower-case result name.

    ``data`` is the plain dictionary of counts in the order the keys were
    first written. Reading a key that was never written gives 0 and does not
    add it. Any key may be stored, including "total" and "success_rate",
    which are then ordinary entries (roll-ups add such entries together); the
    properties ``total`` and ``success_rate`` are always derived from the
    seven result counts instead:

    - ``total``: the sum of the counts of the seven result names;
    - ``success_rate``: passed plus passx as a percentage of ``total``, a
      float from 0.0 to 100.0, and 0.0 when ``total`` is 0.

    ``weight`` is the share of the announced work that the counts stand for
    (a job that ran three of four announced scripts sets 0.75). It is
    informational only and changes neither property; 1.0 by default.
    """

    # A report tree holds one or more counters per node.
    __slots__ = ("data", "weight")

    def __init__(self, data: Mapping[str, Any] | None = None) -> None:
        self.data: dict[str, Any] = dict(data) if data is not None else {}
        self.weight: float = 1.0

    def __getitem__(self, key: str) -> Any:
        return self.data.get(key, 0)

    def __setitem__(self, key: str, value: Any) -> None:
        self.data[key] = value

    def items(self) -> ItemsView[str, Any]:
        return self.data.items()

    # Membership and iteration go by the counts written. Without them Python
    # would fall back to indexing 0, 1, 2, ... through __getitem__, which
    # never raises here, and `key in counter` would never end.
    def __contains__(self, key: object) -> bool:
        return key in self.data

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    @property
    def total(self) -> int:
        data = self.data
        return sum(data.get(key, 0) for key in _COUNTED)

    @property
    def success_rate(self) -> float:
        total = self.total
        if not total:
            return 0.0
        data = self.data
        return (data.get("passed", 0) + data.get("passx", 0)) * 100.0 / total

    def __repr__(self) -> str:
        return f"ResultCounter({self.data!r}, weight={self.weight!r})"

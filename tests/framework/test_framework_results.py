import copy
import itertools
import pickle

import pytest

from kivra.results import (
    Aborted,
    Blocked,
    Errored,
    Failed,
    Passed,
    Passx,
    ResultCounter,
    Skipped,
    TestResult,
)

# Best first.
ORDER = [Skipped, Passed, Passx, Blocked, Failed, Errored, Aborted]
NAMES = ["passed", "passx", "failed", "errored", "aborted", "blocked", "skipped"]


@pytest.mark.parametrize(
    "a, b",
    list(itertools.combinations(ORDER, 2)),
    ids=lambda r: str(r),
)
def test_worse_result_wins_either_way(a, b):
    assert (a + b) is b
    assert (b + a) is b


def test_equal_results_keep_the_left_operand():
    first = TestResult("failed", reason="first")
    second = TestResult("failed", reason="second")
    assert (first + second) is first
    assert sum([first, second, Passed]) is first


@pytest.mark.parametrize(
    "results, expected",
    [
        ([Passed], Passed),
        ([Passed, Skipped, Passed], Passed),
        ([Skipped, Skipped], Skipped),
        ([Passed, Failed, Passx], Failed),
        ([Errored, Failed, Aborted, Blocked], Aborted),
        ([Passx, Blocked, Passed], Blocked),
    ],
)
def test_sum_starts_from_zero(results, expected):
    assert sum(results) == expected


def test_sum_of_nothing_is_zero_and_a_result_is_never_zero():
    assert sum([]) == 0
    for result in ORDER:
        assert result != 0
        assert not (result == 0)
        assert (0 + result) is result


def test_iadd_never_changes_a_shared_operand():
    shared = Passed
    total = shared
    total += Failed
    assert total is Failed
    assert shared is Passed and str(Passed) == "passed"
    own = Failed.clone()
    before = own
    own += Aborted
    assert before == Failed and own == Aborted


@pytest.mark.parametrize("other", [1, -1, 0.0, False, None, "passed"])
def test_adding_other_values_is_a_type_error(other):
    with pytest.raises(TypeError):
        Passed + other
    with pytest.raises(TypeError):
        other + Passed


def test_results_are_immutable():
    with pytest.raises(AttributeError):
        Passed.value = "failed"
    with pytest.raises(AttributeError):
        Passed.reason = "x"
    assert Passed.value == "passed"


def test_clone_is_equal_and_separate():
    original = TestResult("failed", reason="timeout", data={"step": 3})
    twin = original.clone()
    assert twin == original and twin is not original
    assert (twin.value, twin.reason, twin.data) == ("failed", "timeout", {"step": 3})
    assert type(twin) is TestResult


def test_equality_and_hash_by_value():
    with_reason = TestResult("failed", reason="boom")
    assert with_reason == Failed
    assert hash(with_reason) == hash(Failed)
    assert with_reason != Passed
    assert len({Passed, Passed.clone(), Failed}) == 2


@pytest.mark.parametrize(
    "text, expected",
    [("passed", Passed), ("Passed", Passed), ("PASSX", Passx), ("Failed", Failed),
     ("errored", Errored), ("aborted", Aborted), ("bLoCkEd", Blocked), ("skipped", Skipped)],
)
def test_from_str_ignores_case(text, expected):
    assert TestResult.from_str(text) is expected


@pytest.mark.parametrize("text", ["pass", "", " passed", "success", None, 3])
def test_from_str_rejects_unknown_names_naming_them(text):
    with pytest.raises(ValueError, match=repr(text).replace("(", r"\(")):
        TestResult.from_str(text)


def test_str_value_and_defaults():
    for result, name in zip(ORDER, ["skipped", "passed", "passx", "blocked", "failed", "errored", "aborted"]):
        assert str(result) == name == result.value
        assert result.reason is None and result.data is None
        assert type(result) is TestResult


def test_repr_shows_details():
    assert repr(Passed) == "TestResult('passed')"
    assert repr(TestResult("Failed", reason="r")) == "TestResult('failed', reason='r')"


def test_unknown_name_is_rejected_by_constructor():
    with pytest.raises(ValueError, match="'great'"):
        TestResult("great")


@pytest.mark.parametrize("dup", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))])
def test_copies_keep_value_and_details(dup):
    original = TestResult("blocked", reason="no device", data=[1])
    twin = dup(original)
    assert twin == original
    assert (twin.reason, twin.data) == ("no device", [1])


def test_counter_reads_missing_keys_as_zero_without_inserting():
    counter = ResultCounter()
    assert counter["passed"] == 0
    assert counter["none"] == 0
    assert counter["total"] == 0
    assert counter.data == {}


def test_counter_keeps_insertion_order_and_plain_entries():
    counter = ResultCounter()
    counter["failed"] += 1
    counter["passed"] += 2
    counter["failed"] += 1
    counter["total"] += 7
    counter["success_rate"] += 12.5
    assert list(counter.items()) == [("failed", 2), ("passed", 2), ("total", 7), ("success_rate", 12.5)]
    # The stored "total" entry is independent of the derived property.
    assert counter["total"] == 7
    assert counter.total == 4


@pytest.mark.parametrize(
    "counts, total, rate",
    [
        ({}, 0, 0.0),
        ({"passed": 3}, 3, 100.0),
        ({"passed": 1, "passx": 1, "failed": 2}, 4, 50.0),
        ({"skipped": 4}, 4, 0.0),
        ({"passed": 1, "errored": 1, "aborted": 1, "blocked": 1}, 4, 25.0),
        # Entries that are not result names do not count.
        ({"passed": 1, "none": 5, "total": 10, "success_rate": 3.0}, 1, 100.0),
    ],
)
def test_counter_total_and_success_rate(counts, total, rate):
    counter = ResultCounter()
    for key, value in counts.items():
        counter[key] = value
    assert counter.total == total
    assert counter.success_rate == pytest.approx(rate)
    assert isinstance(counter.success_rate, float)


def test_counter_weight_and_slots():
    counter = ResultCounter()
    assert counter.weight == 1.0
    counter.weight = 0.75
    assert counter.weight == 0.75
    assert counter.total == 0
    with pytest.raises(AttributeError):
        counter.other = 1
    assert not hasattr(counter, "__dict__")


def test_counters_do_not_share_data():
    a, b = ResultCounter(), ResultCounter()
    a["passed"] += 1
    assert b.data == {}
    source = {"failed": 1}
    c = ResultCounter(source)
    c["failed"] += 1
    assert source == {"failed": 1}


def test_counter_is_not_a_mapping_to_encoders():
    counter = ResultCounter()
    assert not isinstance(counter, (dict, list, str, int, float))
    # An empty counter must not be mistaken for an empty value and dropped.
    assert counter != {} and counter != [] and counter is not None


@pytest.mark.parametrize("dup", [copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))])
def test_counter_copies_keep_counts_and_weight(dup):
    counter = ResultCounter({"passed": 2, "failed": 1})
    counter.weight = 0.5
    twin = dup(counter)
    assert type(twin) is ResultCounter and twin is not counter
    assert list(twin.items()) == [("passed", 2), ("failed", 1)] and twin.weight == 0.5


def test_counter_membership_and_iteration_end():
    from kivra.results import ResultCounter

    c = ResultCounter()
    c["passed"] = 2
    assert "passed" in c and "failed" not in c
    assert list(c) == ["passed"]
    assert c["failed"] == 0 and "failed" not in c  # reading does not insert

"""IPC timeout and retry settings read from the environment."""

import logging
import sys

import pytest

from kivra.reporter import linktune

TIMEOUT_ENV = "KIVRA_REPORTER_TIMEOUT"
RETRIES_ENV = "KIVRA_REPORTER_MAX_RETRIES"
FORMAT = "%s must be a positive integer. Using default %s."


class RecordingLogger:
    """Stands in for a logger: keeps what warning() was called with."""

    def __init__(self, truthy=True):
        self.calls = []
        self.truthy = truthy

    def __bool__(self):
        return self.truthy

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    monkeypatch.delenv(TIMEOUT_ENV, raising=False)
    monkeypatch.delenv(RETRIES_ENV, raising=False)


def test_namespace_order_and_constants():
    public = [k for k in vars(linktune) if not k.startswith("__")]
    assert public == [
        "os",
        "REPORTER_TIMEOUT_ENV",
        "REPORTER_MAX_RETRIES_ENV",
        "REPORTER_IPC_TIMEOUT_DEFAULT",
        "REPORTER_IPC_MAX_RETRIES_DEFAULT",
        "_get_positive_int_from_env",
        "get_reporter_ipc_timeout",
        "get_reporter_ipc_max_retries",
    ]
    import os

    assert linktune.os is os
    assert linktune.REPORTER_TIMEOUT_ENV == TIMEOUT_ENV
    assert linktune.REPORTER_MAX_RETRIES_ENV == RETRIES_ENV
    assert type(linktune.REPORTER_IPC_TIMEOUT_DEFAULT) is int
    assert (linktune.REPORTER_IPC_TIMEOUT_DEFAULT, linktune.REPORTER_IPC_MAX_RETRIES_DEFAULT) == (5, 3)


# (environment text or None for unset, expected offset, warns)
CASES = [
    pytest.param(None, None, False, id="unset"),
    pytest.param("", None, False, id="empty"),
    pytest.param("10", 10, False, id="plain"),
    pytest.param("+7", 7, False, id="plus-sign"),
    pytest.param("007", 7, False, id="leading-zeros"),
    pytest.param(" \t10\n ", 10, False, id="blanks-around"),
    pytest.param("1_000", 1000, False, id="underscore"),
    pytest.param("\u0661\u0662", 12, False, id="arabic-indic-digits"),
    pytest.param("\uff19", 9, False, id="fullwidth-digit"),
    pytest.param("0", None, True, id="zero"),
    pytest.param("-1", None, True, id="negative"),
    pytest.param("2.5", None, True, id="fraction"),
    pytest.param("ten", None, True, id="word"),
    pytest.param("   ", None, True, id="blanks-only"),
    pytest.param("1__0", None, True, id="double-underscore"),
    pytest.param("_1", None, True, id="leading-underscore"),
    pytest.param("0x10", None, True, id="hex-prefix"),
]


@pytest.mark.parametrize("text, expected, warns", CASES)
@pytest.mark.parametrize(
    "env, default, getter",
    [
        (TIMEOUT_ENV, 5, linktune.get_reporter_ipc_timeout),
        (RETRIES_ENV, 3, linktune.get_reporter_ipc_max_retries),
    ],
    ids=["timeout", "max_retries"],
)
def test_values_and_warnings(monkeypatch, env, default, getter, text, expected, warns):
    if text is not None:
        monkeypatch.setenv(env, text)
    log = RecordingLogger()
    value = getter(log)
    assert value == (default if expected is None else expected)
    assert type(value) is int
    assert log.calls == ([((FORMAT, env, default), {})] if warns else [])
    # Without a logger (left out, None or falsy) the same value, silently.
    silent = RecordingLogger(truthy=False)
    assert getter() == value
    assert getter(log=None) == value
    assert getter(silent) == value
    assert silent.calls == []


def test_warning_goes_through_a_real_logger_unformatted(monkeypatch):
    monkeypatch.setenv(TIMEOUT_ENV, "-3")
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    log = logging.getLogger("test.linktune.caller")
    log.propagate = False
    handler = Keep()
    log.addHandler(handler)
    try:
        assert linktune.get_reporter_ipc_timeout(log=log) == 5
    finally:
        log.removeHandler(handler)
    [record] = records
    assert record.name == "test.linktune.caller"
    assert record.levelno == logging.WARNING
    assert record.msg == FORMAT
    assert record.args == (TIMEOUT_ENV, 5)
    assert record.getMessage() == "KIVRA_REPORTER_TIMEOUT must be a positive integer. Using default 5."


def test_environment_read_at_every_call(monkeypatch):
    monkeypatch.setenv(RETRIES_ENV, "4")
    assert linktune.get_reporter_ipc_max_retries() == 4
    monkeypatch.setenv(RETRIES_ENV, "9")
    assert linktune.get_reporter_ipc_max_retries() == 9
    monkeypatch.delenv(RETRIES_ENV)
    assert linktune.get_reporter_ipc_max_retries() == 3


def test_direct_call_returns_default_object_unchanged(monkeypatch):
    sentinel = object()
    monkeypatch.delenv("KIVRA_TEST_UNSET", raising=False)
    assert linktune._get_positive_int_from_env("KIVRA_TEST_UNSET", sentinel) is sentinel
    monkeypatch.setenv("KIVRA_TEST_BAD", "nope")
    log = RecordingLogger()
    default = ["not", "an", "int"]
    assert linktune._get_positive_int_from_env(name="KIVRA_TEST_BAD", default=default, log=log) is default
    assert log.calls == [((FORMAT, "KIVRA_TEST_BAD", default), {})]
    monkeypatch.setenv("KIVRA_TEST_GOOD", "12")
    assert linktune._get_positive_int_from_env("KIVRA_TEST_GOOD", sentinel, None) == 12


def test_rebinding_module_attributes_takes_effect(monkeypatch):
    monkeypatch.setenv("KIVRA_TEST_OTHER", "21")
    monkeypatch.setattr(linktune, "REPORTER_TIMEOUT_ENV", "KIVRA_TEST_OTHER")
    assert linktune.get_reporter_ipc_timeout() == 21

    monkeypatch.setattr(linktune, "REPORTER_IPC_MAX_RETRIES_DEFAULT", "fallback")
    assert linktune.get_reporter_ipc_max_retries() == "fallback"

    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return "from spy"

    monkeypatch.setattr(linktune, "_get_positive_int_from_env", spy)
    log = RecordingLogger()
    assert linktune.get_reporter_ipc_timeout(log) == "from spy"
    assert linktune.get_reporter_ipc_max_retries() == "from spy"
    # The log goes by keyword, as the public functions are defined to pass it.
    assert calls == [
        (("KIVRA_TEST_OTHER", 5), {"log": log}),
        ((RETRIES_ENV, "fallback"), {"log": None}),
    ]


def test_rebound_os_is_used(monkeypatch):
    class FakeOs:
        environ = {"KIVRA_REPORTER_TIMEOUT": "77"}

    monkeypatch.setattr(linktune, "os", FakeOs)
    assert linktune.get_reporter_ipc_timeout() == 77


def test_removed_constant_raises_name_error(monkeypatch):
    monkeypatch.delattr(linktune, "REPORTER_MAX_RETRIES_ENV")
    with pytest.raises(NameError, match="REPORTER_MAX_RETRIES_ENV"):
        linktune.get_reporter_ipc_max_retries()


@pytest.mark.parametrize("name", [42, None, b"KIVRA_REPORTER_TIMEOUT"])
def test_non_string_name_raises_type_error(name):
    with pytest.raises(TypeError, match="str expected"):
        linktune._get_positive_int_from_env(name, 5)


def test_errors_other_than_value_and_type_error_propagate(monkeypatch):
    class Boom(Exception):
        pass

    class Text(str):
        def __int__(self):
            raise Boom("no int")

    class FakeOs:
        environ = {"X": Text("12")}

    monkeypatch.setattr(linktune, "os", FakeOs)
    with pytest.raises(Boom):
        linktune._get_positive_int_from_env("X", 5)


def test_conversion_type_error_counts_as_missing(monkeypatch):
    class FakeOs:
        environ = {"X": ["not", "text"]}

    monkeypatch.setattr(linktune, "os", FakeOs)
    log = RecordingLogger()
    assert linktune._get_positive_int_from_env("X", 5, log) == 5
    assert log.calls == [((FORMAT, "X", 5), {})]


def test_logger_error_propagates(monkeypatch):
    monkeypatch.setenv(TIMEOUT_ENV, "bad")

    class Broken:
        def warning(self, *args):
            raise RuntimeError("logger down")

    with pytest.raises(RuntimeError, match="logger down"):
        linktune.get_reporter_ipc_timeout(Broken())


@pytest.mark.parametrize(
    "call",
    [
        lambda: linktune.get_reporter_ipc_timeout(None, None),
        lambda: linktune.get_reporter_ipc_max_retries(logger=None),
        lambda: linktune._get_positive_int_from_env("X"),
        lambda: linktune._get_positive_int_from_env("X", 1, None, None),
        lambda: linktune._get_positive_int_from_env("X", 1, level=None),
    ],
    ids=["too-many", "wrong-keyword", "too-few", "too-many-direct", "unknown-keyword"],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("text", [None, "", "12", "-4", "bad"], ids=["unset", "empty", "good", "negative", "word"])
def test_no_reference_leaks(monkeypatch, text):
    if text is not None:
        monkeypatch.setenv("KIVRA_TEST_LEAK", text)
    else:
        monkeypatch.delenv("KIVRA_TEST_LEAK", raising=False)

    class Quiet:
        def warning(self, *args):
            pass

    default, log = object(), Quiet()
    call = linktune._get_positive_int_from_env
    call("KIVRA_TEST_LEAK", default, log)  # warm up
    before = sys.getrefcount(default), sys.getrefcount(log)
    for _ in range(1000):
        call("KIVRA_TEST_LEAK", default, log)
        linktune.get_reporter_ipc_timeout(log)
    assert (sys.getrefcount(default), sys.getrefcount(log)) == before

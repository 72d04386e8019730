"""IPC timeout and retry settings of the reporter, read from the environment."""

import os as os
from typing import Any, Protocol, TypeVar

_T = TypeVar("_T")

class _Logger(Protocol):
    def warning(self, msg: str, /, *args: Any) -> Any: ...

REPORTER_TIMEOUT_ENV: str
REPORTER_MAX_RETRIES_ENV: str
REPORTER_IPC_TIMEOUT_DEFAULT: int
REPORTER_IPC_MAX_RETRIES_DEFAULT: int

def _get_positive_int_from_env(name: str, default: _T, log: _Logger | None = None) -> int | _T: ...
def get_reporter_ipc_timeout(log: _Logger | None = None) -> int: ...
def get_reporter_ipc_max_retries(log: _Logger | None = None) -> int: ...

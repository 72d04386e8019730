"""The ``results`` subcommand: checks a results JSON file."""

import argparse
import json as json
import logging as logging
from typing import Any, ClassVar

from kivra.cli.base import ERROR as ERROR
from kivra.cli.base import Subcommand as Subcommand
from kivra.reporter.schema import validate as validate

logger: logging.Logger
DEVICE_ATTRIBUTES_TO_CHECK: list[str]

class ValidateResultsFile(Subcommand):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def run(self, args: argparse.Namespace) -> Any: ...

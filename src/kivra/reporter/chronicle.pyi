"""Legacy XML report: copies a finished report tree into the legacy report
builder and writes ResultsDetails.xml and ResultsSummary.xml."""

import os as os
import re as re
import sys
import xml.dom.minidom as minidom
import xml.etree.ElementTree as ET
from typing import Any, TypeVar

from kivra.configuration import configuration as cfg
from kivra.dossil.campaign import Campaign as Campaign
from kivra.dossil.testscript import TestScript as TestScript
from kivra.dossil.toplevel.dossil_top import Dossil as Dossil
from kivra.results import Passed as Passed

_R = TypeVar("_R")
_C = TypeVar("_C", bound=type)

# A Chronicle holds its instance dictionary and weak references and nothing
# else. From 3.12 on that layout makes it a disjoint base (its size is no
# longer object's); before, the interpreter's rule left such a class free to
# be combined with others.
if sys.version_info >= (3, 12):
    from typing_extensions import disjoint_base as _disjoint_from_3_12
else:
    def _disjoint_from_3_12(cls: _C) -> _C: ...

ESCAPE_SEQUENCE: re.Pattern[str]

def _escape_repl(match: re.Match[str]) -> str: ...
def escape(string: str) -> str: ...
def escape_data(data: Any) -> Any: ...

@_disjoint_from_3_12
class Chronicle:
    dossil: Dossil
    logsdir: str
    _campaign: Any
    def __init__(self, logsdir: str, campaign: Any) -> None: ...
    def generate_xml(self, client: Any, kwargs: Any) -> None: ...
    def _handle_campaign(self, record: _R, campaign: Any) -> _R: ...
    def _handle_jobexecution(self, record: _R, campaign: Any) -> _R: ...
    def _handle_testscript(self, record: _R, task: Any) -> _R: ...
    def _handle_commonsection(self, record: _R, section: Any) -> _R: ...
    def _handle_testcase(self, record: _R, section: Any) -> _R: ...
    def _handle_subsection(self, record: _R, section: Any) -> _R: ...
    def _handle_testsection(self, record: _R, section: Any) -> _R: ...
    def _handle_step(self, record: _R, section: Any) -> _R: ...

# For tests: how often each fast path took the native and the generic route.
def __routes__() -> dict[str, dict[str, int]]: ...

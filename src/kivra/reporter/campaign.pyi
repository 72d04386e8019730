"""Report model: the tree of report nodes of one job run and its documents."""

import datetime as _datetime_mod
import json as json
import os as os
from typing import Any, Callable, ClassVar, Mapping, TypeVar

from typing_extensions import disjoint_base

import yaml as yaml
from kivra.datastructures import AttrDict as AttrDict
from kivra.results import Passed as Passed
from kivra.results import ResultCounter as ResultCounter
from kivra.results import Skipped as Skipped
from kivra.results import TestResult as TestResult
from kivra.utils.dicts import recursive_update as recursive_update
from kivra.utils.utils import get_time as get_time

datetime = _datetime_mod.datetime

VERSION: str
VALUE_IGNORE: list[Any]
FLOAT_PRECISION: int
YAML_MAP: str
YAML_STR: str
YAML_FLT: str

# --- encoding: the encoder classes (the YAML representers are at the end) ---

class JSONDumper(json.JSONEncoder):
    # The node's mapping, a result's or counter's mapping, a timestamp's or
    # exception's text; anything else raises the base encoder's TypeError.
    def default(self, obj: Any) -> dict[Any, Any] | str: ...

class YAMLDumper(yaml.SafeDumper):
    def increase_indent(self, flow: bool = False, indentless: bool = False) -> None: ...
    def ignore_aliases(self, data: Any) -> bool: ...

@disjoint_base
class ReportHeader:
    data: dict[str, Any]
    def __init__(self, report: Any) -> None: ...
    def as_dict(self) -> dict[str, Any]: ...

# The keywords start(), stop() and update() know: each sets the attribute of
# that name (any other keyword goes into extra). Kept as keyword-only
# parameters so that a caller's typo is at least visible in the signature.
@disjoint_base
class ReportObjectBase:
    _ARG_ORDER: ClassVar[list[str]]
    type: Any
    id: Any
    seq_num: Any
    _parent: ReportObjectBase | None
    name: Any
    starttime: Any
    stoptime: Any
    runtime: Any
    result_rollup: Any
    details: list[Any]
    extra: dict[Any, Any]
    def __init__(self, id: Any, seq_num: Any, parent: ReportObjectBase | None = None, type: Any = None) -> None: ...
    @property
    def fullid(self) -> Any: ...
    @property
    def idlist(self) -> list[Any]: ...
    def start(self, /, *, starttime: Any = ..., name: Any = ..., **kwargs: Any) -> None: ...
    def stop(
        self, /, *, result: TestResult | None = ..., result_rollup: Any = ..., stoptime: Any = ...,
        runtime: Any = ..., **kwargs: Any
    ) -> None: ...
    def update(self, /, data: Mapping[Any, Any]) -> None: ...
    def update_extra(self, /, data: Mapping[Any, Any], list_extend: Any = True) -> None: ...
    def add_detail(self, /, detail: Any) -> None: ...
    def roll_up(self, /) -> None: ...
    def dump_json(self, /) -> str: ...
    def dump_yaml(self, /) -> str: ...
    def to_report_data(self, /) -> dict[str, Any]: ...
    def to_dict(self, /) -> dict[str, Any]: ...
    @classmethod
    def to_yaml(cls, /, dumper: yaml.representer.BaseRepresenter, data: ReportObjectBase) -> yaml.MappingNode: ...
    def __getstate__(self, /) -> Any: ...
    def __setstate__(self, state: Any, /) -> None: ...

@disjoint_base
class Campaign(ReportObjectBase):
    summary: ResultCounter
    pluginsummary: ResultCounter
    health_result: TestResult | None
    health_summary: ResultCounter
    totaltasks: Any
    tasks: list[Task | Plugin]
    job_type: Any
    suite_name: Any
    cli: Any
    jobfile: Any
    jobfile_hash: Any
    xref: Any
    kivrapath: Any
    kivraversion: Any
    host: Any
    submitter: Any
    user: Any
    archivefile: Any
    source_id: Any
    def __init__(self, *, id: Any, seq_num: Any, parent: ReportObjectBase | None = None, type: Any = None) -> None: ...
    @property
    def testscripts(self) -> list[Task | Plugin]: ...
    @property
    def result(self) -> TestResult | None: ...
    def start(
        self, /, *, starttime: Any = ..., name: Any = ..., job_type: Any = ..., suite_name: Any = ...,
        cli: Any = ..., jobfile: Any = ..., jobfile_hash: Any = ..., xref: Any = ..., kivrapath: Any = ...,
        kivraversion: Any = ..., host: Any = ..., submitter: Any = ..., user: Any = ..., archivefile: Any = ...,
        source_id: Any = ..., **kwargs: Any
    ) -> None: ...
    def stop(self, /, *, num_tasks: int | None = ..., result_rollup: Any = ..., **kwargs: Any) -> None: ...
    def roll_up(self, /) -> None: ...
    def add_plugin(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Plugin: ...
    def add_task(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Task: ...

@disjoint_base
class Task(ReportObjectBase):
    logfile: Any
    summary: ResultCounter
    pluginsummary: ResultCounter
    health_result: TestResult | None
    health_summary: ResultCounter
    sections: list[Section | Plugin]
    _result: TestResult | None
    script_type: Any
    description: Any
    testscript: Any
    testscript_hash: Any
    datafile: Any
    datafile_hash: Any
    xref: Any
    parameters: Any
    def __init__(self, *, id: Any, seq_num: Any, parent: ReportObjectBase | None = None, type: Any = None) -> None: ...
    @property
    def result(self) -> TestResult | None: ...
    @result.setter
    def result(self, value: TestResult | None) -> None: ...
    def start(
        self, /, *, starttime: Any = ..., name: Any = ..., logfile: str | None = ..., testscript: Any = ...,
        testscript_hash: Any = ..., description: Any = ..., script_type: Any = ..., datafile: Any = ...,
        datafile_hash: Any = ..., xref: Any = ..., parameters: Any = ..., **kwargs: Any
    ) -> None: ...
    def stop(
        self, /, *, result: TestResult | None = ..., result_rollup: Any = ..., **kwargs: Any
    ) -> None: ...
    def roll_up(self, /) -> None: ...
    def add_plugin(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Plugin: ...
    def add_section(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Section: ...

@disjoint_base
class Plugin(ReportObjectBase):
    sections: list[Section]
    result: TestResult | None
    summary: ResultCounter | None
    health_result: TestResult | None
    health_summary: ResultCounter
    logs: dict[str, Any]
    logfile: Any
    description: Any
    def __init__(self, *, id: Any, seq_num: Any, parent: ReportObjectBase | None = None, type: Any = None) -> None: ...
    def start(
        self, /, *, logfile: str | None = ..., starttime: Any = ..., name: Any = ..., description: Any = ...,
        **kwargs: Any
    ) -> None: ...
    def stop(
        self, /, *, result: TestResult | None = ..., result_rollup: Any = ..., **kwargs: Any
    ) -> None: ...
    def roll_up(self, /) -> None: ...
    def add_section(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Section: ...

@disjoint_base
class Section(ReportObjectBase):
    result: TestResult | None
    health_result: TestResult | None
    health_summary: ResultCounter
    sections: list[Section]
    logfile: Any
    logs: dict[str, Any]
    vesk_uid: Any
    testcase_type: Any
    testcase_signature: Any
    data_hash: Any
    description: Any
    xref: Any
    parameters: Any
    def __init__(self, *, id: Any, seq_num: Any, parent: ReportObjectBase | None = None, type: Any = None) -> None: ...
    def start(
        self, /, *, logfile: str | None = ..., starttime: Any = ..., name: Any = ..., description: Any = ...,
        **kwargs: Any
    ) -> None: ...
    def stop(
        self, /, *, result: TestResult | None = ..., result_rollup: Any = ..., **kwargs: Any
    ) -> None: ...
    def add_section(self, /, *, id: Any, seq_num: Any, type: Any = None) -> Section: ...
    def to_report_data(self, /) -> dict[str, Any]: ...

# --- encoding: the YAML representers registered on YAMLDumper ---------------
# Each returns what the dumper's represent_scalar / represent_mapping builds.

def str_representer(dumper: yaml.representer.BaseRepresenter, data: str) -> yaml.ScalarNode: ...
def float_representer(dumper: yaml.representer.BaseRepresenter, data: float) -> yaml.ScalarNode: ...
def type_representer(dumper: yaml.representer.BaseRepresenter, data: type) -> yaml.ScalarNode: ...
def unknown_representer(dumper: yaml.representer.BaseRepresenter, data: Any) -> yaml.MappingNode: ...
def ResultCounter_representer(
    dumper: yaml.representer.BaseRepresenter, data: ResultCounter
) -> yaml.MappingNode: ...
def TestResult_representer(
    dumper: yaml.representer.BaseRepresenter, data: TestResult
) -> yaml.MappingNode: ...
def AttrDict_representer(dumper: yaml.representer.BaseRepresenter, data: AttrDict) -> yaml.MappingNode: ...

# For tests: how often each fast path took the native and the generic route.
def __routes__() -> dict[str, dict[str, int]]: ...

_T = TypeVar("_T")

# make(), with no journal for any campaign it makes on this thread (for the
# journal's own recovery, which must not journal the tree it rebuilds).
def __without_journal__(make: Callable[[], _T]) -> _T: ...

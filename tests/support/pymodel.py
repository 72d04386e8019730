"""A straightforward pure-Python model of the report nodes.

It exists to check the native module against an independent, readable
version of the same rules (the tests drive both with the same events and
compare the results), and as the baseline that the recording benchmark
measures against. It is not installed.
"""

import os
import os.path

from kivra.results import Passed, ResultCounter, TestResult
from kivra.utils.dicts import recursive_update
from kivra.utils.utils import get_time

VALUE_IGNORE = [None, [], {}]

HEALTH_KEYS = ("passed", "passx", "failed", "errored", "aborted", "blocked", "skipped", "total", "success_rate")


class ReportObjectBase:
    _ARG_ORDER = ["type", "id", "fullid", "idlist", "name", "starttime", "stoptime", "runtime", "details", "extra"]

    def __init__(self, id, seq_num, parent=None, type=None):
        self.type = type if type else self.__class__.__name__
        self.id = id
        self.seq_num = seq_num
        self._parent = parent
        self.name = id
        self.starttime = None
        self.stoptime = None
        self.runtime = None
        self.result_rollup = None
        self.details = []
        self.extra = {}

    @property
    def fullid(self):
        if not self._parent or isinstance(self._parent, Campaign):
            return self.id
        return str(self._parent.fullid) + "." + str(self.id)

    @property
    def idlist(self):
        if not self._parent or isinstance(self._parent, Campaign):
            return [self.id]
        return self._parent.idlist + [self.id]

    def start(self, **kwargs):
        self.starttime = get_time()
        self.update(kwargs)

    def stop(self, **kwargs):
        if self.starttime is not None:
            self.stoptime = get_time()
            self.runtime = (self.stoptime - self.starttime).total_seconds()
        flag = kwargs.pop("result_rollup", True)
        self.result_rollup = flag
        self.update(kwargs)
        if flag:
            self.roll_up()

    def update(self, data):
        extras = {}
        for key, value in data.items():
            if key in self._ARG_ORDER:
                current = getattr(self, key, None)
                if isinstance(current, list):
                    if isinstance(value, list):
                        current.extend(value)
                    else:
                        current.append(value)
                else:
                    setattr(self, key, value)
            else:
                extras[key] = value
        self.update_extra(extras)

    def update_extra(self, data, list_extend=True):
        recursive_update(self.extra, data, list_extend=list_extend)

    def add_detail(self, detail):
        self.details.append(detail)

    def roll_up(self):
        parent = self._parent
        if not parent or isinstance(parent, (Campaign, Task)):
            return
        result = getattr(self, "result", None)
        if result is None:
            return
        if parent.result is None:
            parent.result = result.clone()
        else:
            parent.result += result
        if "health" in self.extra:
            for entry in self.extra["health"]:
                r = TestResult.from_str(entry["result"])
                if self.health_result is None:
                    self.health_result = r
                else:
                    self.health_result += r
                key = str(entry["result"]).lower()
                self.health_summary[key] += 1
                if parent.health_result is None:
                    parent.health_result = self.health_result.clone()
                else:
                    parent.health_result += self.health_result
                parent.health_summary[key] += 1
        else:
            if self.health_result is None:
                self.health_result = Passed
            elif parent.health_result is None:
                parent.health_result = self.health_result.clone()
            else:
                parent.health_result += self.health_result
            for key in HEALTH_KEYS:
                parent.health_summary[key] = self.health_summary[key]
        parent.roll_up()

    def to_report_data(self):
        d = {}
        for k in self._ARG_ORDER:
            v = getattr(self, k, None)
            if v not in VALUE_IGNORE:
                d[k] = v
        return d

    def to_dict(self):
        d = {}
        for k in self._ARG_ORDER:
            if hasattr(self, k):
                d[k] = getattr(self, k)
        for key in ("tasks", "sections"):
            if key in d:
                d[key] = [c.id for c in d[key]]
        d["seq_num"] = self.seq_num
        if hasattr(self, "logfile"):
            d["logfile"] = self.logfile
        return d


def _total(results):
    total = sum(results)
    return None if total == 0 else total


class Campaign(ReportObjectBase):
    _ARG_ORDER = [
        "job_type", "suite_name", "type", "id", "fullid", "idlist", "name", "starttime", "stoptime",
        "runtime", "cli", "jobfile", "jobfile_hash", "xref", "kivrapath", "kivraversion", "host",
        "submitter", "user", "archivefile", "summary", "pluginsummary", "result", "details", "extra",
        "totaltasks", "tasks", "health_result", "health_summary", "source_id",
    ]

    def __init__(self, **kwargs):
        ReportObjectBase.__init__(self, **kwargs)
        self.summary = ResultCounter()
        self.pluginsummary = ResultCounter()
        self.health_result = None
        self.health_summary = ResultCounter()
        self.totaltasks = 0
        self.tasks = []

    @property
    def testscripts(self):
        return self.tasks

    @property
    def result(self):
        return _total(t.result for t in self.tasks if t.result is not None)

    def stop(self, **kwargs):
        num_tasks = kwargs.pop("num_tasks", 0)
        ReportObjectBase.stop(self, **kwargs)
        self.totaltasks = num_tasks
        if num_tasks > 0:
            count = sum(1 for t in self.tasks if t.starttime and not isinstance(t, Plugin))
            self.summary.weight = count / num_tasks

    def roll_up(self):
        self.summary = ResultCounter()
        self.pluginsummary = ResultCounter()
        self.health_summary = ResultCounter()
        for node in self.tasks:
            target = self.summary
            t = getattr(node, "type", None)
            standalone = isinstance(t, str) and t.lower() == "standalone"
            if isinstance(node, Plugin) and not standalone:
                target = self.pluginsummary
            for key, count in node.summary.items():
                target[key] += count
            if node.health_result is None:
                continue
            if self.health_result is None:
                self.health_result = node.health_result
            else:
                self.health_result += node.health_result
            for key in HEALTH_KEYS:
                self.health_summary[key] += node.health_summary[key]

    def add_plugin(self, **kwargs):
        p = Plugin(parent=self, **kwargs)
        self.tasks.append(p)
        return p

    def add_task(self, **kwargs):
        t = Task(parent=self, **kwargs)
        self.tasks.append(t)
        return t


class Task(ReportObjectBase):
    _ARG_ORDER = [
        "type", "id", "fullid", "idlist", "name", "script_type", "starttime", "stoptime", "runtime",
        "description", "logfile", "testscript", "testscript_hash", "datafile", "datafile_hash", "xref",
        "parameters", "summary", "pluginsummary", "result", "details", "extra", "sections",
        "health_result", "health_summary",
    ]

    def __init__(self, **kwargs):
        ReportObjectBase.__init__(self, **kwargs)
        self.logfile = None
        self.summary = ResultCounter()
        self.pluginsummary = ResultCounter()
        self.health_result = None
        self.health_summary = ResultCounter()
        self.sections = []

    @property
    def result(self):
        if hasattr(self, "_result"):
            return self._result
        return _total(
            c.result
            for c in self.sections
            if c.result is not None and not (c.result_rollup is not None and not c.result_rollup)
        )

    @result.setter
    def result(self, value):
        self._result = value

    def stop(self, **kwargs):
        ReportObjectBase.stop(self, **kwargs)
        if self.logfile:
            self.logfile = os.path.basename(self.logfile)

    def roll_up(self):
        self.summary = ResultCounter()
        self.pluginsummary = ResultCounter()
        self.health_summary = ResultCounter()
        for child in self.sections:
            if child.result_rollup is False:
                continue
            if isinstance(child, Plugin):
                if child.summary is not None:
                    for key, count in child.summary.items():
                        self.pluginsummary[key] += count
                else:
                    self.pluginsummary[str(child.result).lower()] += 1
                continue
            if child.result is not None:
                self.summary[str(child.result).lower()] += 1
            if child.health_result is None:
                continue
            if self.health_result is None:
                self.health_result = child.health_result
            else:
                self.health_result += child.health_result
            for key in HEALTH_KEYS:
                self.health_summary[key] += child.health_summary[key]

    def add_plugin(self, **kwargs):
        p = Plugin(parent=self, **kwargs)
        self.sections.append(p)
        return p

    def add_section(self, **kwargs):
        s = Section(parent=self, **kwargs)
        self.sections.append(s)
        return s


class Plugin(ReportObjectBase):
    _ARG_ORDER = [
        "type", "id", "fullid", "idlist", "name", "starttime", "stoptime", "runtime", "description",
        "logfile", "logs", "summary", "result", "details", "extra", "sections", "health_result",
    ]

    def __init__(self, **kwargs):
        ReportObjectBase.__init__(self, **kwargs)
        self.sections = []
        self.result = None
        self.summary = None
        self.health_result = None
        self.health_summary = ResultCounter()
        self.logs = {}

    def start(self, **kwargs):
        ReportObjectBase.start(self, **kwargs)
        if isinstance(self._parent, Campaign):
            self.summary = ResultCounter()
        if getattr(self, "logfile", None) and isinstance(self._parent, Task):
            self.logs["file"] = os.path.basename(self.logfile)
            try:
                self.logs["begin"] = os.path.getsize(self.logfile)
            except OSError:
                self.logs["begin"] = 0

    def stop(self, **kwargs):
        newlog = kwargs.pop("logfile", None)
        explicit = "result" in kwargs
        ReportObjectBase.stop(self, **kwargs)
        if self.sections and not explicit and any(c.result_rollup is False for c in self.sections):
            self.result = _total(
                c.result for c in self.sections if c.result is not None and c.result_rollup is not False
            )
        if getattr(self, "logfile", None):
            if newlog and newlog != self.logfile:
                if self.logs:
                    self.logs = {"file": os.path.basename(newlog), "begin": 0, "size": -1}
                self.logfile = os.path.basename(newlog)
            else:
                if self.logs:
                    try:
                        self.logs["size"] = os.path.getsize(self.logfile) - self.logs["begin"]
                    except OSError:
                        self.logs["size"] = -1
                self.logfile = os.path.basename(self.logfile)
        if self.result is None:
            self.result = Passed

    def roll_up(self):
        if self.sections:
            self.summary = ResultCounter()
        results = [c.result for c in self.sections if c.result is not None and c.result_rollup is not False]
        for r in results:
            self.summary[str(r).lower()] += 1

    def add_section(self, **kwargs):
        s = Section(parent=self, **kwargs)
        self.sections.append(s)
        return s


class Section(ReportObjectBase):
    _ARG_ORDER = [
        "type", "id", "fullid", "idlist", "vesk_uid", "name", "testcase_type", "testcase_signature",
        "data_hash", "starttime", "stoptime", "runtime", "description", "xref", "logs", "parameters",
        "result", "details", "extra", "sections", "health_result", "health_summary",
    ]

    def __init__(self, **kwargs):
        ReportObjectBase.__init__(self, **kwargs)
        self.result = None
        self.health_result = None
        self.health_summary = ResultCounter()
        self.sections = []
        self.logfile = None
        self.logs = {}

    def start(self, **kwargs):
        self.logfile = kwargs.pop("logfile", None)
        ReportObjectBase.start(self, **kwargs)
        if self.logfile:
            self.logs["file"] = os.path.basename(self.logfile)
            try:
                self.logs["begin"] = os.path.getsize(self.logfile)
            except OSError:
                self.logs["begin"] = 0

    def stop(self, **kwargs):
        ReportObjectBase.stop(self, **kwargs)
        if self.logfile and self.logs:
            try:
                self.logs["size"] = os.path.getsize(self.logfile) - self.logs["begin"]
            except OSError:
                self.logs["size"] = -1

    def add_section(self, **kwargs):
        s = Section(parent=self, **kwargs)
        self.sections.append(s)
        return s

    def to_report_data(self):
        d = ReportObjectBase.to_report_data(self)
        if self.result_rollup is False:
            d["ignore"] = True
        return d

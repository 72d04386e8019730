"""Builder records: plain holders of the values the report handlers assign.

The rendering of these records lives in :mod:`kivra.dossil.dom`, which
reads them; records only say, through ``_ATTRS`` and ``_FIELDS``, which of
their slots become XML attributes and which become child elements, in which
order. The few elements a record appends itself (its ``generate_*_dom``
methods) come from :mod:`kivra.dossil.elements`, and every value is made
text by :mod:`kivra.dossil.xmltext`.
"""

from . import elements
from .xmltext import _search, text

__all__ = [
    "text", "Campaign", "JobExecution", "TestScript", "CommonSection",
    "SubSection", "TestCase", "TestSection", "Step", "Summary", "Hosts",
]


# Time attributes stay objects: the handlers subtract them.
_RAW = frozenset(("starttime", "stoptime", "runtime"))
_set = object.__setattr__


class _Record:
    """Base of all records: assigned values become text (see the package)."""

    __slots__ = ()
    _TAG = None
    _ATTRS = ()
    _FIELDS = ()

    def __setattr__(self, name, value):
        # Most values are plain text already: keep them without a call.
        if value.__class__ is str:
            if _search(value) is not None and name not in _RAW:
                value = text(value)
        elif value is not None and name not in _RAW:
            value = text(value)
        _set(self, name, value)


class _Timed(_Record):
    __slots__ = ("starttime", "stoptime", "runtime")
    _FIELDS = ("starttime", "stoptime", "runtime")

    def __init__(self):
        _set(self, "starttime", None)
        _set(self, "stoptime", None)
        _set(self, "runtime", None)

    def generate_simple_elt_dom(self, root, name):
        elements.simple_elt(root, name, getattr(self, name))


class RunInfo(_Record):
    """Diagnostics: one ``set_args(diag=...)`` call per detail, in order."""

    __slots__ = ("diags", "args")

    def __init__(self):
        _runinfo_diags(self, [])
        _runinfo_args(self, {})

    def set_args(self, diag=None, **kwargs):
        if diag is not None:
            self.diags.append(text(diag))
        self.args.update(kwargs)


class Vesk(_Record):
    """Settings for the test-tracking service."""

    __slots__ = ("dnsname", "attributes", "post", "isset")

    def __init__(self):
        _set(self, "dnsname", None)
        _set(self, "attributes", None)
        _set(self, "post", None)
        _set(self, "isset", False)

    def set_args(self, dnsname=None, attributes=None, post=None):
        if dnsname is not None:
            self.dnsname = dnsname
        # structured values, made text when rendered
        if attributes is not None:
            _set(self, "attributes", attributes)
        if post is not None:
            _set(self, "post", post)
        _set(self, "isset", True)


# The nine counts that every result counter answers for, in report order.
_COUNT_KEYS = ("passed", "passx", "failed", "errored", "aborted", "blocked",
               "skipped", "total", "success_rate")


_DERIVED = ("total", "success_rate")


class Summary(_Record):
    """Result counts taken over from a report counter, as text."""

    __slots__ = ("counts",)

    def __init__(self):
        _set(self, "counts", {})

    def update(self, counter):
        if counter is None:
            return
        counts = self.counts
        if hasattr(counter, "items"):
            for key, count in counter.items():
                counts[text(key)] = text(count)
        for key in _COUNT_KEYS:
            # A counter derives total and success rate; read them as it offers them.
            value = getattr(counter, key, None) if key in _DERIVED else None
            if value is None or callable(value):
                if key in counts:
                    continue
                try:
                    value = counter[key]
                except (LookupError, TypeError):
                    continue
            counts[key] = text(value)

    def generate_resultsonly_dom(self, root):
        elements.summary(root, self)


class Hosts(_Record):
    """Hosts of the job, as text, in the order appended."""

    __slots__ = ("hosts",)

    def __init__(self):
        _set(self, "hosts", [])

    def append(self, host):
        self.hosts.append(text(host))

    def __len__(self):
        return len(self.hosts)

    def __iter__(self):
        return iter(self.hosts)

    def __getitem__(self, index):
        return self.hosts[index]

    def generate_dom(self, root):
        elements.hosts(root, self)


class Params(_Record):
    __slots__ = ("cli",)
    _FIELDS = ("cli",)

    def __init__(self):
        _set(self, "cli", None)


class Qel(_Record):
    __slots__ = ("path", "version")
    _FIELDS = ("path", "version")

    def __init__(self):
        _set(self, "path", None)
        _set(self, "version", None)


class CampaignInitInfo(_Record):
    __slots__ = ("jobid", "name", "testbed", "release", "image", "submitter",
                 "user", "hosts", "params", "qel")
    _FIELDS = __slots__

    def __init__(self):
        for name in self._FIELDS[:7]:
            _set(self, name, None)
        _set(self, "hosts", Hosts())
        _set(self, "params", Params())
        _set(self, "qel", Qel())

    def generate_simple_elt_dom(self, root, name):
        elements.simple_elt(root, name, getattr(self, name))


class LogFile(_Record):
    """A log file: its path and free attributes (``begin``, ``size``)."""

    __slots__ = ("filepath", "attrs")
    _FIELDS = ("filepath", "attrs")

    def __init__(self, filepath=None):
        _logfile_filepath(self, None if filepath is None else text(filepath))
        _logfile_attrs(self, {})


class Script(_Record):
    __slots__ = ("name", "path")
    _FIELDS = ("name", "path")

    def __init__(self):
        _set(self, "name", None)
        _set(self, "path", None)


class ScriptInitInfo(_Record):
    __slots__ = ("pargs", "description", "logfile", "script")
    _FIELDS = __slots__

    def __init__(self, logfile=None):
        _set(self, "pargs", None)
        _set(self, "description", None)
        _set(self, "logfile", LogFile(logfile))
        _set(self, "script", Script())


class XRef(_Record):
    __slots__ = ("file", "line")
    _FIELDS = ("file", "line")

    def __init__(self):
        _xref_file(self, None)
        _xref_line(self, None)


class Result(_Record):
    __slots__ = ("value",)
    _FIELDS = ("value",)

    def __init__(self):
        _result_value(self, None)


class Id(_Record):
    __slots__ = ("attrs", "idtypevalue")
    _FIELDS = ("attrs", "idtypevalue")

    def __init__(self):
        _id_attrs(self, {})
        _id_idtypevalue(self, None)


class TestCaseInitInfo(_Record):
    __slots__ = ("id", "name", "description", "swversion", "hwversion",
                 "fwversion", "tstversion")
    _FIELDS = __slots__

    def __init__(self):
        _set(self, "id", Id())
        for name in self._FIELDS[1:]:
            _set(self, name, None)


class Campaign(_Timed):
    """The job: identity, environment, counts, diagnostics, scripts."""

    __slots__ = ("archivefile", "initinfo", "summary", "runinfo", "vesk",
                 "jobexecution")
    _TAG = "campaign"
    _FIELDS = ("archivefile", "starttime", "stoptime", "runtime", "initinfo",
               "summary", "runinfo", "vesk", "jobexecution")

    def __init__(self):
        _Timed.__init__(self)
        _set(self, "archivefile", None)
        _set(self, "initinfo", CampaignInitInfo())
        _set(self, "summary", Summary())
        _set(self, "runinfo", RunInfo())
        _set(self, "vesk", Vesk())
        _set(self, "jobexecution", JobExecution())


class JobExecution(_Timed):
    __slots__ = ("testscripts",)
    _FIELDS = ("starttime", "stoptime", "runtime", "testscripts")

    def __init__(self):
        _Timed.__init__(self)
        _set(self, "testscripts", [])

    def add_testscript(self, testscript, id):
        _set(testscript, "id", None if id is None else text(id))
        self.testscripts.append(testscript)
        return testscript


class TestScript(_Timed):
    """One script run; its common sections and testcases in run order."""

    __slots__ = ("id", "parent", "initinfo", "summary", "runinfo", "sections")
    _TAG = "testscript"
    _ATTRS = ("id",)
    _FIELDS = ("starttime", "stoptime", "runtime", "initinfo", "summary",
               "runinfo", "sections")

    def __init__(self, logfile=None, parent=None):
        _Timed.__init__(self)
        _set(self, "id", None)
        _set(self, "parent", parent)
        _set(self, "initinfo", ScriptInitInfo(logfile))
        _set(self, "summary", Summary())
        _set(self, "runinfo", RunInfo())
        _set(self, "sections", [])

    def add_testsection(self, sectionid=None):
        section = CommonSection(sectionid)
        self.sections.append(section)
        return section

    def add_testcase(self, tcid=None, logfilepath=None):
        testcase = TestCase(tcid, logfilepath)
        self.sections.append(testcase)
        return testcase


class _Section(_Timed):
    """What every section-level record carries."""

    __slots__ = ("xref", "logfile", "result", "runinfo", "extra", "sections")
    _FIELDS = ("starttime", "stoptime", "runtime", "xref", "logfile",
               "result", "runinfo", "extra", "sections")

    def __init__(self):
        _timed_starttime(self, None)  # _Timed's, without the call
        _timed_stoptime(self, None)
        _timed_runtime(self, None)
        _section_xref(self, XRef())
        _section_logfile(self, LogFile())
        _section_result(self, Result())
        _section_runinfo(self, RunInfo())
        _section_extra(self, {})
        _section_sections(self, [])


class _StepParent(_Section):
    __slots__ = ()

    def add_teststep(self, id=None, name=None):
        step = Step(id, name)
        self.sections.append(step)
        return step


class CommonSection(_Section):
    __slots__ = ("sectionid",)
    _TAG = "commonsection"
    _ATTRS = ("sectionid",)

    def __init__(self, sectionid=None):
        _Section.__init__(self)
        _set(self, "sectionid", None if sectionid is None else text(sectionid))

    def add_commonsubsection(self, name=None):
        subsection = SubSection(name)
        self.sections.append(subsection)
        return subsection


class SubSection(_StepParent):
    __slots__ = ("name", "id", "description")
    _TAG = "subsection"
    _ATTRS = ("name",)
    _FIELDS = ("id", "name", "description") + _Section._FIELDS

    def __init__(self, name=None):
        _Section.__init__(self)
        _set(self, "name", None if name is None else text(name))
        _set(self, "id", Id())
        _set(self, "description", None)


class TestCase(_Section):
    __slots__ = ("tcid", "logfilepath", "initinfo")
    _TAG = "testcase"
    _ATTRS = ("tcid", "logfilepath")
    _FIELDS = ("initinfo",) + _Section._FIELDS

    def __init__(self, tcid=None, logfilepath=None):
        _Section.__init__(self)
        _testcase_tcid(self, None if tcid is None else text(tcid))
        _testcase_logfilepath(self, None if logfilepath is None else text(logfilepath))
        _testcase_initinfo(self, TestCaseInitInfo())

    def add_testsection(self, sectionid=None):
        section = TestSection(sectionid)
        self.sections.append(section)
        return section


class TestSection(_StepParent):
    __slots__ = ("sectionid",)
    _TAG = "testsection"
    _ATTRS = ("sectionid",)

    def __init__(self, sectionid=None):
        _Section.__init__(self)
        _testsection_sectionid(self, None if sectionid is None else text(sectionid))


class Step(_StepParent):
    __slots__ = ("id", "name", "description", "index", "continue_")
    _TAG = "step"
    _ATTRS = ("id", "name")
    _FIELDS = ("description", "index", "continue_") + _Section._FIELDS

    def __init__(self, id=None, name=None):
        _Section.__init__(self)
        _step_id(self, None if id is None else text(id))
        _step_name(self, None if name is None else text(name))
        _step_description(self, None)
        _step_index(self, None)
        _step_continue_(self, None)


# Setters of single slots, for the constructors of the records made once per
# section: they skip __setattr__ (the values are already what they should
# be) and are quicker than object.__setattr__.
def _slot(cls, name):
    return cls.__dict__[name].__set__


_timed_starttime, _timed_stoptime, _timed_runtime = (
    _slot(_Timed, n) for n in ("starttime", "stoptime", "runtime"))
(_section_xref, _section_logfile, _section_result, _section_runinfo, _section_extra,
 _section_sections) = (_slot(_Section, n) for n in _Section.__slots__)
_runinfo_diags, _runinfo_args = _slot(RunInfo, "diags"), _slot(RunInfo, "args")
_logfile_filepath, _logfile_attrs = _slot(LogFile, "filepath"), _slot(LogFile, "attrs")
_xref_file, _xref_line = _slot(XRef, "file"), _slot(XRef, "line")
_result_value = _slot(Result, "value")
_id_attrs, _id_idtypevalue = _slot(Id, "attrs"), _slot(Id, "idtypevalue")
_testcase_tcid, _testcase_logfilepath, _testcase_initinfo = (
    _slot(TestCase, n) for n in TestCase.__slots__)
_testsection_sectionid = _slot(TestSection, "sectionid")
_step_id, _step_name, _step_description, _step_index, _step_continue_ = (
    _slot(Step, n) for n in Step.__slots__)

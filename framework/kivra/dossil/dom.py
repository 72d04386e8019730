"""Rendering of builder records into ElementTree elements (layout: see the package)."""

from datetime import datetime, timedelta
from xml.etree.ElementTree import Element, SubElement

from . import records as _r
from .elements import hosts, simple_elt, summary
from .xmltext import _FORBIDDEN, text

__all__ = ["details", "simple_elt", "summary", "hosts"]

# A report holds tens of thousands of records: the common cases below take
# the shortest way (exact classes first), everything else the general one.
_search = _FORBIDDEN.search
# What SubElement does, in two quicker calls: make the element, append it.
_make, _append = Element.makeelement, Element.append
_NO_ATTRIBUTES = {}  # copied by makeelement, never changed


def _value(element, value):
    """Fill ``element`` with a mapping's value: nested containers stay structured."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key.__class__ is not str or _search(key) is not None:
                key = text(key)
            entry = _make(element, "entry", {"key": key})
            _append(element, entry)
            cls = item.__class__
            if cls is str:
                entry.text = item if _search(item) is None else text(item)
            elif cls is int:
                entry.text = str(item)
            elif item is not None:
                _value(entry, item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _value(SubElement(element, "item"), item)
    elif value is not None:
        element.text = text(value)


def _field(element, name, value):
    """Render one set field of a record (``value`` is not ``None``)."""
    cls = value.__class__
    if cls is datetime or cls is timedelta:  # the times: their text is plain ASCII
        SubElement(element, name).text = str(value)
    elif cls is str:
        SubElement(element, name).text = value
    elif cls is list:  # child records, in order
        for child in value:
            _record(element, child, child._TAG)
    elif cls is dict:
        _value(SubElement(element, name), value)
    elif cls is _r.Summary:
        summary(element, value)
    elif cls is _r.RunInfo:
        _runinfo(element, value)
    elif cls is _r.Vesk:
        _vesk(element, value)
    elif cls is _r.Hosts:
        sub = SubElement(element, name)
        for host in value.hosts:
            SubElement(sub, "host").text = host
    elif isinstance(value, _r._Record):
        _record(element, value, name)
    else:  # times
        SubElement(element, name).text = text(value)


# Each record class gets a renderer of its own, written out from its _ATTRS
# and _FIELDS: the same steps as a loop over them with _field, without the
# loop. A renderer is made again when the class's lists are replaced.
_renderers = {}


def _make_renderer(attrs, fields):
    for name in attrs + fields:
        if not name.isidentifier() or name.startswith("__"):
            return None  # read generically
    lines = ["def render(parent, record, tag):"]
    if attrs:
        lines.append("    attrib = {}")
        for name in attrs:
            lines += [f"    value = record.{name}",
                      "    if value is not None:",
                      f"        attrib[{name!r}] = value"]
        lines.append("    element = _make(parent, tag, attrib)")
    else:
        lines.append("    element = _make(parent, tag, _NO_ATTRIBUTES)")
    lines.append("    _append(parent, element)")
    for name in fields:
        lines += [f"    value = record.{name}",
                  "    if value is not None:",
                  "        cls = value.__class__",
                  "        if cls is str:",
                  f"            sub = _make(element, {name!r}, _NO_ATTRIBUTES)",
                  "            sub.text = value",
                  "            _append(element, sub)",
                  "        elif cls is list:",  # child records: one frame per level, as _record
                  "            for child in value:",
                  "                tag = child._TAG",
                  "                kind = child.__class__",
                  "                entry = _renderers.get(kind)",
                  "                if (entry is None or entry[0] is not kind._ATTRS",
                  "                        or entry[1] is not kind._FIELDS):",
                  "                    entry = _renderer(kind)",
                  "                entry[2](element, child, tag)",
                  "        elif cls is datetime or cls is timedelta:",
                  f"            sub = _make(element, {name!r}, _NO_ATTRIBUTES)",
                  "            sub.text = str(value)",
                  "            _append(element, sub)",
                  "        elif cls is dict:",
                  f"            sub = _make(element, {name!r}, _NO_ATTRIBUTES)",
                  "            _append(element, sub)",
                  "            _value(sub, value)",
                  "        elif cls is _r.RunInfo:",
                  "            _runinfo(element, value)",
                  "        else:",  # a member record renders as _field would have it
                  "            entry = _renderers.get(cls)",
                  "            if (entry is not None and entry[3] and entry[0] is cls._ATTRS",
                  "                    and entry[1] is cls._FIELDS):",
                  f"                entry[2](element, value, {name!r})",
                  "            else:",
                  f"                _field(element, {name!r}, value)"]
    lines.append("    return element")
    namespace = {"_make": _make, "_append": _append, "_NO_ATTRIBUTES": _NO_ATTRIBUTES,
                 "_field": _field, "_renderers": _renderers, "_renderer": _renderer,
                 "datetime": datetime, "timedelta": timedelta, "_value": _value, "_r": _r,
                 "_runinfo": _runinfo}
    exec("\n".join(lines), namespace)
    return namespace["render"]


def _generic(parent, record, tag):
    element = SubElement(parent, tag)
    for name in record._ATTRS:
        value = getattr(record, name)
        if value is not None:
            element.set(name, value)
    for name in record._FIELDS:
        value = getattr(record, name)
        if value is not None:
            _field(element, name, value)
    return element


def _renderer(cls):
    attrs, fields = cls._ATTRS, cls._FIELDS
    render = None
    if type(attrs) is tuple and type(fields) is tuple:
        render = _make_renderer(attrs, fields)
    # whether _field would hand a value of this class to _record
    member = (isinstance(cls, type) and issubclass(cls, _r._Record)
              and cls not in (_r.Summary, _r.RunInfo, _r.Vesk, _r.Hosts))
    entry = _renderers[cls] = (attrs, fields, render or _generic, member)
    return entry


def _record(parent, record, tag):
    cls = record.__class__
    entry = _renderers.get(cls)
    if entry is None or entry[0] is not cls._ATTRS or entry[1] is not cls._FIELDS:
        entry = _renderer(cls)
    return entry[2](parent, record, tag)


def _runinfo(parent, runinfo):
    element = SubElement(parent, "runinfo")
    for diag in runinfo.diags:
        SubElement(element, "diag").text = diag
    if runinfo.args:
        _value(SubElement(element, "args"), runinfo.args)


def _vesk(parent, vesk):
    if not vesk.isset:
        return
    element = SubElement(parent, "vesk")
    if vesk.dnsname is not None:
        SubElement(element, "dnsname").text = vesk.dnsname
    if vesk.attributes is not None:
        _value(SubElement(element, "attributes"), vesk.attributes)
    if vesk.post is not None:
        _value(SubElement(element, "post"), vesk.post)


def details(campaign):
    """The details document of a builder campaign (or an empty one)."""
    root = Element("ResultsDetails")
    if campaign is not None:
        _record(root, campaign, "campaign")
    return root

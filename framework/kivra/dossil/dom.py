"""Rendering of builder records into ElementTree elements (layout: see the package)."""

from xml.etree.ElementTree import Element, SubElement

from . import records as _r
from .records import text

__all__ = ["details", "simple_elt", "summary", "hosts"]


def _value(element, value):
    """Fill ``element`` with a mapping's value: nested containers stay structured."""
    if isinstance(value, dict):
        for key, item in value.items():
            _value(SubElement(element, "entry", key=text(key)), item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            _value(SubElement(element, "item"), item)
    elif value is not None:
        element.text = text(value)


def _record(parent, record, tag):
    element = SubElement(parent, tag)
    for name in record._ATTRS:
        value = getattr(record, name)
        if value is not None:
            element.set(name, value)
    for name in record._FIELDS:
        value = getattr(record, name)
        if value is None:
            continue
        cls = value.__class__
        if cls is str:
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
    return element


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


def simple_elt(root, name, value):
    SubElement(root, name).text = None if value is None else text(value)


def summary(root, record):
    element = SubElement(root, "summary")
    for name, count in record.counts.items():
        SubElement(element, "count", name=name).text = count


def hosts(root, record):
    for host in record.hosts:
        SubElement(root, "host").text = host

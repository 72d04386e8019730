"""The summary document's elements of a record: what the records' own
``generate_*_dom`` methods append, and the details document uses too."""

from xml.etree.ElementTree import SubElement

from .xmltext import text

__all__ = ["hosts", "simple_elt", "summary"]


def simple_elt(root, name, value):
    SubElement(root, name).text = None if value is None else text(value)


def summary(root, record):
    element = SubElement(root, "summary")
    for name, count in record.counts.items():
        SubElement(element, "count", name=name).text = count


def hosts(root, record):
    for host in record.hosts:
        SubElement(root, "host").text = host

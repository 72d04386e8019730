"""Text that an XML 1.0 document can hold, as the records keep and the
renderers write every value (see the package)."""

import re

__all__ = ["text"]

# XML 1.0 cannot carry these code points at all, not even as character
# references; lone surrogates cannot even be encoded.
_FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
_search = _FORBIDDEN.search


def _forbidden_repl(match):
    code = ord(match.group())
    if 0xD800 <= code <= 0xDFFF:
        return "\\u{:04x}".format(code)
    return "\\x{:>02x}".format(code)


def text(value):
    """Text of ``value`` that an XML document can hold."""
    if value.__class__ is not str:
        value = str(value)
        if value.__class__ is not str:  # a str subclass's __str__ may keep its class
            value = str.__str__(value)
    if _search(value) is None:
        return value
    return _FORBIDDEN.sub(_forbidden_repl, value)

"""JSON Schema of the results document, and its checker ``validate``.

A results document is ``{"version": "3.4", "report": NODE}``. A node is a
mapping whose key set is fixed by its kind:

- Campaign: the root of a job; its "tasks" hold Task and Plugin nodes;
- Task: one script run; its "sections" hold Section and Plugin nodes;
- Plugin: a plugin run; its "sections" hold Section and Plugin nodes;
- Section: a part of a script run; its "sections" hold Section and Plugin
  nodes.

The "type" of a node names its kind, but a node class may carry another
type text (a subclass, or a type given when the node was made). So a node
whose type names a kind that can stand at its place is checked against that
kind's keys; any other node is checked against the union of the keys of all
the kinds that can stand there. The report itself may be any kind, since any
node can write a document of its own.
"""

import jsonschema

__all__ = ["SCHEMA", "VERSION", "Findings", "validate"]

VERSION = "3.4"

_ANY = {}
_COUNTER = {
    "type": "object",
    "properties": {
        "total": {"type": "integer"},
        "success_rate": {"type": "number"},
    },
    "required": ["total", "success_rate"],
    "additionalProperties": {"type": "number"},
}
_RESULT = {
    "type": "object",
    "properties": {
        "value": {"type": "string", "minLength": 1},
        "reason": _ANY,
        "data": _ANY,
    },
    "required": ["value"],
    "additionalProperties": False,
}
_LOGS = {
    "type": "object",
    "properties": {
        "file": {"type": "string"},
        "begin": {"type": "integer"},
        "size": {"type": "integer"},
    },
    "additionalProperties": False,
}
_TIME = {"type": "string"}

# The value of each node key; a key means the same in every kind that has it.
_KEYS = {
    "type": {"type": "string", "minLength": 1},
    "id": _ANY,
    # A top-of-path node's fullid is its raw id; below, a dotted text.
    "fullid": {"type": ["string", "number", "boolean"]},
    "idlist": {"type": "array", "minItems": 1},
    "name": _ANY,
    "starttime": _TIME,
    "stoptime": _TIME,
    "runtime": {"type": "number"},
    "details": {"type": "array"},
    "extra": {"type": "object"},
    "summary": {"$ref": "#/$defs/counter"},
    "pluginsummary": {"$ref": "#/$defs/counter"},
    "health_summary": {"$ref": "#/$defs/counter"},
    "result": {"$ref": "#/$defs/result"},
    "health_result": {"$ref": "#/$defs/result"},
    "logs": {"$ref": "#/$defs/logs"},
    "totaltasks": {"type": "integer"},
    "tasks": {"type": "array", "items": {"$ref": "#/$defs/job_child"}},
    "sections": {"type": "array", "items": {"$ref": "#/$defs/script_child"}},
    "ignore": {"const": True},
}

_KINDS = {
    "Campaign": (
        "job_type", "suite_name", "type", "id", "fullid", "idlist", "name",
        "starttime", "stoptime", "runtime", "cli", "jobfile", "jobfile_hash",
        "xref", "kivrapath", "kivraversion", "host", "submitter", "user",
        "archivefile", "summary", "pluginsummary", "result", "details",
        "extra", "totaltasks", "tasks", "health_result", "health_summary",
        "source_id",
    ),
    "Task": (
        "type", "id", "fullid", "idlist", "name", "script_type", "starttime",
        "stoptime", "runtime", "description", "logfile", "testscript",
        "testscript_hash", "datafile", "datafile_hash", "xref", "parameters",
        "summary", "pluginsummary", "result", "details", "extra", "sections",
        "health_result", "health_summary",
    ),
    "Plugin": (
        "type", "id", "fullid", "idlist", "name", "starttime", "stoptime",
        "runtime", "description", "logfile", "logs", "summary", "result",
        "details", "extra", "sections", "health_result",
    ),
    "Section": (
        "type", "id", "fullid", "idlist", "vesk_uid", "name", "testcase_type",
        "testcase_signature", "data_hash", "starttime", "stoptime", "runtime",
        "description", "xref", "logs", "parameters", "result", "details",
        "extra", "sections", "health_result", "health_summary", "ignore",
    ),
}

# Every node writes these, whatever else it holds.
_REQUIRED = ["type", "id", "fullid", "idlist"]


def _node(keys):
    return {
        "type": "object",
        "properties": {key: _KEYS.get(key, _ANY) for key in keys},
        "required": _REQUIRED,
        "additionalProperties": False,
    }


def _union(kinds):
    keys = []
    for kind in kinds:
        keys.extend(key for key in _KINDS[kind] if key not in keys)
    return _node(keys)


def _position(kinds):
    """A node that may be any of ``kinds``: chosen by its type when that names
    one of them, else checked against all their keys at once."""
    schema = {"$ref": "#/$defs/any_of_" + "_".join(k.lower() for k in kinds)}
    for kind in reversed(kinds):
        schema = {
            "if": {
                "type": "object",
                "properties": {"type": {"const": kind}},
                "required": ["type"],
            },
            "then": {"$ref": f"#/$defs/{kind.lower()}"},
            "else": schema,
        }
    return schema


_ALL = ("Campaign", "Task", "Plugin", "Section")
_JOB_CHILD = ("Task", "Plugin")
_SCRIPT_CHILD = ("Section", "Plugin")

SCHEMA = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "kivra results document",
    "type": "object",
    "properties": {
        "version": {"const": VERSION},
        "report": {"$ref": "#/$defs/report"},
    },
    "required": ["version", "report"],
    "additionalProperties": False,
    "$defs": {
        "counter": _COUNTER,
        "result": _RESULT,
        "logs": _LOGS,
        **{kind.lower(): _node(keys) for kind, keys in _KINDS.items()},
        "any_of_" + "_".join(k.lower() for k in _ALL): _union(_ALL),
        "any_of_" + "_".join(k.lower() for k in _JOB_CHILD): _union(_JOB_CHILD),
        "any_of_" + "_".join(k.lower() for k in _SCRIPT_CHILD): _union(_SCRIPT_CHILD),
        "report": _position(_ALL),
        "job_child": _position(_JOB_CHILD),
        "script_child": _position(_SCRIPT_CHILD),
    },
}

_VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)

# Findings quote the offending value; a whole node would make an unreadable line.
_MAX_MESSAGE = 300


class Findings(list):
    """The findings of ``validate``: a list of one-line texts, printed one per
    line."""

    def __str__(self):
        return "\n".join(self)


def _path_text(path):
    text = "$"
    for part in path:
        if isinstance(part, int):
            text += f"[{part}]"
        elif isinstance(part, str) and part.isidentifier():
            text += f".{part}"
        else:
            text += "[" + repr(part) + "]"
    return text


def _sort_key(path):
    # Indices sort as numbers, so [10] comes after [2].
    return tuple((0, part, "") if isinstance(part, int) else (1, 0, str(part)) for part in path)


def _shorten(message):
    message = " ".join(message.splitlines())
    if len(message) > _MAX_MESSAGE:
        message = message[: _MAX_MESSAGE - 3] + "..."
    return message


def _findings(error):
    """(path, message) pairs for one validation error."""
    path = list(error.absolute_path)
    if error.validator == "additionalProperties" and error.validator_value is False:
        # Name each unexpected key at its own path, not the whole mapping.
        allowed = error.schema.get("properties", {})
        for key in error.instance:
            if key not in allowed:
                yield path + [key], "unexpected key"
        return
    if error.validator == "const":
        yield path, _shorten(f"expected {error.validator_value!r}, found {error.instance!r}")
        return
    yield path, _shorten(error.message)


def validate(document):
    """Check a parsed results document.

    Returns None when it is acceptable, otherwise a ``Findings`` list of
    texts "PATH: MESSAGE", PATH being the JSON path of the wrong value (for
    example ``$.report.tasks[0].summary.total``), sorted by path.
    """
    found = []
    for error in _VALIDATOR.iter_errors(document):
        found.extend(_findings(error))
    if not found:
        return None
    found.sort(key=lambda item: (_sort_key(item[0]), item[1]))
    return Findings(f"{_path_text(path)}: {message}" for path, message in found)

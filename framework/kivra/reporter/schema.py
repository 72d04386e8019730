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

from typing import Any, Optional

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
# Keys not listed here (free texts such as "description") may hold anything.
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
    "summary": _COUNTER,
    "pluginsummary": _COUNTER,
    "health_summary": _COUNTER,
    "result": _RESULT,
    "health_result": _RESULT,
    "logs": _LOGS,
    "totaltasks": {"type": "integer"},
    "ignore": {"const": True},
}
# Lists of child nodes, and the place their items stand at.
_CHILD_LISTS = {"tasks": "job_child", "sections": "script_child"}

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

# The kinds that can stand at each place of the tree.
_PLACES = {
    "report": ("Campaign", "Task", "Plugin", "Section"),
    "job_child": ("Task", "Plugin"),
    "script_child": ("Section", "Plugin"),
}

# Every node writes these, whatever else it holds.
_REQUIRED = ["type", "id", "fullid", "idlist"]


def _union_keys(kinds):
    keys = []
    for kind in kinds:
        keys.extend(key for key in _KINDS[kind] if key not in keys)
    return keys


def _any_name(place):
    return "any_" + place


def _node(keys, deep):
    """The schema of one node with these keys. ``deep``: child lists refer to
    the schema of their place; otherwise they are only checked to be lists."""
    properties = {}
    for key in keys:
        if key in _CHILD_LISTS:
            properties[key] = {"type": "array"}
            if deep:
                properties[key]["items"] = {"$ref": f"#/$defs/{_CHILD_LISTS[key]}"}
        else:
            properties[key] = _KEYS.get(key, _ANY)
    return {
        "type": "object",
        "properties": properties,
        "required": _REQUIRED,
        "additionalProperties": False,
    }


def _place(place):
    """A node at ``place``: chosen by its type when that names a kind that can
    stand there, else checked against the keys of all those kinds at once."""
    schema = {"$ref": f"#/$defs/{_any_name(place)}"}
    for kind in reversed(_PLACES[place]):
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


def _header(report):
    return {
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "kivra results document",
        "type": "object",
        "properties": {"version": {"const": VERSION}, "report": report},
        "required": ["version", "report"],
        "additionalProperties": False,
    }


# The whole document in one schema, for anyone who wants to check it with
# other tools.
SCHEMA = {
    **_header({"$ref": "#/$defs/report"}),
    "$defs": {
        **{kind.lower(): _node(keys, deep=True) for kind, keys in _KINDS.items()},
        **{_any_name(place): _node(_union_keys(kinds), deep=True) for place, kinds in _PLACES.items()},
        **{place: _place(place) for place in _PLACES},
    },
}

# ``validate`` checks the same rules one node at a time, walking the tree
# with a list instead of recursing: the depth of a report tree is not
# bounded, the interpreter's stack is; and one schema per node kind, with no
# references to resolve, checks about twice as fast.
_Validator = jsonschema.Draft202012Validator
_HEADER = _Validator(_header({}))
_NODE_KEYS = {kind: keys for kind, keys in _KINDS.items()}
_NODE_KEYS.update({_any_name(place): tuple(_union_keys(kinds)) for place, kinds in _PLACES.items()})
_NODE = {name: _Validator(_node(keys, deep=False)) for name, keys in _NODE_KEYS.items()}


# A fast yes for the common case. jsonschema walks a node with a new
# validator object per key and value, and a results file holds tens of
# thousands of nodes; a node that passes the predicate compiled below from
# the very same schema is valid, and only the others go to jsonschema, whose
# errors are the findings. The predicate only ever says "valid" where
# jsonschema does; where it cannot tell (a float counted as an integer, a
# keyword it does not know), it says no and jsonschema decides.
def _always(value):
    return True


_TYPE_TESTS = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "boolean": lambda v: isinstance(v, bool),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    # jsonschema takes any numbers.Number; int and float are all a parsed
    # document holds, anything else goes to jsonschema.
    "number": lambda v: type(v) is float or (isinstance(v, int) and not isinstance(v, bool)),
}
_KNOWN_KEYWORDS = {
    "type", "properties", "required", "additionalProperties", "minLength", "minItems", "const",
}
_ANNOTATIONS = {"$schema", "title", "description"}


def _compile(schema):
    """A predicate that is true only for values ``schema`` accepts, or None
    when the schema uses a keyword this compiler does not know."""
    if not isinstance(schema, dict) or not set(schema) <= _KNOWN_KEYWORDS | _ANNOTATIONS:
        return None
    if not set(schema) - _ANNOTATIONS:
        return _always
    tests = []
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not all(name in _TYPE_TESTS for name in names):
            return None
        kinds = [_TYPE_TESTS[name] for name in names]
        tests.append(kinds[0] if len(kinds) == 1 else (lambda v: any(t(v) for t in kinds)))
    if "const" in schema:
        const = schema["const"]
        if const is True:
            tests.append(lambda v: v is True)
        elif isinstance(const, str):
            tests.append(lambda v: isinstance(v, str) and v == const)
        else:
            return None
    if "minLength" in schema:
        least = schema["minLength"]
        tests.append(lambda v: not isinstance(v, str) or len(v) >= least)
    if "minItems" in schema:
        least = schema["minItems"]
        tests.append(lambda v: not isinstance(v, list) or len(v) >= least)
    if {"properties", "required", "additionalProperties"} & set(schema):
        mapping = _compile_mapping(schema)
        if mapping is None:
            return None
        tests.append(mapping)
    if len(tests) == 1:
        return tests[0]
    return lambda v: all(t(v) for t in tests)


def _compile_mapping(schema):
    properties = {}
    for key, sub in schema.get("properties", {}).items():
        properties[key] = _compile(sub)
        if properties[key] is None:
            return None
    required = tuple(schema.get("required", ()))
    extra = schema.get("additionalProperties", True)
    if extra is True:
        extra = _always
    elif extra is False:
        extra = None
    else:
        extra = _compile(extra)
        if extra is None:
            return None

    def check(value):
        if not isinstance(value, dict):
            return True  # the mapping keywords apply to objects only
        for key in required:
            if key not in value:
                return False
        for key, item in value.items():
            test = properties.get(key, extra)
            if test is None or not test(item):
                return False
        return True

    return check


def _quick(schema, validator):
    test = _compile(schema)
    if test is None:
        return validator.iter_errors
    return lambda value: () if test(value) else validator.iter_errors(value)


_HEADER_ERRORS = _quick(_header({}), _HEADER)
_NODE_ERRORS = {
    name: _quick(_node(keys, deep=False), _NODE[name]) for name, keys in _NODE_KEYS.items()
}


def _kind_of(place, node):
    kind = node.get("type")
    if isinstance(kind, str) and kind in _PLACES[place]:
        return kind
    return _any_name(place)


# Findings quote the offending value; a whole node would make an unreadable line.
_MAX_MESSAGE = 300


class Findings(list[str]):
    """The findings of ``validate``: a list of one-line texts, printed one per
    line."""

    def __str__(self) -> str:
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


def _findings(error, base=()):
    """(path, message) pairs for one validation error of the value at ``base``."""
    path = list(base) + list(error.absolute_path)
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


def validate(document: Any) -> Optional[Findings]:
    """Check a parsed results document against ``SCHEMA``.

    Returns None when it is acceptable, otherwise a ``Findings`` list of
    texts "PATH: MESSAGE", PATH being the JSON path of the wrong value (for
    example ``$.report.tasks[0].summary.total``), sorted by path.
    """
    found = []
    for error in _HEADER_ERRORS(document):
        found.extend(_findings(error))
    if isinstance(document, dict) and "report" in document:
        pending = [(("report",), "report", document["report"])]
        while pending:
            path, place, node = pending.pop()
            if not isinstance(node, dict):
                # Not a node at all; the place's union schema says so.
                name = _any_name(place)
            else:
                name = _kind_of(place, node)
            for error in _NODE_ERRORS[name](node):
                found.extend(_findings(error, path))
            if not isinstance(node, dict):
                continue
            keys = _NODE_KEYS[name]
            for key, child_place in _CHILD_LISTS.items():
                children = node.get(key)
                if key in keys and isinstance(children, list):
                    pending.extend(
                        (path + (key, index), child_place, child) for index, child in enumerate(children)
                    )
    if not found:
        return None
    found.sort(key=lambda item: (_sort_key(item[0]), item[1]))
    return Findings(f"{_path_text(path)}: {message}" for path, message in found)

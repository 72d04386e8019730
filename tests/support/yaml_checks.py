"""Checks of YAML results documents: a reader as strict as those that reject a
mapping holding a key twice (PyYAML's own readers keep the last value
silently), the counters of a document, and keys that stand for a counter's
"total" in other ways than an exact str."""

import yaml


class StrictLoader(yaml.SafeLoader):
    def construct_mapping(self, node, deep=False):
        if isinstance(node, yaml.MappingNode):
            seen = set()
            for key_node, _ in node.value:
                # A collection as a key cannot be told apart here (nor read
                # by the safe reader at all): only scalar keys count.
                if not isinstance(key_node, yaml.ScalarNode):
                    continue
                key = self.construct_object(key_node, deep=deep)
                if key in seen:
                    raise yaml.constructor.ConstructorError(
                        "while constructing a mapping", node.start_mark,
                        f"found duplicate key {key!r}", key_node.start_mark)
                seen.add(key)
        return super().construct_mapping(node, deep=deep)


def strict_load(text):
    return yaml.load(text, Loader=StrictLoader)


def counters_of(doc):
    """The counters of every report node of a parsed results document, by
    their path: summary, pluginsummary and health_summary."""
    found = {}

    def walk(node, path):
        for key in ("summary", "pluginsummary", "health_summary"):
            if isinstance(node.get(key), dict):
                found[f"{path}.{key}"] = node[key]
        for key in ("tasks", "sections"):
            for i, child in enumerate(node.get(key) or []):
                walk(child, f"{path}.{key}[{i}]")

    walk(doc["report"], "report")
    return found


def rounded(counter, digits=2):
    """A JSON counter as the YAML document writes it: floats rounded."""
    return {k: round(v, digits) if isinstance(v, float) else v for k, v in counter.items()}


class TextKey(str):
    """Equal to its text and of the same hash: a dict takes it for the text."""


class LooseKey:
    """Equal to anything, but hashed as itself: a dict takes it for no text."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __repr__(self):
        return "LooseKey()"

"""Framework configuration.

``configuration`` starts empty. ``load()`` fills it from a YAML file: the
path given, or else the file named by the environment variable
``KIVRA_CONFIG``; with neither, nothing is read. Importing this module reads
nothing. Files are parsed with ``yaml.safe_load`` only, so a configuration
file can hold data but never construct objects or run code.
"""

import os

import yaml

from kivra.datastructures import AttrDict

__all__ = ["Configuration", "configuration", "ENV_VAR"]

ENV_VAR = "KIVRA_CONFIG"


class Configuration(AttrDict):
    """The configuration mapping; keys are also attributes."""

    __slots__ = ()

    def load(self, path=None):
        """Merge the top-level mapping of a YAML file into this configuration.

        Returns the path that was read, or None when no file was named.
        Raises ValueError when the file's top level is not a mapping.
        """
        if path is None:
            path = os.environ.get(ENV_VAR) or None
        if path is None:
            return None
        with open(path, encoding="utf-8") as stream:
            content = yaml.safe_load(stream)
        if content is None:
            content = {}
        if not isinstance(content, dict):
            raise ValueError(f"{path}: configuration must be a mapping, not {type(content).__name__}")
        self.update(content)
        return path


configuration = Configuration()

"""Base class of the ``kivra`` subcommands."""

import argparse
from typing import Any, ClassVar

__all__ = ["ERROR", "Subcommand"]

# Exit status of a run whose input was examined and rejected.
ERROR: int = 1


class Subcommand:
    """One ``kivra NAME ...`` subcommand.

    A subclass sets the class attributes, adds its arguments to
    ``self.parser`` after calling this ``__init__``, and implements ``run``.

    - ``name``: the word on the command line;
    - ``help``: the one-line text shown in the front end's list;
    - ``usage``: a usage template; ``{prog}`` stands for "kivra NAME";
    - ``description``: the text shown above the argument list, kept as
      written (line breaks included).
    """

    name: ClassVar[str | None] = None
    help: ClassVar[str | None] = None
    usage: ClassVar[str | None] = None
    description: ClassVar[str | None] = None

    parser: argparse.ArgumentParser

    def __init__(self, subparsers: Any = None, prog: str = "kivra") -> None:
        """Set up ``self.parser``: a parser added to ``subparsers`` (the
        front end's subcommand group), or a standalone parser when none is
        given."""
        if not self.name:
            raise TypeError(f"{type(self).__name__} has no subcommand name")
        full_prog = f"{prog} {self.name}"
        usage = self.usage.format(prog=full_prog) if self.usage else None
        texts: dict[str, Any] = dict(
            usage=usage,
            description=self.description,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        if subparsers is None:
            self.parser = argparse.ArgumentParser(prog=full_prog, **texts)
        else:
            self.parser = subparsers.add_parser(self.name, help=self.help, **texts)

    def run(self, args: argparse.Namespace) -> Any:
        """Carry out the subcommand for the parsed ``args``.

        Returns None for success or an exit status (for example ``ERROR``).
        """
        raise NotImplementedError(f"{type(self).__name__}.run")

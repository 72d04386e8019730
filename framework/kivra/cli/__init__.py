"""The ``kivra`` command line: the front end and the subcommand base class."""

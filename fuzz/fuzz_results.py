"""`kivra results FILE` on arbitrary bytes, through the front end in-process.

The front end turns bad input (OSError, UnicodeError, ValueError, which
covers malformed JSON) into status 2; the subcommand returns ERROR for a
document the checker rejects and None for one it accepts. Only JSON nested
deeper than the host's parser allows may escape, as its RecursionError.
Status 0 must mean the checker accepts the parsed text.
"""

import io
import json
import os
import sys
import tempfile
from contextlib import redirect_stderr, redirect_stdout

import atheris

with atheris.instrument_imports():
    from kivra.cli import main as cli_main
    from kivra.cli.base import ERROR
    from kivra.reporter import schema

from _trees import instrument_harness

PATH = os.path.join(tempfile.mkdtemp(prefix="kivra-fuzz-"), "results.json")
# Built once: the front end's discovery reads installed metadata.
PARSER, COMMANDS = cli_main.build_parser(cli_main.discover_subcommands())


def run(argv):
    try:
        args = PARSER.parse_args(argv)
    except SystemExit as stop:
        return stop.code
    try:
        status = COMMANDS[args.subcommand].run(args)
    except cli_main._INPUT_ERRORS:
        return cli_main.USAGE_ERROR
    return 0 if status is None else status


def TestOneInput(raw):
    with open(PATH, "wb") as f:
        f.write(raw)
    out = io.StringIO()
    try:
        with redirect_stdout(out), redirect_stderr(out):
            # The front end's own main on some inputs (it rebuilds the parser
            # each time), its steps on the rest.
            status = cli_main.main(["results", PATH]) if raw[:1] == b"{" else run(["results", PATH])
    except RecursionError:
        return
    assert status in (0, ERROR, cli_main.USAGE_ERROR), status
    if status == 0:
        with open(PATH) as f:
            assert schema.validate(json.loads(f.read())) is None
        assert out.getvalue() == f"{PATH} accepted\n"


if __name__ == "__main__":
    instrument_harness(globals())
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()

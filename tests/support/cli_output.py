"""What the command-line tests read back from a failed command."""


def error_line(capsys):
    """The one line a failed command wrote on standard error, with nothing
    on standard output and no traceback."""
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "Traceback" not in captured.err
    lines = captured.err.splitlines()
    assert len(lines) == 1, captured.err
    return lines[0]

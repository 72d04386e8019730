"""Every Python object a module keeps is its one State's, which the module's
m_traverse reports to the cyclic GC and its m_clear lets go of; a module that
was collected and is imported again records everything afresh."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref
import xml.etree.ElementTree as ET

import pytest

import kivra.reporter.chronicle as chronicle
import kivra.reporter.commands as commands
import kivra.reporter.linktune as linktune


def nanobind_functions(objects):
    return [o for o in objects if type(o).__module__ == "nanobind"]


@pytest.mark.parametrize(
    "module, held",
    [
        # The functions behind the signed ones (the namespace holds the
        # signed ones), and the Element type the XML writer reads through.
        (chronicle, lambda refs: len(nanobind_functions(refs)) >= 10 and ET.Element in refs),
        # The weak reference to the subcommand class that its __init__ reads.
        (
            commands,
            lambda refs: any(
                isinstance(r, weakref.ref) and r() is commands.ValidateResultsFile for r in refs
            ),
        ),
        (linktune, lambda refs: len(nanobind_functions(refs)) == 3),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_the_state_is_traversed_with_the_module(module, held):
    refs = gc.get_referents(module)
    # The namespace (the module's own) and, through m_traverse, the state's.
    assert module.__dict__ in refs
    assert held(refs)


# Runs in a fresh interpreter: the module is imported, dropped and collected
# (the GC clears it, and with it the state), then imported and used again.
AGAIN = textwrap.dedent(
    """
    import gc, importlib, sys, weakref
    import kivra.reporter

    name = sys.argv[1]
    full = "kivra.reporter." + name
    module = importlib.import_module(full)
    gone = weakref.ref(module)
    del sys.modules[full]
    delattr(kivra.reporter, name)
    del module
    gc.collect()
    assert gone() is None, "the module was not collected"
    module = importlib.import_module(full)
    print(repr(USE(module)))
    """
)

USES = {
    # The fast path runs again: its guards were recorded for the new module.
    "chronicle": """
def USE(m):
    before = m.__routes__()["escape"]["native"]
    text = m.escape("a\\x01")
    return text, m.__routes__()["escape"]["native"] - before
""",
    "commands": """
def USE(m):
    return sorted(vars(m.ValidateResultsFile()))
""",
    "linktune": """
def USE(m):
    return m.get_reporter_ipc_timeout(), m.get_reporter_ipc_max_retries()
""",
}


@pytest.mark.parametrize(
    "name, printed",
    [
        ("chronicle", "('a\\\\x01', 1)"),
        ("commands", "['parser']"),
        ("linktune", "(5, 3)"),
    ],
)
def test_a_module_imported_again_starts_afresh(name, printed):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIVRA_REPORTER_")}
    out = subprocess.run(
        [sys.executable, "-c", USES[name] + AGAIN, name],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == printed

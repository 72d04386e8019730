"""The installed distributions' metadata: what a package index and a
dependency resolver read."""

from importlib import metadata

import pytest

DISTRIBUTIONS = ["kivra-reporter", "kivra-framework"]


@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_metadata_is_complete(name):
    meta = metadata.metadata(name)
    assert meta["Summary"]
    assert meta["License-Expression"] == "MIT"
    # Exactly the interpreters CI tests (the order of the clauses is the
    # backend's).
    assert set(meta["Requires-Python"].replace(" ", "").split(",")) == {">=3.10", "<3.16"}
    assert meta["Description-Content-Type"] == "text/markdown"
    assert len(meta["Description"] or meta.get_payload()) > 200
    assert any(c.startswith("Programming Language :: Python :: 3") for c in meta.get_all("Classifier"))
    # PEP 639: the licence expression replaces licence classifiers.
    assert not [c for c in meta.get_all("Classifier") if c.startswith("License ::")]
    # No invented project URLs.
    assert "Project-URL" not in meta and "Home-page" not in meta


@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_licence_text_is_shipped(name):
    files = [f for f in metadata.files(name) if f.name == "LICENSE"]
    assert len(files) == 1
    text = files[0].read_text()
    assert text.startswith("MIT License") and "WITHOUT WARRANTY OF ANY KIND" in text


def test_reporter_depends_only_on_published_names():
    # The host framework loads these modules; it is a requirement of the
    # environment, not a dependency a resolver should fetch by name.
    requires = [r for r in metadata.requires("kivra-reporter") if "extra ==" not in r]
    assert requires == ["PyYAML>=5.4"]


def test_subcommand_entry_point_is_declared():
    (ep,) = [e for e in metadata.entry_points(group="kivra.subcommands") if e.name == "results"]
    assert ep.value == "kivra.reporter.commands:ValidateResultsFile"
    assert ep.dist.name == "kivra-reporter"


@pytest.mark.parametrize(
    "module", ["kivra.reporter.campaign", "kivra.reporter.chronicle", "kivra.reporter.commands",
               "kivra.reporter.linktune"],
)
def test_stubs_and_markers_are_installed(module):
    import importlib
    import pathlib

    mod = importlib.import_module(module)
    here = pathlib.Path(mod.__file__).parent
    assert (here / (module.rsplit(".", 1)[1] + ".pyi")).is_file()
    assert (here / "py.typed").is_file()
    assert (here.parent / "py.typed").is_file()  # the framework's packages are typed too



HINT = ("kivra-reporter runs inside the kivra framework: install it, or this repository's framework layer "
        "(pip install ./framework)")

# Imports MODULE with the packages under HIDDEN missing, as with
# `pip install .` alone, and prints the error as a caller's except clause
# sees it: its type, and the first ModuleNotFoundError of its chain (nanobind
# reports a failing initialisation as an ImportError caused by the error).
IMPORT_WITHOUT = """
import importlib, json, sys, traceback

MODULE, HIDDEN = sys.argv[1:]

class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == HIDDEN or name.startswith(HIDDEN + "."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, Hide())
try:
    importlib.import_module(MODULE)
except ImportError as e:
    missing = e
    while not isinstance(missing, ModuleNotFoundError):
        missing = missing.__cause__
    cause = missing.__cause__
    print(json.dumps({
        "raised": type(e).__name__,
        "missing": [type(missing).__name__, missing.name, str(missing)],
        "cause": cause and [type(cause).__name__, cause.name, str(cause)],
        "shown": "".join(traceback.format_exception(type(e), e, e.__traceback__)),
    }))
"""


@pytest.mark.parametrize(
    "module, hidden",
    [
        ("kivra.reporter.campaign", "kivra.utils"),
        ("kivra.reporter.campaign", "kivra.results"),
        ("kivra.reporter.campaign", "kivra.datastructures"),
        ("kivra.reporter.chronicle", "kivra.dossil"),
        ("kivra.reporter.chronicle", "kivra.configuration"),
        ("kivra.reporter.commands", "kivra.cli"),
        ("kivra.reporter.commands", "kivra.reporter.schema"),
        # Not a framework package: its own message is the clearer one.
        ("kivra.reporter.campaign", "yaml"),
    ],
)
def test_a_missing_framework_package_says_how_to_install_it(module, hidden):
    import json
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", IMPORT_WITHOUT, module, hidden], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    caught = json.loads(run.stdout)
    original = f"No module named '{hidden}'"
    if module == "kivra.reporter.campaign":
        # Its initialisation passes the failing import's own error on.
        assert caught["raised"] == "ModuleNotFoundError"
    if hidden.startswith("kivra."):
        assert caught["missing"] == ["ModuleNotFoundError", hidden, f"{original}; {HINT}"]
        assert caught["cause"] == ["ModuleNotFoundError", hidden, original]
        assert HINT in caught["shown"]
    else:
        assert (caught["missing"], caught["cause"]) == (["ModuleNotFoundError", hidden, original], None)
        assert HINT not in caught["shown"]

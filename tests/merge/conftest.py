"""A sharded run recorded once for the merge tests, and its merge."""

import contextlib
import dataclasses
import io
import json
import pathlib

import pytest

import shard_runs as shards
from kivra.reporter import _cli


def run_cli(*argv):
    """kivra-report run in this process: (status, stdout lines, stderr lines)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = _cli.main([str(a) for a in argv])
    return status, out.getvalue().splitlines(), err.getvalue().splitlines()


@pytest.fixture(scope="session")
def cli():
    return run_cli


@dataclasses.dataclass
class Merged:
    status: int
    out: list
    err: list
    path: pathlib.Path

    @property
    def report(self):
        return json.loads(self.path.read_text(encoding="utf-8"))["report"]


@pytest.fixture(scope="session")
def shard_run(tmp_path_factory):
    return shards.make_run(tmp_path_factory.mktemp("shards"))


@pytest.fixture(scope="session")
def sources(shard_run, tmp_path_factory):
    """Each run's report: its results document, or for the killed run what
    `kivra-report recover --salvage` makes of its journal."""
    reports = {}
    for plan in shard_run.runs:
        name = plan["name"]
        if name in shard_run.documents:
            path = shard_run.documents[name]
        else:
            where = tmp_path_factory.mktemp("recovered")
            status, _, err = run_cli("recover", shard_run.journals[name], "--salvage", "--out", where)
            assert status == 0, err
            path = where / "results.json"
        reports[name] = json.loads(path.read_text(encoding="utf-8"))["report"]
    return reports


@pytest.fixture(scope="session")
def merged(shard_run, tmp_path_factory):
    """The whole set merged against its manifest."""
    path = tmp_path_factory.mktemp("merged") / "merged.json"
    status, out, err = run_cli("merge", *shard_run.inputs(), "-o", path, "--manifest", shard_run.manifest)
    return Merged(status, out, err, path)

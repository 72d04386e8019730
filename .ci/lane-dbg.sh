#!/usr/bin/env bash
# The suite on CPython 3.14's debug interpreter (Debian's python3.14-dbg in
# the chroot of .ci/chroot.sh), with the modules built for it: its own headers
# and ABI (cpython-314d), Py_DEBUG's assertions, and sys.gettotalrefcount, so
# tests/package/test_refleaks.py runs its leak checks instead of skipping them.
# Debian's nanobind and scikit-build-core are pure Python and serve the debug
# interpreter as they are; its PyYAML and jsonschema load there too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/chroot.sh
bash .ci/chroot-run.sh bash -c '
    set -euo pipefail
    make test-env PYTHON=python3.14-dbg VENV=.venv-3.14d VENV_FLAGS=--system-site-packages \
        PIP_FLAGS="--no-build-isolation --no-index" BUILD_DIR=build/cp314d
    # A build for the release ABI, or an interpreter without the reference
    # total, would let the leak checks skip silently.
    .venv-3.14d/bin/python - <<PY
import sys
import kivra.reporter.campaign, kivra.reporter.chronicle, kivra.reporter.commands, kivra.reporter.linktune
assert hasattr(sys, "gettotalrefcount"), "not a debug interpreter"
for m in ("campaign", "chronicle", "commands", "linktune"):
    path = sys.modules["kivra.reporter." + m].__file__
    assert ".cpython-314d-" in path, path
print(sys.version.split()[0], sys.abiflags, "total refcount", sys.gettotalrefcount())
PY
    .venv-3.14d/bin/python -m pytest -q -p no:cacheprovider tests "$@"
' bash "$@"

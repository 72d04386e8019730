#!/usr/bin/env bash
# The fuzz targets of fuzz/ on the host python3, 60 seconds each (or
# FUZZ_SECONDS), against the AddressSanitizer + UndefinedBehaviorSanitizer
# build of .ci/lane-asan.sh (the same venv and build tree, so a run after that
# lane only reinstalls). atheris comes from PyPI as a binary wheel; where
# none fits the interpreter pip builds it, which needs clang and the LLVM
# libFuzzer runtime: those come from Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${KIVRA_ASAN_VENV:-.venv-asan}
CXX=${CXX:-c++}

if ! KIVRA_SANITIZE=ON make install VENV="$VENV" BUILD_DIR=build/asan \
        PIP_FLAGS="--no-build-isolation -Ccmake.build-type=RelWithDebInfo" >/dev/null; then
    echo "lane-fuzz: build failed" >&2
    exit 1
fi
if ! "$VENV/bin/python" -m pip --disable-pip-version-check install -q atheris; then
    if command -v apt-get >/dev/null; then
        apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev >/dev/null || true
    fi
    CC=clang CXX=clang++ "$VENV/bin/python" -m pip --disable-pip-version-check install -q --no-binary atheris atheris
fi

# The sanitizer runtimes go into the target processes only, not into make or
# pip (see .ci/lane-asan.sh for why libstdc++ is preloaded too).
export KIVRA_FUZZ_PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
exec make fuzz VENV="$VENV" BUILD_DIR=build/asan FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
    PIP_FLAGS="--no-build-isolation -Ccmake.build-type=RelWithDebInfo"

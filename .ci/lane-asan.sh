#!/usr/bin/env bash
# The suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of
# the modules, on the host python3. Any finding ends the run with an error.
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded
# (it must come first among the process's libraries). PYTHONMALLOC=malloc
# sends every object allocation through ASan's malloc, so overruns of object
# memory are seen too. The interpreter frees much at exit only to the OS:
# leak reports are off here (reference leaks are the debug lane's business).
# UBSan findings are fatal: the modules are built with
# -fno-sanitize-recover, and halt_on_error covers the rest.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${KIVRA_ASAN_VENV:-.venv-asan}
CXX=${CXX:-c++}

KIVRA_SANITIZE=ON make test-env VENV="$VENV" BUILD_DIR=build/asan \
    PIP_FLAGS="--no-build-isolation -Ccmake.build-type=RelWithDebInfo"

libasan=$("$CXX" -print-file-name=libasan.so)
libstdcxx=$("$CXX" -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
    [ -e "$lib" ] || { echo "lane-asan: $lib not found for $CXX" >&2; exit 1; }
done
# libstdc++ is preloaded as well: ASan binds its C++ exception interceptors
# when it starts, and the interpreter itself does not load libstdc++.
preload="$libasan $libstdcxx"

export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=86:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

"$VENV/bin/python" --version
# The modules must really be instrumented, or the lane proves nothing.
for so in "$VENV"/lib/python*/site-packages/kivra/reporter/*.so; do
    grep -q __asan_report_load "$so" && grep -q __ubsan_handle "$so" || {
        echo "lane-asan: $so is not built with the sanitizers" >&2
        exit 1
    }
done
# Native output goes straight to the terminal (--capture=sys), so a report
# is seen even when the finding ends the process.
LD_PRELOAD=$preload PYTHONMALLOC=malloc "$VENV/bin/python" -m pytest -q --capture=sys -p no:cacheprovider tests "$@"

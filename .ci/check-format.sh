#!/usr/bin/env bash
# Checks that C++ sources are laid out as .clang-format says, with one pinned
# clang-format release (versions differ in their output): clang-format-19,
# 19.1, which Debian ships both in bookworm and in unstable. Installs it with
# apt when it is missing and this runs as root (CI); elsewhere it says how.
#
#   .ci/check-format.sh [--fix] [PATH...]
#
# PATH: files or folders (their .h and .cpp files, recursively); none means
# every C++ source of the repository that git knows. --fix rewrites the files
# in place instead of checking them.
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=clang-format-19
VERSION=19.1

fix=false
if [ "${1:-}" = --fix ]; then
    fix=true
    shift
fi

if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "check-format: installing $CLANG_FORMAT"
        export DEBIAN_FRONTEND=noninteractive
        # A machine's clock and a mirror's release files need not agree: the
        # packages are still signed.
        apt-get update -qq -o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false
        apt-get install -y -qq --no-install-recommends "$CLANG_FORMAT" >/dev/null
    else
        echo "check-format: $CLANG_FORMAT not found (apt-get install $CLANG_FORMAT)" >&2
        exit 2
    fi
fi
found=$("$CLANG_FORMAT" --version)
case "$found" in
*" version $VERSION."*) ;;
*)
    echo "check-format: $found is not clang-format $VERSION" >&2
    exit 2
    ;;
esac

files=()
if [ $# -eq 0 ]; then
    mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
    for path in "$@"; do
        if [ -d "$path" ]; then
            mapfile -t -O "${#files[@]}" files < <(find "$path" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
        elif [ -f "$path" ]; then
            files+=("$path")
        else
            echo "check-format: $path: no such file or folder" >&2
            exit 2
        fi
    done
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no C++ files" >&2
    exit 2
fi

if $fix; then
    "$CLANG_FORMAT" --style=file -i "${files[@]}"
    echo "check-format: formatted ${#files[@]} files"
    exit 0
fi
if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "${files[@]}"; then
    echo "check-format: the files above differ from .clang-format; .ci/check-format.sh --fix PATH rewrites them" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"

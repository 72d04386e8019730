#!/usr/bin/env bash
# Installs, with apt, the test tools a fresh Debian machine or chroot lacks:
# Chromium for the results page's browser tests and, when the Python
# dependencies come from Debian's packages (PIP_FLAGS has --no-index),
# python3-xmlschema for the JUnit schema checks. Does nothing when they are
# there. Needs root; the Makefile calls it only as root. With --plan it only
# says what it would install (one line, none when nothing is missing).
set -euo pipefail

pkgs=()
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
    pkgs+=(chromium)
fi
case " ${PIP_FLAGS:-} " in
*" --no-index "*)
    if ! dpkg -s python3-xmlschema >/dev/null 2>&1; then
        pkgs+=(python3-xmlschema)
    fi
    ;;
esac
[ ${#pkgs[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "ensure-test-tools: no apt-get here; missing: ${pkgs[*]}" >&2
    exit 0
fi
if [ "${1:-}" = --plan ]; then
    echo "make test: as root, apt-get install ${pkgs[*]} (test tools this machine lacks)"
    exit 0
fi
echo "ensure-test-tools: installing ${pkgs[*]}"
export DEBIAN_FRONTEND=noninteractive
# A machine's clock and a mirror's release files need not agree (an old
# snapshot, a clock far ahead): the packages are still signed.
apt-get update -qq -o Acquire::Check-Valid-Until=false -o Acquire::Check-Date=false
apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null

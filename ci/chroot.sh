#!/usr/bin/env bash
# Lays out (once) a Debian unstable chroot with CPython 3.14 and every build and
# test dependency taken from Debian's own packages. Reused when present.
set -euo pipefail

ROOT=${KIVRA_CHROOT:-/var/cache/kivra-reporter/sid}
PKGS=python3.14-dev,python3.14-venv,python3.14-dbg,python3-yaml,python3-pytest,python3-hypothesis,python3-jsonschema,python3-nanobind,nanobind-dev,python3-scikit-build-core,python3-pip,cmake,ninja-build,g++,make

# One builder at a time: runs on the same machine share the chroot.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9

if [ -x "$ROOT/usr/bin/python3.14" ] && [ -f "$ROOT/.kivra-ready" ]; then
    echo "chroot: reusing $ROOT"
    exit 0
fi

echo "chroot: building $ROOT (Debian unstable)"
# Never delete through a mount a killed run may have left behind.
for m in "$ROOT/src" "$ROOT/proc"; do
    if mountpoint -q "$m" 2>/dev/null; then
        umount "$m" || umount -l "$m"
    fi
done
rm -rf --one-file-system "$ROOT"
if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    apt-get install -y -qq debootstrap >/dev/null
fi
debootstrap --variant=minbase --include="$PKGS" sid "$ROOT" >"$ROOT.log" 2>&1 || {
    tail -40 "$ROOT.log"
    exit 1
}
touch "$ROOT/.kivra-ready"
echo "chroot: ready"

#!/usr/bin/env bash
# Lays out (once) a Debian unstable chroot with CPython 3.14 and 3.15 and every
# build and test dependency taken from Debian's own packages. Reused when
# present; a package of the list that an existing chroot lacks (the list grew
# since it was made) is installed into it with apt-get instead of starting over.
set -euo pipefail

ROOT=${KIVRA_CHROOT:-/var/cache/kivra-reporter/sid}
PKGS=(
    python3.14-dev python3.14-venv python3.14-dbg
    python3.15-dev python3.15-venv
    python3-yaml python3-pytest python3-hypothesis python3-jsonschema
    python3-nanobind nanobind-dev python3-scikit-build-core python3-pip
    cmake ninja-build g++ make
    # stubtest with Debian's mypy and typeshed (the CPython 3.14 lane)
    python3-mypy python3-typeshed
)

# The packages of the list not installed in the chroot.
missing_packages() {
    local pkg status
    for pkg in "${PKGS[@]}"; do
        status=$(chroot "$ROOT" dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
        [ "$status" = installed ] || echo "$pkg"
    done
}

# apt-get inside the chroot, with /proc mounted for the maintainer scripts (in
# a private mount namespace where possible, so nothing outlives the call).
chroot_apt() {
    local script='
        set -e
        root=$0
        mount -t proc proc "$root/proc"
        trap "umount \"$root/proc\" || umount -l \"$root/proc\"" EXIT
        chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive apt-get "$@"
    '
    if unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private bash -c "$script" "$ROOT" "$@"
    else
        bash -c "$script" "$ROOT" "$@"
    fi
}

# One builder at a time: runs on the same machine share the chroot.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9

if [ -x "$ROOT/usr/bin/python3.14" ] && [ -f "$ROOT/.kivra-ready" ]; then
    mapfile -t missing < <(missing_packages)
    if [ "${#missing[@]}" -eq 0 ]; then
        echo "chroot: reusing $ROOT"
        exit 0
    fi
    echo "chroot: reusing $ROOT, installing ${missing[*]}"
    # The mirror's index may be past its Valid-Until date (debootstrap does not
    # check it either); the signatures are still checked.
    chroot_apt -o Acquire::Check-Valid-Until=false update -qq
    chroot_apt install -y -qq --no-install-recommends "${missing[@]}" >"$ROOT.log" 2>&1 || {
        tail -40 "$ROOT.log"
        exit 1
    }
    mapfile -t missing < <(missing_packages)
    if [ "${#missing[@]}" -ne 0 ]; then
        echo "chroot: still missing ${missing[*]}" >&2
        exit 1
    fi
    echo "chroot: ready"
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
include=$(IFS=,; echo "${PKGS[*]}")
debootstrap --variant=minbase --include="$include" sid "$ROOT" >"$ROOT.log" 2>&1 || {
    tail -40 "$ROOT.log"
    exit 1
}
touch "$ROOT/.kivra-ready"
echo "chroot: ready"

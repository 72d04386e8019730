#!/usr/bin/env bash
# Runs a command inside the chroot of CPython 3.14 and 3.15 (made by
# .ci/chroot.sh) with this checkout bind-mounted at /src and /proc mounted,
# from /src.
#
# The path inside is fixed because CMake's cache in build/ records it. Where
# possible the mounts live in a private mount namespace, so runs on the same
# machine cannot see each other's /src and nothing outlives the run; they are
# unmounted on every exit all the same.
set -euo pipefail

ROOT=${KIVRA_CHROOT:-/var/cache/kivra-reporter/sid}
CHECKOUT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${KIVRA_IN_MOUNT_NS:-}" != 1 ] && unshare --mount --propagation private true 2>/dev/null; then
    exec env KIVRA_IN_MOUNT_NS=1 unshare --mount --propagation private bash "$0" "$@"
fi

mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" || umount -l "${mounted[i]}" || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$ROOT/src"
mount --bind "$CHECKOUT" "$ROOT/src"
mounted+=("$ROOT/src")
mount -t proc proc "$ROOT/proc"
mounted+=("$ROOT/proc")

# A clean environment: what the host exports has no meaning inside.
chroot "$ROOT" /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    CI="${CI:-}" KIVRA_WERROR="${KIVRA_WERROR:-}" KIVRA_SANITIZE="${KIVRA_SANITIZE:-}" \
    /bin/bash -c 'cd /src && exec "$@"' bash "$@"

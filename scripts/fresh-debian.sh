#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Runs one of the README's commands as a newcomer would: in a minimal Debian 12 root
(debootstrap --variant=minbase bookworm, plus git and ca-certificates, no /etc/hosts),
on a clone of the commit checked out here, as root. Needs root on a Debian host.
  scripts/fresh-debian.sh [test]   scripts/test.sh --full inside (what CI runs)
  scripts/fresh-debian.sh demo     scripts/demo.sh inside
The base root comes from the mirror the machine's apt uses and is cached as a tarball in
ORLO_FRESH_CACHE (default /var/cache/orlo-fresh-debian), made again after 7 days;
ORLO_FRESH_DIR is where each run's root is unpacked (default: build/fresh-debian at the
top of the tree): a new or empty folder, or one this script made; one run at a time uses
it. The run has a mount namespace of its own, so none of its mounts is seen outside;
^C or TERM stop it at once. The root is removed at the end, whatever happened.
The host's ORLO_SERVER_ROOT_CACHE (default /var/cache/orlo-server-roots), the roots of the
MySQL and MariaDB 11 servers of the test matrix, and ORLO_ARM64_ROOT_CACHE (default
/var/cache/orlo-arm64-root, the arm64 root of scripts/arm64-unit.sh) are mounted at
those defaults inside.
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
command=(scripts/test.sh --full)
case "${1:-test}" in
  test) ;;
  demo) command=(scripts/demo.sh) ;;
  -h|--help) usage; exit 0 ;;
  *) usage >&2; exit 64 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 64; }
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian.sh makes a root with debootstrap and chroot: run it as root" >&2
  exit 1
fi

source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/roots.sh"
# No mount made here can reach the host, whatever the host's propagation.
orlo_private_mounts "${BASH_SOURCE[0]}" "$@"
orlo_ensure_packages debootstrap tar

# ORLO_DEBOOTSTRAP (a command taking debootstrap's arguments) and ORLO_FRESH_COMMAND (words
# run in the root instead) let the script's own tests use a tiny root.
[ -z "${ORLO_FRESH_COMMAND:-}" ] || read -r -a command <<<"$ORLO_FRESH_COMMAND"
orlo_base_tarball "${ORLO_FRESH_CACHE:-/var/cache/orlo-fresh-debian}" bookworm "" git,ca-certificates
base="$ORLO_TARBALL"

commit="$(git -C "$root" rev-parse HEAD)"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not tested; the root gets commit $commit" >&2
fi

# The work folder is this script's alone (its marker), and one run's at a time (its lock);
# a root left by an earlier run is removed only when it carries the marker too.
work="${ORLO_FRESH_DIR:-$root/build/fresh-debian}"
orlo_owned_dir "$work"
work="$(cd "$work" && pwd -P)"
orlo_lock "$work"
rootfs="$work/root"
orlo_remove_owned "$rootfs"
orlo_owned_dir "$rootfs"
orlo_on_exit orlo_remove_owned "$rootfs"
orlo_on_exit orlo_release_root "$rootfs"

echo "== Unpacking the root and cloning commit ${commit:0:12} into it" >&2
orlo_run tar -C "$rootfs" --numeric-owner -xpf "$base"
# As a container runtime does: the host's resolver, no /etc/hosts.
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
orlo_run git clone -q --no-hardlinks "$root" "$rootfs/src/orlo"
orlo_run git -C "$rootfs/src/orlo" checkout -q --detach "$commit"

# The root is a mount of its own, as in a container, so that namespaces can be made inside.
mount --bind "$rootfs" "$rootfs"
mount -t proc proc "$rootfs/proc"
mount --rbind /dev "$rootfs/dev"
# The roots of the other servers the tests run on (scripts/lib/server-root) are the host's
# cache, so that each run does not debootstrap them again: they are test fixtures, not an
# install step of the project, and server-root makes them anew when a week old, inside or
# outside this root alike.
server_roots="${ORLO_SERVER_ROOT_CACHE:-/var/cache/orlo-server-roots}"
mkdir -p "$server_roots" "$rootfs/var/cache/orlo-server-roots"
mount --bind "$server_roots" "$rootfs/var/cache/orlo-server-roots"
# So is the arm64 root of scripts/arm64-unit.sh.
arm64_root="${ORLO_ARM64_ROOT_CACHE:-/var/cache/orlo-arm64-root}"
mkdir -p "$arm64_root" "$rootfs/var/cache/orlo-arm64-root"
mount --bind "$arm64_root" "$rootfs/var/cache/orlo-arm64-root"

echo "== In a fresh Debian 12 root: ${command[*]} (commit ${commit:0:12})" >&2
start=$SECONDS
status=0
# Entered as a container's root is, moved onto / of a mount namespace of its own: in a
# plain chroot the kernel makes no user namespace, which the arm64 pass needs.
orlo_run unshare --mount --propagation private -- sh -c 'cd "$1" && mount --move . / && shift && exec chroot . "$@"' \
  enter "$rootfs" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" ${CI:+CI="$CI"} \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'cd /src/orlo && exec "$@"' fresh-debian "${command[@]}" || status=$?
echo "== ${command[*]} in the fresh root: exit status $status after $((SECONDS - start)) s" >&2
exit "$status"

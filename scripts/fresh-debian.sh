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
top of the tree). The root is removed at the end, whatever happened.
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
orlo_ensure_packages debootstrap tar

url="$(orlo_apt_mirror)" || { echo "no bookworm source with main in apt's sources" >&2; exit 1; }

cache="${ORLO_FRESH_CACHE:-/var/cache/orlo-fresh-debian}"
base="$cache/bookworm-minbase.tar"
# The cache holds minbase and the two packages, nothing else; it is made again when old or
# when apt's mirror changed.
if [ ! -s "$base" ] || [ "$(cat "$base.mirror" 2>/dev/null)" != "$url" ] ||
   [ -n "$(find "$base" -mtime +7 2>/dev/null)" ]; then
  echo "== Making a minimal Debian 12 root from $url" >&2
  mkdir -p "$cache"
  staging="$(mktemp -d "$cache/staging.XXXXXX")"
  trap 'rm -rf --one-file-system "$staging"' EXIT
  debootstrap --variant=minbase --include=git,ca-certificates bookworm "$staging/root" "$url" \
    >"$staging/debootstrap.log" 2>&1 || { tail -n 20 "$staging/debootstrap.log" >&2; exit 1; }
  rm -f "$staging/root/etc/hosts" "$staging/root/etc/resolv.conf"
  rm -rf "$staging/root/var/cache/apt/archives/"*.deb
  tar -C "$staging/root" --numeric-owner -cf "$staging/base.tar" .
  mv "$staging/base.tar" "$base"
  echo "$url" >"$base.mirror"
  rm -rf --one-file-system "$staging"
  trap - EXIT
fi

commit="$(git -C "$root" rev-parse HEAD)"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not tested; the root gets commit $commit" >&2
fi

work="${ORLO_FRESH_DIR:-$root/build/fresh-debian}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
rootfs="$work/root"

# Mounts under the root, deepest first.
mounts_under() {
  awk -v r="$rootfs" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
cleanup() {
  local pid m
  # Whatever still runs inside (a server a failed run left behind) goes first.
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$rootfs" ] && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  while read -r m; do
    [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m"; }
  done < <(mounts_under)
  if [ -n "$(mounts_under)" ]; then
    echo "cannot unmount everything under $rootfs; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$rootfs"
}
[ -z "$(mounts_under)" ] || cleanup
rm -rf --one-file-system "$rootfs"
trap 'cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$rootfs"
tar -C "$rootfs" --numeric-owner -xpf "$base"
# As a container runtime does: the host's resolver, no /etc/hosts.
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
git clone -q --no-hardlinks "$root" "$rootfs/src/orlo"
git -C "$rootfs/src/orlo" checkout -q --detach "$commit"

# The root is a mount of its own, as in a container, so that namespaces can be made inside.
mount --bind "$rootfs" "$rootfs"
mount -t proc proc "$rootfs/proc"
mount --rbind /dev "$rootfs/dev"
mount --make-rslave "$rootfs/dev"

echo "== In a fresh Debian 12 root: ${command[*]} (commit ${commit:0:12})" >&2
start=$SECONDS
status=0
chroot "$rootfs" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" ${CI:+CI="$CI"} \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c 'cd /src/orlo && exec "$@"' fresh-debian "${command[@]}" || status=$?
echo "== ${command[*]} in the fresh root: exit status $status after $((SECONDS - start)) s" >&2
exit "$status"

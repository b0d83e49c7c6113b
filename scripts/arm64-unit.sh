#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
The unit as shipped, on arm64: the Debian packages of the AArch64 cross build installed
with apt into an arm64 Debian 12 root, and run there against a native private server of
each flavour given (default: mariadb mysql mariadb-11).
  scripts/arm64-unit.sh BUILD_DIR [SERVER...]
BUILD_DIR is a native build (its orlo-sync is the reference) holding the cross build in
BUILD_DIR/aarch64; the work goes to BUILD_DIR/arm64-unit. On each server the installed
orlo-sync runs before the schema is loaded (its advice must name a file of the root),
then stores every kind's sample reply and plans a topology, each compared with the native
orlo-sync on the same server (result lines and rows); last, a host cross-built against
the installed development files stores a period from inside the root.
The root runs under qemu-aarch64-static (unpacked from Debian's qemu-user-static),
registered with the binfmt_misc of a user namespace of the run's own (Linux 6.7 or later),
so nothing is registered on the machine; without that the pass is skipped: exit status 77,
the reason in BUILD_DIR/arm64-unit/skipped. As root only. The root is made once with
debootstrap (--foreign, then its second stage in the namespace) and kept as a tarball in
ORLO_ARM64_ROOT_CACHE (default /var/cache/orlo-arm64-root), made again after 7 days.
EOF
}

self="$(realpath "${BASH_SOURCE[0]}")"
top="$(cd "$(dirname "$self")/.." && pwd)"
source "$top/scripts/lib/deps.sh"

# Usage: in_userns CMD...   runs CMD as root of a user namespace of its own in which every
# id maps to itself, in mount and pid namespaces of its own: whatever it mounts or starts
# ends with it. Returns CMD's status.
in_userns() {
  local up="$work/.userns-up" go="$work/.userns-go" upfd gofd line pid
  rm -f "$up" "$go"
  mkfifo "$up" "$go"
  # Held open for reading and writing, so that neither side ever blocks on an open.
  exec {upfd}<>"$up" {gofd}<>"$go"
  {
    status=0
    unshare --user --mount --propagation private -- bash -c \
      'echo "in $$" >"$1"; read -r _ <"$2" || exit 1; shift 2; exec unshare --pid --fork --kill-child -- "$@"' \
      in-userns "$up" "$go" "$@" {upfd}>&- {gofd}>&- || status=$?
    echo "exit $status" >"$up"
  } &
  pid=$!
  # As orlo_run's: the exit hook of roots.sh stops it and its children on ^C or TERM.
  _orlo_child=$pid
  read -r line <&"$upfd"
  if [ "${line%% *}" = in ]; then
    # The maps are written from outside: inside, no id is mapped yet.
    echo "0 0 4294967295" >"/proc/${line#in }/uid_map"
    echo "0 0 4294967295" >"/proc/${line#in }/gid_map"
    echo go >&"$gofd"
    read -r line <&"$upfd"
  fi
  wait "$pid" || true
  _orlo_child=
  exec {upfd}>&- {gofd}>&-
  rm -f "$up" "$go"
  return "${line#exit }"
}

# Usage: arm64-unit.sh _enter ROOT QEMU BINFMT DIR... -- CMD...   (inside in_userns)
# Registers QEMU for AArch64 programs with this namespace's binfmt_misc (mounted on
# BINFMT), mounts proc, the machine's /dev and each DIR at its own path in ROOT, and runs
# CMD chrooted in ROOT.
enter() {
  local root="$1" qemu="$2" binfmt="$3"
  shift 3
  mount -t binfmt_misc binfmt_misc "$binfmt"
  # F: the interpreter is opened now, so the root needs neither it nor its libraries.
  printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >"$binfmt/register"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  while [ "$1" != -- ]; do
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    shift
  done
  shift
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Usage: arm64-unit.sh _debootstrap DEBOOTSTRAP_ARG...   (orlo_base_tarball's
# ORLO_DEBOOTSTRAP, with ORLO_ARM64_QEMU set) both stages of an arm64 debootstrap, each in
# a user namespace; the target's folder holds the namespace's files. container=lxc:
# debootstrap binds the device nodes that a user namespace cannot make.
debootstrap_arm64() {
  local target="${*: -2:1}"
  work="$(dirname "$target")"
  mkdir -p "$work/binfmt"
  in_userns env container=lxc debootstrap --arch=arm64 --foreign "$@"
  in_userns bash "$self" _enter "$target" "$ORLO_ARM64_QEMU" "$work/binfmt" -- \
    /usr/bin/env container=lxc /debootstrap/debootstrap --second-stage
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  _enter) shift; enter "$@" ;;
  _debootstrap) shift; debootstrap_arm64 "$@"; exit ;;
  "") usage >&2; exit 64 ;;
esac
build="$(realpath "$1")"
shift
servers=("$@")
[ $# -gt 0 ] || servers=(mariadb mysql mariadb-11)
cross="$build/aarch64"
work="$build/arm64-unit"

fail() {
  echo "arm64 unit: $*" >&2
  exit 1
}
skip() {
  echo "$*" >"$work/skipped"
  echo "arm64 unit skipped: $*" >&2
  exit 77
}

if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$work"
  skip "not root: the arm64 root is made with debootstrap and entered with chroot"
fi
source "$top/scripts/lib/roots.sh"
orlo_private_mounts "$self" "$build" "$@"
orlo_remove_owned "$work"
orlo_owned_dir "$work"
orlo_lock "$work"
mkdir "$work/binfmt"

# Whether this kernel gives a user namespace a binfmt_misc of its own.
if ! probe="$(unshare --user true 2>&1)"; then
  skip "no user namespace can be made here (in a chroot, or where they are turned off): $probe"
fi
if ! probe="$(in_userns mount -t binfmt_misc binfmt_misc "$work/binfmt" 2>&1)"; then
  case "$probe" in
    *"not permitted"*|*"ermission denied"*)
      skip "the kernel ($(uname -r)) gives a user namespace no binfmt_misc of its own (Linux 6.7 or later does): $probe" ;;
    *) fail "binfmt_misc could not be mounted in a user namespace: $probe" ;;
  esac
fi

[ -f "$cross/CPackConfig.cmake" ] || { echo "no cross build in $cross" >&2; exit 1; }
orlo_ensure_packages "${ORLO_ARM64_UNIT_PACKAGES[@]}"
cache="${ORLO_ARM64_ROOT_CACHE:-/var/cache/orlo-arm64-root}"
mkdir -p "$cache"
orlo_lock "$cache" wait
qemu="$(orlo_qemu_static "$cache/qemu")"
orlo_unlock "$cache"

log="$work/steps.log"
ORLO_STEPS_LOG="$log"
source "$top/scripts/lib/steps.sh"

# Most of what the packages need comes with the cached root: apt under the emulator is slow.
# Named from the top of the tree, so that the cached root's key is the same in any checkout.
cd "$top"
ORLO_ARM64_QEMU="$qemu" ORLO_DEBOOTSTRAP="bash scripts/arm64-unit.sh _debootstrap" \
  orlo_base_tarball "$cache" bookworm "" libstdc++6,libmariadb3,rapidjson-dev,libgstreamer1.0-dev
root="$work/root"
orlo_owned_dir "$root"
orlo_on_exit orlo_remove_owned "$root"
orlo_on_exit orlo_release_root "$root"
step orlo_run tar -C "$root" --numeric-owner -xpf "$ORLO_TARBALL"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# Usage: in_root [DIR...] -- CMD...   CMD in the arm64 root, each DIR bound at its own path.
in_root() {
  in_userns bash "$self" _enter "$root" "$qemu" "$work/binfmt" "$@"
}

# The packages, as a unit gets them.
step cpack -G DEB --config "$cross/CPackConfig.cmake" -B "$work/out"
mkdir -p "$root/tmp/debs" "$root/tmp/replies"
debs=()
for deb in "$work"/out/*_arm64.deb; do
  cp "$deb" "$root/tmp/debs/"
  debs+=("/tmp/debs/$(basename "$deb")")
done
[ ${#debs[@]} -ge 3 ] || fail "the cross build made these packages: $(ls "$work/out")"
fetched="$cache/archives"
mkdir -p "$fetched"
find "$fetched" -maxdepth 1 -name '*.deb' -exec cp {} "$root/var/cache/apt/archives/" \;
step in_root -- apt-get update
step in_root -- apt-get install -y --no-install-recommends "${debs[@]}"
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n {} "$fetched/" \;
installed="$(in_root -- dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' 'liborlo-core*' orlo-sync)"
echo "installed in the arm64 root ($(in_root -- uname -m)):" $installed
file -L "$root/usr/bin/orlo-sync" | grep -q 'ARM aarch64' || fail "the installed orlo-sync is not an AArch64 program"
schema=/usr/share/orlo_core/ORLO_DB.sql
[ -f "$root$schema" ] || fail "the packages installed no $schema"

# A host of one's own, cross-built against the installed development files alone.
pc() {
  PKG_CONFIG_SYSROOT_DIR="$root" \
    PKG_CONFIG_LIBDIR="$root/usr/lib/aarch64-linux-gnu/pkgconfig:$root/usr/lib/pkgconfig:$root/usr/share/pkgconfig" \
    pkg-config "$@"
}
read -r -a flags <<<"$(pc --cflags --libs orlo_core)"
step aarch64-linux-gnu-g++ -std=c++17 -O2 -o "$root/usr/local/bin/orlo_consumer" "$top/tests/consumer/host.cpp" \
  "${flags[@]}" -Wl,-rpath-link,"$root/usr/lib/aarch64-linux-gnu"

# The kinds, from the installed program's own usage.
mapfile -t kinds < <(in_root -- orlo-sync --help | sed -n '/^KIND is one of:/,/^$/s/^  \([a-z-]*\)  .*/\1/p')
[ ${#kinds[@]} -gt 0 ] || fail "the installed orlo-sync's usage names no kind"
for kind in "${kinds[@]}"; do
  cp "$top/examples/replies/$kind.json" "$root/tmp/replies/" || fail "no sample reply of $kind"
done
cp "$top/examples/replies/topology-changed.json" "$root/tmp/replies/"

# Usage: tables DIR   every table of ORLO_DB, row by row.
tables() {
  local t
  for t in $("$server" client "$1" --batch --skip-column-names -e "SHOW TABLES FROM ORLO_DB"); do
    echo "== $t"
    "$server" client "$1" --batch -e "SELECT * FROM ORLO_DB.\`$t\` ORDER BY 1"
  done
}
# Usage: store SOCKET FROM ORLO_SYNC...   every kind's sample reply (named from FROM, as
# the root's / is named inside), one result line each with its exit status, the time
# taken left out.
store() {
  local socket="$1" from="$2" kind status
  shift 2
  for kind in "${kinds[@]}"; do
    status=0
    (cd "$from" && "$@" --no-defaults -S "$socket" -u root --payload /data "$kind" "tmp/replies/$kind.json") \
      >"$work/out.txt" 2>&1 || status=$?
    echo "$kind: exit $status: $(sed -E 's/, [0-9.]+ ms$//' "$work/out.txt")"
  done
}

server="$top/scripts/lib/db-server"
: >"$work/no-schema.sql"
for flavour in "${servers[@]}"; do
  dir="$work/server-$flavour"
  orlo_on_exit "$server" down "$dir"
  ORLO_DB_SERVER="$flavour" step "$server" up "$dir" "$work/no-schema.sql"
  socket="$(cat "$dir/socket")"
  run=(in_root "$(dirname "$socket")" --)

  # Before the schema: the advice names the installed schema's file.
  status=0
  out="$("${run[@]}" orlo-sync --no-defaults -S "$socket" -u root --payload /data peak-valley \
           /tmp/replies/peak-valley.json 2>&1)" || status=$?
  [ "$status" -eq 2 ] && [[ "$out" == *"$schema"* ]] ||
    fail "on $flavour before the schema the installed orlo-sync exited $status and printed: $out"
  echo "$flavour, before the schema: exit 2: ${out##*; }"

  step "$server" client "$dir" <"$root$schema"
  arm64="$(store "$socket" / "${run[@]}" orlo-sync)"
  stored="$(tables "$dir")"
  status=0
  plan="$("${run[@]}" orlo-sync --no-defaults -S "$socket" -u root --payload /data --plan topology \
            tmp/replies/topology-changed.json 2>&1)" || status=$?
  [ "$status" -eq 0 ] || fail "on $flavour the installed orlo-sync's plan exited $status: $plan"
  [ "$(tables "$dir")" = "$stored" ] || fail "on $flavour the plan of the installed orlo-sync changed rows"

  # The same replies from the native build, on the same schema loaded afresh.
  step "$server" client "$dir" -e "DROP DATABASE ORLO_DB"
  step "$server" client "$dir" <"$root$schema"
  native="$(store "$socket" "$root" "$build/host/orlo-sync")"
  [ "$arm64" = "$native" ] || fail "on $flavour the installed arm64 orlo-sync reported:
$arm64
the native one:
$native"
  grep -v ': exit 0: ' <<<"$arm64" && fail "on $flavour a kind was not stored"
  [ "$(tables "$dir")" = "$stored" ] || fail "on $flavour the installed arm64 orlo-sync stored other rows than the native one:
$(diff <(echo "$stored") <(tables "$dir"))"
  native_plan="$(cd "$root" && "$build/host/orlo-sync" --no-defaults -S "$socket" -u root --payload /data \
                   --plan topology tmp/replies/topology-changed.json 2>&1)" || fail "the native plan failed: $native_plan"
  [ "$plan" = "$native_plan" ] || fail "on $flavour the arm64 plan differs from the native one:
$(diff <(echo "$plan") <(echo "$native_plan"))"
  echo "$flavour, stored by the installed arm64 orlo-sync as by the native one:"
  sed 's/^/  /' <<<"$arm64"
  counts="$(awk '/^== / { t = $2; next } !seen[t]++ { next } { n[t]++ } END { for (t in n) print t, n[t] }' \
              <<<"$stored" | sort | paste -sd, - | sed 's/,/, /g')"
  echo "  rows: $counts; plan: $(tail -n 1 <<<"$plan" | sed 's/^ *//')"

  # The cross-built host, from inside the root.
  out="$("${run[@]}" orlo_consumer "$socket" root 7301 2>&1)" || fail "on $flavour the cross-built host failed: $out"
  [ "$out" = "period 7301 stored, rows 1" ] || fail "on $flavour the cross-built host printed: $out"
  rows="$("$server" client "$dir" --batch --skip-column-names \
            -e "SELECT startTime, endTime FROM ORLO_DB.PeakValleyConfig WHERE pvcId = 7301")"
  [ "$rows" = "$(printf '17:00:00\t19:00:00')" ] || fail "on $flavour the host's period is stored as: $rows"
  echo "$flavour, the cross-built host: $out"
  step "$server" down "$dir"
done
echo "arm64 unit passed on: ${servers[*]}"

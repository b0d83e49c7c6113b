#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
A private server installs and starts on a machine whose host name does not resolve (no
/etc/hosts, as in minimal chroots and some containers). Made in UTS and mount namespaces
of the test's own: another host name, an empty /etc/hosts and /etc/resolv.conf; where
neither localhost nor the host name resolves already (a minimal root), as it is. Skipped
(status 77) where such namespaces cannot be made or the name still resolves.
Usage: unresolvable_host_test.sh WORK_DIR
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"
: >"$work/empty"

# A minimal root (as CI's) is such a machine already: the check runs as it is.
resolves() { resolveip localhost >/dev/null 2>&1 || resolveip "$(hostname)" >/dev/null 2>&1; }
mode="${ORLO_IN_NAMESPACE:-}"
if [ -z "$mode" ] && ! resolves; then
  mode=as-is
fi
if [ -z "$mode" ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--user --map-root-user)
  if ! unshare "${as_root[@]}" --uts --mount true 2>/dev/null; then
    echo "SKIPPED: cannot make UTS and mount namespaces here"
    exit 77
  fi
  exec env ORLO_IN_NAMESPACE=1 unshare "${as_root[@]}" --uts --mount --propagation private \
    bash "${BASH_SOURCE[0]}" "$1"
fi

if [ "$mode" = 1 ]; then
  hostname orlo-unresolvable-host.invalid
  for file in /etc/hosts /etc/resolv.conf; do
    [ ! -e "$file" ] || mount --bind "$work/empty" "$file"
  done
  if resolves; then
    echo "SKIPPED: the host name still resolves here"
    exit 77
  fi
fi

# The fault itself: without --force the install stops.
if mariadb-install-db --no-defaults --user=root --datadir="$work/plain" --skip-test-db >"$work/plain.log" 2>&1; then
  echo "SKIPPED: mariadb-install-db installs here without --force"
  exit 77
fi
grep "Neither host" "$work/plain.log"

server="$root/scripts/lib/db-server"
"$server" up "$work/server" "$root/schema/ORLO_DB.sql"
trap '"$server" down "$work/server"' EXIT
tables="$("$server" client "$work/server" -N -e \
  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ORLO_DB'")"
echo "host $(hostname) does not resolve; the private server started with $tables tables in ORLO_DB"
[ "$tables" -gt 0 ]

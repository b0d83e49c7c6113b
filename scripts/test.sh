#!/usr/bin/env bash
# Builds the project and runs every test against a private MariaDB server.
#   scripts/test.sh          native build and tests
#   scripts/test.sh --full   everything CI runs
# ORLO_BUILD_DIR picks the build folder (default: build/ at the top of the tree).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 64 ;;
  esac
done

source "$root/scripts/lib/deps.sh"
orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}"

build="${ORLO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

source "$root/scripts/lib/db.sh"
trap orlo_db_stop EXIT
orlo_db_start "$build/mariadb"

ctest --test-dir "$build" --output-on-failure

if [ "$full" -eq 1 ]; then
  ORLO_BUILD_DIR="$build" "$root/scripts/reliability.sh"
fi

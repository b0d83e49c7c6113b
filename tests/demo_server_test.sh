#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
scripts/demo.sh and its server: when the server cannot start, the demo shows the server's
own error; a second demo leaves a server that --keep left running as it was.
Usage: demo_server_test.sh WORK_DIR   (ORLO_SYNC names the orlo-sync to use)
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"
export ORLO_BUILD_DIR="$work"
server="$root/scripts/lib/db-server"
status=0
fail() { echo "FAILED: $*"; status=1; }
trap '"$server" down "$work/demo-db"' EXIT

# Usage: demo NAME [ARG...]   runs the demo, its output in WORK_DIR/NAME.log; sets rc.
demo() {
  local name="$1"
  shift
  rc=0
  bash "$root/scripts/demo.sh" "$@" >"$work/$name.log" 2>&1 || rc=$?
  echo "== demo.sh $* (status $rc)"
  sed -n '1,/== 1\./p' "$work/$name.log" | sed 's/^/   /'
}

ORLO_DB_SERVER_FLAGS=--no-such-option demo unstartable
[ "$rc" -ne 0 ] || fail "the demo ran on a server that cannot start"
grep -q "\[ERROR\] mariadbd: unknown option '--no-such-option'" "$work/unstartable.log" ||
  fail "the demo did not show the server's error"

demo kept --keep
[ "$rc" -eq 0 ] || { cat "$work/kept.log"; fail "demo.sh --keep failed"; }
pid="$("$server" env "$work/demo-db" | sed -n 's/^ORLO_DB_PID=//p')"
rows() { "$server" client "$work/demo-db" -N -e "SELECT COUNT(*), SUM(Del) FROM ORLO_DB.DataSources"; }
before="$(rows)"
for args in "" "--keep"; do
  demo second $args
  [ "$rc" -ne 0 ] || fail "a second demo.sh $args ran over the kept server"
  grep -q "left running (pid $pid)" "$work/second.log" || fail "a second demo.sh $args did not name the kept server"
  [ "$("$server" env "$work/demo-db" | sed -n 's/^ORLO_DB_PID=//p')" = "$pid" ] ||
    fail "the kept server no longer runs after a second demo.sh $args"
  [ "$(rows)" = "$before" ] || fail "the kept server's rows changed: $before, now $(rows)"
done

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"

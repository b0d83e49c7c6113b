#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Four private servers started at once through scripts/lib/db.sh, three rounds. Each must
start, keep its temporary tables in a folder of its own, answer queries that make
internal temporary tables while the others do the same, and stop leaving no process.
Usage: servers_test.sh WORK_DIR
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"
servers=4 rounds=3

# Usage: await WHAT ROUND   waits until every server of the round wrote WHAT, or one failed.
await() {
  local i
  for i in $(seq 1 1200); do
    [ -e "$work/failed.$2" ] && return 1
    [ "$(find "$work" -maxdepth 1 -name "$1.$2.*" | wc -l)" -eq "$servers" ] && return 0
    sleep 0.05
  done
  return 1
}

# Usage: runs PID   true while PID is a live server of ours (a stopped one may linger as
# a zombie until its parent, init, reaps it).
runs() {
  local state
  state="$(sed 's/^.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" || return 1
  [ "$state" != Z ] && tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -q "^--datadir=$work/"
}

# Usage: server ROUND N   one server's life; its messages go to WORK_DIR/ROUND-N.log.
server() (
  local round="$1" n="$2" dir="$work/$1-$2" tmpdir i
  fail() { echo "round $round, server $n: $*"; touch "$work/failed.$round"; exit 1; }
  source "$root/scripts/lib/db.sh"
  trap orlo_db_stop EXIT
  orlo_db_start "$dir" || fail "did not start"
  echo "$ORLO_DB_PID" >"$work/pid.$round.$n"
  touch "$work/started.$round.$n"
  await started "$round" || fail "another server failed"
  tmpdir="$(orlo_db_client -N -e 'SELECT @@tmpdir')"
  case "$tmpdir" in
    "$dir"/*) ;;
    *) fail "temporary folder $tmpdir is not its own" ;;
  esac
  for i in $(seq 1 20); do
    orlo_db_client -N -e "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS
      WHERE TABLE_SCHEMA = 'ORLO_DB' ORDER BY TABLE_NAME, ORDINAL_POSITION" >/dev/null ||
      fail "query $i failed"
  done
  touch "$work/queried.$round.$n"
  await queried "$round" || fail "another server failed"
)

status=0
for round in $(seq 1 "$rounds"); do
  pids=()
  for n in $(seq 1 "$servers"); do
    server "$round" "$n" >"$work/$round-$n.log" 2>&1 &
    pids+=($!)
  done
  for n in $(seq 1 "$servers"); do
    if ! wait "${pids[$((n - 1))]}"; then
      status=1
      cat "$work/$round-$n.log"
    fi
  done
  for pidfile in "$work"/pid."$round".*; do
    [ -e "$pidfile" ] || continue
    if runs "$(cat "$pidfile")"; then
      echo "round $round: server pid $(cat "$pidfile") still runs after its stop"
      status=1
    fi
  done
  echo "round $round: $(find "$work" -maxdepth 1 -name "queried.$round.*" | wc -l) of $servers servers started and answered"
done
exit "$status"

#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
The launcher's failures: a server that cannot start says why in the server's own words
and leaves nothing running; a server whose schema fails to load is stopped; `up` never
wipes a running server; a server started again answers on the same socket, as the server
it was installed as whatever ORLO_DB_SERVER says then; an unknown server is refused; a
server in a root of its own mounts nothing the host sees.
Usage: db_server_test.sh WORK_DIR
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"
server="$root/scripts/lib/db-server"
schema="$root/schema/ORLO_DB.sql"
status=0
fail() { echo "FAILED: $*"; status=1; }

# Usage: runs DIR   true while a mariadbd process runs on DIR's data.
# Read from /proc, so that the check needs no package a minimal machine lacks.
runs() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    { tr '\0' '\n' <"$cmdline"; } 2>/dev/null | grep -qxF -- "--datadir=$1/data" && return 0
  done
  return 1
}

# Usage: expect_failure NAME TEXT DIR command...   the command must fail, print TEXT and
# leave no server and no socket folder behind.
expect_failure() {
  local name="$1" text="$2" dir="$3" out rc=0
  shift 3
  out="$("$@" 2>&1)" || rc=$?
  echo "== $name (status $rc)"
  echo "$out" | sed 's/^/   /'
  [ "$rc" -ne 0 ] || fail "$name: succeeded"
  grep -qF -- "$text" <<<"$out" || fail "$name: no '$text' in its output"
  ! runs "$dir" || fail "$name: a server still runs on $dir"
  if [ -s "$dir/socket" ] && [ -e "$(dirname "$(cat "$dir/socket")")" ]; then
    fail "$name: its socket's folder is left"
  fi
}

printf 'CREATE DATABASE ORLO_DB;\nCREATE TABLE ORLO_DB.T (id INT) ENGINE=NoSuchEngine;\n' >"$work/broken.sql"
expect_failure "schema that fails to load" "loading $work/broken.sql failed; the server is stopped" \
  "$work/broken" "$server" up "$work/broken" "$work/broken.sql"
expect_failure "server that cannot start" "unknown option '--no-such-option'" \
  "$work/flag" env ORLO_DB_SERVER_FLAGS=--no-such-option "$server" up "$work/flag" "$schema"

expect_failure "unknown server" "unknown server: postgresql (ORLO_DB_SERVER is mariadb, mariadb-11 or mysql)" \
  "$work/unknown" env ORLO_DB_SERVER=postgresql "$server" up "$work/unknown" "$schema"

echo "== up on a folder that holds other files"
mkdir -p "$work/other"
echo "keep me" >"$work/other/notes.txt"
out="$("$server" up "$work/other" "$schema" 2>&1)" && fail "up over other files succeeded"
echo "   $out"
grep -qF "holds files that are not a server's" <<<"$out" || fail "up over other files did not say why"
[ "$(cat "$work/other/notes.txt")" = "keep me" ] || fail "up deleted another folder's files"

echo "== a running server and a second up on its folder"
dir="$work/kept"
"$server" up "$dir" "$schema"
"$server" client "$dir" -e "INSERT INTO ORLO_DB.SystemConfig(configId, conKey, conValue, active)
  VALUES (1, 'kept', 'yes', 1)"
pid="$("$server" env "$dir" | sed -n 's/^ORLO_DB_PID=//p')"
socket="$("$server" env "$dir" | sed -n 's/^ORLO_DB_SOCKET=//p')"
out="$("$server" up "$dir" "$schema" 2>&1)" && fail "a second up succeeded"
echo "   $out"
grep -qF "a server (pid $pid) runs on $dir" <<<"$out" || fail "the second up did not name the running server"
count() { "$server" client "$dir" -N -e "SELECT COUNT(*) FROM ORLO_DB.SystemConfig WHERE conKey = 'kept'"; }
[ "$(count)" = 1 ] || fail "the running server lost its row"

flavour="${ORLO_DB_SERVER:-mariadb}"
[ "$("$server" env "$dir" | sed -n 's/^ORLO_DB_SERVER=//p')" = "$flavour" ] || fail "env does not name $flavour"
version() { "$server" client "$dir" -N -e "SELECT VERSION()"; }
installed="$(version)"
echo "   $flavour: $installed"
if grep -qF "$(dirname "$socket")" /proc/self/mountinfo; then
  fail "the host sees mounts of the server's"
fi

echo "== stopped and started again, another server named"
"$server" stop "$dir"
! runs "$dir" || fail "the server runs after stop"
ORLO_DB_SERVER=postgresql "$server" start "$dir"
[ "$(version)" = "$installed" ] || fail "started as $(version), installed as $installed"
[ "$("$server" env "$dir" | sed -n 's/^ORLO_DB_SOCKET=//p')" = "$socket" ] || fail "another socket after start"
[ "$(mariadb --no-defaults --socket="$socket" --user="$(id -un)" -N -e "SELECT COUNT(*) FROM ORLO_DB.SystemConfig")" = 1 ] ||
  fail "the row is gone after a start"
"$server" down "$dir"
! runs "$dir" || fail "the server runs after down"
[ ! -e "$(dirname "$socket")" ] || fail "down left the socket's folder"

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"

#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
The launcher's failures: a server that cannot start says why in the server's own words
and leaves nothing running; a server whose schema fails to load is stopped; `up` never
wipes a running server nor a folder holding files it did not make (and as root uses no
folder another user can change), and takes an empty one; a server started again answers
on the same socket, as the server it was installed as whatever ORLO_DB_SERVER says then;
an unknown server is refused; a server in a root of its own mounts nothing the host sees,
and sees the mounts beneath its folder when that lies under /tmp.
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

# Usage: tree DIR   every file under DIR with its checksum, to tell a folder left as it was.
tree() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0r sha256sum); }

echo "== up on a folder that holds other files"
for case in notes tests photo; do
  other="$work/other-$case"
  mkdir -p "$other"
  case "$case" in
    notes) echo "keep me" >"$other/notes.txt" ;;
    tests) cp -a "$root/tests/." "$other/" ;;
    photo) echo "chapter 1" >"$other/thesis.txt"; mkdir "$other/data"; echo jpeg >"$other/data/photo.jpg" ;;
  esac
  before="$(tree "$other")"
  out="$("$server" up "$other" "$schema" 2>&1)" && fail "up over $case succeeded"
  echo "   $case: $out"
  grep -qF "refusing to use $other: it holds files that db-server did not make" <<<"$out" || fail "up over $case did not say why"
  [ "$(tree "$other")" = "$before" ] || fail "up changed the files of $case"
  "$server" down "$other" >/dev/null 2>&1 || true # a server that up should not have started
done

if [ "$(id -u)" -eq 0 ]; then
  echo "== as root, up in a folder another user can change, new or carrying the marker"
  mkdir -p "$work/theirs/marked"
  echo db-server >"$work/theirs/marked/.orlo-made-by"
  echo "keep me" >"$work/theirs/marked/notes.txt"
  chown -R 65534 "$work/theirs"
  before="$(tree "$work/theirs")"
  for name in new marked; do
    out="$("$server" up "$work/theirs/$name" "$schema" 2>&1)" && fail "up in another user's folder ($name) succeeded"
    echo "   $out"
    grep -qF "refusing to use $work/theirs/$name as root: another user can change $work/theirs" <<<"$out" ||
      fail "up in another user's folder ($name) did not say why"
    "$server" down "$work/theirs/$name" >/dev/null 2>&1 || true
  done
  [ "$(tree "$work/theirs")" = "$before" ] && [ ! -e "$work/theirs/new" ] || fail "up changed another user's folder"
fi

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

echo "== up again on the folder of an earlier up, and on an empty folder made by someone else"
"$server" up "$dir" "$schema"
[ "$(count)" = 0 ] || fail "up again kept the earlier server's row"
"$server" down "$dir"
mkdir "$work/empty"
"$server" up "$work/empty" "$schema" || fail "up on an empty folder failed"
"$server" down "$work/empty"

# A root's /tmp is the host's, bound before DIR: a DIR under /tmp keeps the mounts beneath
# it (a small tmpfs as the data folder), which a later bind of /tmp would cover.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  echo "== a server whose folder lies under /tmp, its data on a tmpfs of its own"
  # In a mount namespace of the test's own: the tmpfs goes with it.
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    server="$1" schema="$2"
    dir="$(mktemp -d /tmp/orlo-db-server-test.XXXXXX)"
    trap '\''"$server" down "$dir/server" || true; umount "$dir/server/data" 2>/dev/null || true; rm -rf "$dir"'\'' EXIT
    "$server" up "$dir/server" "$schema"
    "$server" client "$dir/server" -e "INSERT INTO ORLO_DB.SystemConfig(configId, conKey) VALUES (1, '\''on tmpfs'\'')"
    "$server" stop "$dir/server"
    mv "$dir/server/data" "$dir/server/data.disk"
    mkdir "$dir/server/data"
    mount -t tmpfs -o size=512m,mode=0700 orlo-db-server-test "$dir/server/data"
    cp -a "$dir/server/data.disk/." "$dir/server/data/"
    rm -rf "$dir/server/data.disk"
    "$server" start "$dir/server"
    [ "$("$server" client "$dir/server" -N -e "SELECT COUNT(*) FROM ORLO_DB.SystemConfig WHERE conKey = '\''on tmpfs'\''")" = 1 ]
  ' under-tmp "$server" "$schema" || fail "a server whose data is a tmpfs under /tmp did not start or lost its row"
fi

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"

# A private MariaDB server for tests and demos: data under a folder of the build tree,
# a Unix socket only (networking off), the current OS user admitted by socket
# authentication. Source this file, then:
#   orlo_db_start DIR   start a fresh server with data in DIR, load the schema, export
#                       ORLO_DB_SOCKET, ORLO_DB_USER and ORLO_TEST_GENERAL_LOG
#   orlo_db_stop        stop it by its own pid (safe to call twice)
#   orlo_db_client ...  run the mariadb client against it
# ORLO_DB_GENERAL_LOG=0 starts the server without its general query log (benchmarks);
# tests need it, so it is on by default.

ORLO_DB_SCHEMA="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/schema/ORLO_DB.sql"

orlo_db_client() {
  mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" "$@"
}

orlo_db_start() {
  local dir="$1" user
  user="$(id -un)"
  rm -rf "$dir"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  # A socket path over 107 bytes aborts the server, so it lives in a short folder.
  ORLO_DB_RUNDIR="$(mktemp -d /tmp/orlo-db.XXXXXX)"
  ORLO_DB_SOCKET="$ORLO_DB_RUNDIR/mysqld.sock"
  ORLO_DB_USER="$user"
  ORLO_TEST_GENERAL_LOG="$dir/general.log"
  export ORLO_DB_SOCKET ORLO_DB_USER ORLO_TEST_GENERAL_LOG

  local as_user=() general_log=(--general-log=0)
  [ "$(id -u)" -eq 0 ] && as_user=(--user=root)
  if [ "${ORLO_DB_GENERAL_LOG:-1}" != 0 ]; then
    general_log=(--general-log=1 --log-output=FILE --general-log-file="$ORLO_TEST_GENERAL_LOG")
  fi
  if ! mariadb-install-db --no-defaults "${as_user[@]}" --datadir="$dir/data" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$user" \
      --skip-test-db >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    return 1
  fi
  # Every statement commits on its own, so durability would only cost time here.
  mariadbd --no-defaults "${as_user[@]}" --datadir="$dir/data" \
    --socket="$ORLO_DB_SOCKET" --skip-networking --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/error.log" --innodb-flush-log-at-trx-commit=0 --skip-log-bin \
    "${general_log[@]}" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    ${ORLO_DB_EXTRA_ARGS[@]+"${ORLO_DB_EXTRA_ARGS[@]}"} &
  ORLO_DB_PID=$!
  local i
  for i in $(seq 1 300); do
    if orlo_db_client -e "SELECT 1" >/dev/null 2>&1; then
      orlo_db_client < "$ORLO_DB_SCHEMA"
      return
    fi
    if ! kill -0 "$ORLO_DB_PID" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "The private MariaDB server did not start; its log:" >&2
  cat "$dir/error.log" >&2
  orlo_db_stop
  return 1
}

orlo_db_stop() {
  if [ -n "${ORLO_DB_PID:-}" ] && kill -0 "$ORLO_DB_PID" 2>/dev/null; then
    kill "$ORLO_DB_PID"
    local i
    for i in $(seq 1 300); do
      kill -0 "$ORLO_DB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$ORLO_DB_PID" 2>/dev/null || true
    wait "$ORLO_DB_PID" 2>/dev/null || true
  fi
  ORLO_DB_PID=
  [ -n "${ORLO_DB_RUNDIR:-}" ] && rm -rf "$ORLO_DB_RUNDIR"
  ORLO_DB_RUNDIR=
}

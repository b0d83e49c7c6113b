# A private MariaDB server for tests and demos, started through scripts/lib/db-server
# (data, logs and temporary tables under a folder of the build tree, a Unix socket only).
# Source this file, then:
#   orlo_db_start DIR   start a fresh server with data in DIR, load the schema, export
#                       ORLO_DB_SOCKET, ORLO_DB_USER and ORLO_TEST_GENERAL_LOG; refuses
#                       when a server still runs on DIR
#   orlo_db_stop        stop it by its own pid (safe to call twice)
#   orlo_db_running DIR print the pid of a server that runs on DIR (false when none)
#   orlo_db_client ...  run the mariadb client against it
# ORLO_DB_GENERAL_LOG=0 starts the server without its general query log (benchmarks);
# tests need it, so it is on by default. ORLO_DB_EXTRA_ARGS (an array) adds server flags;
# so does ORLO_DB_SERVER_FLAGS (words, read by db-server itself).

ORLO_DB_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORLO_DB_LAUNCHER="$ORLO_DB_LIB/db-server"
ORLO_DB_SCHEMA="$(cd "$ORLO_DB_LIB/../.." && pwd)/schema/ORLO_DB.sql"

orlo_db_client() {
  mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" "$@"
}

orlo_db_start() {
  local dir flags=() line
  dir="$(realpath -m -- "$1")"
  [ "${ORLO_DB_GENERAL_LOG:-1}" != 0 ] || flags=(--general-log=0)
  "$ORLO_DB_LAUNCHER" up "$dir" "$ORLO_DB_SCHEMA" ${flags[@]+"${flags[@]}"} \
    ${ORLO_DB_EXTRA_ARGS[@]+"${ORLO_DB_EXTRA_ARGS[@]}"} || return 1
  ORLO_DB_DIR="$dir"
  while IFS= read -r line; do
    export "${line?}"
  done < <("$ORLO_DB_LAUNCHER" env "$dir")
}

orlo_db_running() {
  "$ORLO_DB_LAUNCHER" env "$1" 2>/dev/null | sed -n 's/^ORLO_DB_PID=//p' | grep .
}

orlo_db_stop() {
  if [ -n "${ORLO_DB_DIR:-}" ]; then
    "$ORLO_DB_LAUNCHER" down "$ORLO_DB_DIR"
  fi
  ORLO_DB_DIR=
  ORLO_DB_PID=
}

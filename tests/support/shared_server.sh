#!/usr/bin/env bash
# The shared server of a plain `ctest` (a CTest fixture), started through db-server like
# every other. When the caller runs one already (ORLO_DB_SOCKET set, as scripts/test.sh
# does), up and down do nothing and run runs the command as it is.
#   shared_server.sh up DIR SCHEMA   a fresh server in DIR; one that a run cut short left
#                                    on DIR is stopped first
#   shared_server.sh down DIR        stop it
#   shared_server.sh run DIR CMD...  CMD with ORLO_DB_SOCKET, ORLO_DB_USER and
#                                    ORLO_TEST_GENERAL_LOG of the server on DIR
set -euo pipefail
server="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib" && pwd)/db-server"
command="$1" dir="$2"
shift 2
if [ -n "${ORLO_DB_SOCKET:-}" ]; then
  [ "$command" != run ] || exec "$@"
  echo "using the server on $ORLO_DB_SOCKET"
  exit 0
fi
case "$command" in
  up)
    "$server" down "$dir"
    "$server" up "$dir" "$1"
    "$server" env "$dir"
    ;;
  down) "$server" down "$dir" ;;
  run)
    env="$("$server" env "$dir")" || {
      echo "no shared server runs on $dir: run the test through ctest, which starts it" >&2
      exit 1
    }
    while IFS= read -r line; do
      export "${line?}"
    done <<<"$env"
    exec "$@"
    ;;
  *) echo "unknown command: $command" >&2; exit 64 ;;
esac

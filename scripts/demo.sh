#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Shows liborlo_core doing its job: builds orlo-sync, starts a private MariaDB server,
replays the sample replies of examples/replies into ORLO_DB, prints the tables, then
plans and then replays a changed topology and shows what changed.
  scripts/demo.sh          stop the server at the end
  scripts/demo.sh --keep   leave it running and say how to connect
ORLO_SYNC names an orlo-sync binary to use instead of building one. Packages the build
needs and the machine lacks are installed with apt, which takes root; as another user the
demo names them and stops.
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 64 ;;
  esac
done

source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/db.sh"
build="${ORLO_BUILD_DIR:-$root/build}"
# The demo runs in the replies' folder: a relative build folder must not move with it.
mkdir -p "$build" && build="$(cd "$build" && pwd)"
sync_bin="${ORLO_SYNC:-}"
[ -n "$sync_bin" ] && sync_bin="$(cd "$(dirname "$sync_bin")" && pwd)/$(basename "$sync_bin")"
if [ -z "$sync_bin" ]; then
  orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}"
  echo "== Building orlo-sync"
  # The build's output goes to a log; a failure shows its end and where the whole is.
  build_log="$build/demo-build.log"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" --target orlo_sync; } >"$build_log" 2>&1; then
    echo "The build failed; the end of its log:" >&2
    tail -n 25 "$build_log" >&2
    echo "The whole log: $build_log" >&2
    exit 1
  fi
  sync_bin="$build/host/orlo-sync"
fi

replies="$root/examples/replies"
echo "== Starting a private MariaDB server"
# A server an earlier --keep left running holds data someone may still look at.
if pid="$(orlo_db_running "$build/demo-db")"; then
  echo "A server that scripts/demo.sh --keep left running (pid $pid) uses $build/demo-db." >&2
  echo "Stop it first with: $ORLO_DB_LAUNCHER down $build/demo-db" >&2
  exit 1
fi
if [ "$keep" -eq 0 ]; then
  trap orlo_db_stop EXIT
fi
# On failure db-server prints the server's own error.
if ! orlo_db_start "$build/demo-db"; then
  echo "The private MariaDB server did not start; its error is above." >&2
  exit 1
fi

sync() { "$sync_bin" --payload /data "$@"; }
show() {
  orlo_db_client --table -e "
    SELECT carId, carCode, carName, enableFlag FROM ORLO_DB.TrainInfo ORDER BY carId;
    SELECT CarId, carriageCode, label, PId, NoLoad, Grade, updateTime FROM ORLO_DB.CarData ORDER BY CarId;
    SELECT dv_Id, CarId, label, IP, Uri, Del, Play, RecognitionRange FROM ORLO_DB.DataSources ORDER BY dv_Id;"
}
cd "$replies"

echo
echo "== 1. Replaying the first replies"
sync topology topology.json
sync crowding-degree crowding-degree.json
sync peak-valley peak-valley.json
sync device-config device-config.json
sync token token.json
sync empty empty.json

echo
echo "== Tables after the first replies"
show
orlo_db_client --table -e "
  SELECT configId, conKey, conValue, active FROM ORLO_DB.SystemConfig ORDER BY id;
  SELECT pvcId, startTime, endTime, timeType FROM ORLO_DB.PeakValleyConfig ORDER BY id;"

orlo_db_client -e "
  CREATE DATABASE demo_before;
  CREATE TABLE demo_before.CarData AS SELECT * FROM ORLO_DB.CarData;
  CREATE TABLE demo_before.DataSources AS SELECT * FROM ORLO_DB.DataSources;"

echo
echo "== 2. What a changed topology would change (--plan: SELECTs and session settings only, nothing written)"
sync --plan topology topology-changed.json

echo
echo "== 3. The changed topology: car 103 is gone, camera 5301 moved to car 102, camera 5103 removed"
sync topology topology-changed.json

echo
echo "== Tables after the changed topology"
show
echo
echo "== What changed"
orlo_db_client --table -e "
  SELECT b.CarId AS 'car row deleted', b.label FROM demo_before.CarData b
    LEFT JOIN ORLO_DB.CarData a USING (CarId) WHERE a.CarId IS NULL;
  SELECT a.dv_Id, b.CarId AS 'CarId before', a.CarId AS 'CarId after', b.Del AS 'Del before',
         a.Del AS 'Del after', b.Play AS 'Play before', a.Play AS 'Play after',
         IF(a.RecognitionRange = b.RecognitionRange, 'kept', 'changed') AS RecognitionRange
    FROM ORLO_DB.DataSources a JOIN demo_before.DataSources b USING (dv_Id)
    WHERE a.CarId <> b.CarId OR a.Del <> b.Del ORDER BY a.dv_Id;
  DROP DATABASE demo_before;"
echo "Car 103 lost its row. Camera 5301 moved to car 102 and kept Play and RecognitionRange."
echo "Cameras no longer sent (5103, and 5302 of the removed car) keep their rows, marked Del = 1."

if [ "$keep" -eq 1 ]; then
  echo
  echo "The server keeps running (pid $ORLO_DB_PID). Connect with:"
  echo "  mariadb --no-defaults --socket=$ORLO_DB_SOCKET --user=$ORLO_DB_USER ORLO_DB"
  echo "Stop it with: $ORLO_DB_LAUNCHER down $ORLO_DB_DIR"
fi

#!/usr/bin/env bash
# Shows liborlo_core doing its job: builds orlo-sync, starts a private MariaDB server,
# replays the sample replies of examples/replies into ORLO_DB, prints the tables, then
# replays a changed topology and shows what changed.
#   scripts/demo.sh          stop the server at the end
#   scripts/demo.sh --keep   leave it running and say how to connect
# ORLO_SYNC names an orlo-sync binary to use instead of building one.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keep=0
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 64 ;;
  esac
done

source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/db.sh"
build="${ORLO_BUILD_DIR:-$root/build}"
sync_bin="${ORLO_SYNC:-}"
if [ -z "$sync_bin" ]; then
  orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}"
  echo "== Building orlo-sync"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target orlo_sync >/dev/null
  sync_bin="$build/host/orlo-sync"
fi

replies="$root/examples/replies"
echo "== Starting a private MariaDB server"
if [ "$keep" -eq 0 ]; then
  trap orlo_db_stop EXIT
fi
orlo_db_start "$build/demo-db" 2>/dev/null

sync() { "$sync_bin" --payload /data "$@"; }
show() {
  orlo_db_client --table -e "
    SELECT carId, carCode, carName, enableFlag FROM ORLO_DB.TrainInfo ORDER BY carId;
    SELECT CarId, carriageCode, label, PId, NoLoad, Grade, updateTime FROM ORLO_DB.CarData ORDER BY CarId;
    SELECT dv_Id, CarId, label, IP, Uri, Del, Play, RecognitionRange FROM ORLO_DB.DataSources ORDER BY dv_Id;"
}

echo
echo "== 1. Replaying the first replies"
sync topology "$replies/topology.json"
sync crowding-degree "$replies/crowding-degree.json"
sync peak-valley "$replies/peak-valley.json"
sync device-config "$replies/device-config.json"
sync token "$replies/token.json"
sync empty "$replies/empty.json"

echo
echo "== Tables after the first replies"
before="$(show)"
echo "$before"
orlo_db_client --table -e "
  SELECT configId, conKey, conValue, active FROM ORLO_DB.SystemConfig ORDER BY id;
  SELECT pvcId, startTime, endTime, timeType FROM ORLO_DB.PeakValleyConfig ORDER BY id;"

echo
echo "== 2. A changed topology: car 3 is gone, camera 5301 moved to car 2, camera 5103 removed"
sync topology "$replies/topology-changed.json"
after="$(show)"
echo
echo "== Tables after the changed topology"
echo "$after"
echo
echo "== What changed (- before, + after)"
diff <(echo "$before") <(echo "$after") | grep -E '^[<>] \|' | sed 's/^</-/; s/^>/+/' || true
echo
echo "Car 103 lost its row; camera 5301 now belongs to car 102 and kept Play and RecognitionRange;"
echo "camera 5103 and the cameras of car 103 that were not moved keep their rows, marked Del = 1."

if [ "$keep" -eq 1 ]; then
  echo
  echo "The server keeps running (pid $ORLO_DB_PID). Connect with:"
  echo "  mariadb --no-defaults --socket=$ORLO_DB_SOCKET --user=$ORLO_DB_USER ORLO_DB"
  echo "Stop it with: kill $ORLO_DB_PID"
fi

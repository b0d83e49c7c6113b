#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Stores topology replies on a server whose data folder is a small tmpfs kept almost full,
and counts the rows of committed replies that a later store lost. Needs root (the tmpfs
is mounted in a mount namespace of this script's own) and a build of orlo-sync.
  scripts/full-disk.sh [--stores N] [--size MB] [--step KIB] [SERVER...]
SERVERs are db-server's (default: mariadb mariadb-11 mysql); N stores each (default 600)
on a SIZE MB tmpfs (default 200). Before each store the free space is set to one of 0 to
16 steps of KIB (default 1024), by a filler file beside the data; the server runs with
innodb_flush_log_at_trx_commit=1 and an 8 MiB redo log.
After each store: a reply stored must leave every row of earlier ones (no device row is
ever deleted), its own devices unmarked and exactly its train and cars; a reply refused must leave the tables as the
last stored one did. A server that died is started again (on the room the checks get)
before its tables are read. At the end the server is stopped, the filler removed, the server
started again and the tables compared once more.
ORLO_BUILD_DIR is the build folder (default: build/); the work goes to its full-disk/.
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/roots.sh"
if [ "$(id -u)" -eq 0 ]; then
  orlo_private_mounts "${BASH_SOURCE[0]}" "$@"
fi
stores=600 size=200 step=1024 servers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stores) stores="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --step) step="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 64 ;;
    *) servers+=("$1"); shift ;;
  esac
done
[ ${#servers[@]} -gt 0 ] || servers=(mariadb mariadb-11 mysql)
if [ "$(id -u)" -ne 0 ]; then
  echo "full-disk.sh mounts a tmpfs for the server's data: run it as root" >&2
  exit 1
fi

build="${ORLO_BUILD_DIR:-$root/build}"
sync="$build/host/orlo-sync"
[ -x "$sync" ] || { echo "no $sync: build first (scripts/test.sh)" >&2; exit 1; }
launcher="$root/scripts/lib/db-server"
work="$build/full-disk"
orlo_owned_dir "$work"
work="$(cd "$work" && pwd -P)"
orlo_lock "$work"

# Usage: reply GENERATION   a topology reply of 4 cars x 16 devices whose car and device
# ids are the generation's own, with addresses long enough that each store writes pages.
reply() {
  local g="$1" c d car dv sep_c="" sep_d pad common
  pad="$(printf 'p%.0s' $(seq 1 400))"
  common='"addTime":"2026-12-01 06:00:00","updateTime":"2026-12-01 06:00:00","createBy":1,"updateBy":1,"enableFlag":1,"attr1":null,"attr2":null,"attr3":null,"appId":3'
  printf '{"code":200,"msg":"success","data":{"id":"train-1001","label":"Line 3 unit 1001","attr":{%s,"carId":1001,"carType":1,"carName":"Line 3 unit 1001","parentCarCode":null,"carCode":"T1001","carImgUrl":null,"orderNo":null,"remark":null},"children":[' "$common"
  for c in 1 2 3 4; do
    car=$((g * 4 + c))
    printf '%s{"id":"car-%d","pid":"train-1001","label":"Car %d","attr":{%s,"carId":%d,"carType":2,"carName":"Car %d","parentCarCode":null,"carCode":"T1001-C%d","carImgUrl":null,"orderNo":null,"remark":null},"children":[' \
      "$sep_c" "$car" "$c" "$common" "$car" "$c" "$car"
    sep_c=, sep_d=""
    for d in $(seq 1 16); do
      dv=$((g * 64 + (c - 1) * 16 + d))
      printf '%s{"id":"dev-%d","pid":"car-%d","label":"Car %d camera %d","attr":{%s,"dvId":%d,"parentDvId":null,"linkDvId":null,"carId":%d,"carriageId":%d,"deviceType":2,"deviceSubType":1,"deviceControlType":0,"deviceSource":1,"deviceUuid":"3f2a9c1e-7b4d-4e8a-9c0f-%012d","deviceNum":"CAM-%d","birdDeviceCode":null,"deviceName":"Car %d camera %d","deviceUserName":"admin","devicePassWord":"x","localIp":"10.17.%d.%d","port":554,"deviceMac":"00:1a:2b:3c:%02d:%02d","stream":"rtsp://10.17.%d.%d:554/Streaming/Channels/101?transportmode=unicast&%s","place":null,"longitude":null,"latitude":null,"coX":"1.5","coY":"1.2","coZ":"2.4","uploadId":null,"imgUrl":null,"remark":null,"orderNo":"%d"},"attr1":%d}' \
        "$sep_d" "$dv" "$car" "$c" "$d" "$common" "$dv" "$car" "$c" "$dv" "$dv" "$c" "$d" "$c" "$d" "$c" "$d" "$c" "$d" "$pad" "$d" "$d"
      sep_d=,
    done
    printf ']}'
  done
  printf ']}}\n'
}

# Usage: tables   the rows of the three tables a topology fills, one line each.
tables() {
  "$launcher" client "$dir" -N -e "SELECT 'T', t.* FROM ORLO_DB.TrainInfo t ORDER BY carId;
    SELECT 'C', c.* FROM ORLO_DB.CarData c ORDER BY CarId;
    SELECT 'D', d.* FROM ORLO_DB.DataSources d ORDER BY dv_Id"
}

# Usage: missing EXPECTED ACTUAL   the device ids of EXPECTED that ACTUAL lacks, counted.
missing() {
  comm -23 <(awk -F '\t' '$1 == "D" { print $2 }' "$1" | sort) <(awk -F '\t' '$1 == "D" { print $2 }' "$2" | sort) | wc -l
}

# Usage: set_free BYTES   grows or shrinks the filler so that BYTES stay free on the tmpfs.
set_free() {
  local filler="$dir/data/orlo-filler" have avail want
  have="$(stat -c %s "$filler" 2>/dev/null || echo 0)"
  avail="$(df --output=avail -B1 "$dir/data" | tail -n 1 | tr -d ' ')"
  want=$((have + avail - $1))
  [ "$want" -ge 0 ] || want=0
  if [ "$want" -gt "$have" ]; then
    fallocate -l "$want" "$filler" 2>/dev/null || true
  else
    truncate -s "$want" "$filler"
  fi
}

summary=()
for flavour in "${servers[@]}"; do
  dir="$work/$flavour"
  export ORLO_DB_SERVER="$flavour"
  flags=(--innodb-flush-log-at-trx-commit=1 --general-log=0)
  if [ "$flavour" = mysql ]; then flags+=(--innodb-redo-log-capacity=8M); else flags+=(--innodb-log-file-size=8M); fi
  "$launcher" down "$dir" 2>/dev/null || true
  orlo_unmount_under "$dir" 2>/dev/null || true
  orlo_on_exit "$launcher" down "$dir"
  "$launcher" up "$dir" "$root/schema/ORLO_DB.sql" "${flags[@]}"
  # The data, with the smaller redo log made by that start, moves onto the tmpfs.
  "$launcher" stop "$dir"
  mv "$dir/data" "$dir/data.disk"
  mkdir "$dir/data"
  mount -t tmpfs -o "size=${size}m,mode=0700" orlo-full-disk "$dir/data"
  cp -a "$dir/data.disk/." "$dir/data/"
  rm -rf "$dir/data.disk"
  "$launcher" start "$dir" "${flags[@]}"
  version="$("$launcher" client "$dir" -N -e 'SELECT VERSION()')"
  socket="$(cat "$dir/socket")"
  echo "== $flavour ($version): $stores stores on a ${size} MB tmpfs, 0 to 16 x $step KiB free" >&2

  : >"$dir/committed"
  generation=0 stored=0 refused=0 lost=0 bad=0 crashes=0
  declare -A errors=()
  for k in $(seq 1 "$stores"); do
    reply "$generation" >"$dir/reply.json"
    set_free $(((k % 17) * step * 1024))
    logged="$(stat -c %s "$dir/error.log")"
    rc=0
    out="$("$sync" --no-defaults -S "$socket" -u root --json --payload /data topology "$dir/reply.json" 2>/dev/null)" || rc=$?
    set_free 16777216 # room for the checks themselves
    if ! "$launcher" env "$dir" >/dev/null 2>&1; then
      crashes=$((crashes + 1))
      echo "store $k: the server died: $(tail -c +$((logged + 1)) "$dir/error.log" | grep -m1 -e '\[FATAL\]' -e 'signal' || echo '(nothing in its log)')" >&2
      "$launcher" start "$dir" "${flags[@]}"
    fi
    tables >"$dir/now"
    if [ "$rc" -eq 0 ]; then
      stored=$((stored + 1))
      n="$(missing "$dir/committed" "$dir/now")"
      first=$((generation * 64 + 1))
      mine="$(awk -F '\t' -v a="$first" -v b=$((first + 63)) '$1 == "D" && $2 >= a && $2 <= b && $10 == 0' "$dir/now" | wc -l)"
      cars="$(awk -F '\t' '$1 == "C" { printf "%s ", $2 } $1 == "T" { printf "train %s ", $2 }' "$dir/now")"
      want="train 1001 $((generation * 4 + 1)) $((generation * 4 + 2)) $((generation * 4 + 3)) $((generation * 4 + 4)) "
      if [ "$n" -ne 0 ] || [ "$mine" -ne 64 ] || [ "$cars" != "$want" ]; then
        echo "store $k (stored): $n rows of earlier replies missing, $mine of its 64 devices present and unmarked," \
          "train and cars: $cars" >&2
        lost=$((lost + n)) bad=$((bad + 1))
      fi
      cp "$dir/now" "$dir/committed"
      generation=$((generation + 1))
    else
      refused=$((refused + 1))
      number="$(grep -o '"number": *[0-9]*' <<<"$out" | grep -o '[0-9]*$' || echo "exit $rc")"
      errors["$number"]=$((${errors["$number"]:-0} + 1))
      if ! cmp -s "$dir/committed" "$dir/now"; then
        n="$(missing "$dir/committed" "$dir/now")"
        echo "store $k (refused, $number): the tables differ from the last stored reply; $n of its rows missing" >&2
        lost=$((lost + n)) bad=$((bad + 1))
      fi
    fi
  done
  "$launcher" stop "$dir"
  rm -f "$dir/data/orlo-filler"
  "$launcher" start "$dir" "${flags[@]}"
  tables >"$dir/now"
  after="kept"
  if ! cmp -s "$dir/committed" "$dir/now"; then
    n="$(missing "$dir/committed" "$dir/now")"
    after="differs, $n rows missing"
    lost=$((lost + n)) bad=$((bad + 1))
  fi
  "$launcher" down "$dir"
  orlo_unmount_under "$dir/data"
  words=""
  for number in "${!errors[@]}"; do words+=" $number x${errors[$number]}"; done
  summary+=("$(printf '%-11s %-40s %4d stored, %4d refused (errors:%s), %d server deaths, %d stores lost rows (%d rows); after a restart: %s' \
    "$flavour" "$version" "$stored" "$refused" "${words:- none}" "$crashes" "$bad" "$lost" "$after")")
  unset errors
done
printf '%s\n' "${summary[@]}"

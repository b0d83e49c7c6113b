#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Stores topology replies on a server whose data folder is a small tmpfs kept almost full,
and counts the committed rows that a later store lost or changed. Needs root (the tmpfs is
mounted in a mount namespace of this script's own) and a build of orlo-sync.
  scripts/full-disk.sh [--stores N] [--minutes M] [--size MB] [--step KIB]
                       [--writer orlo-sync|client|both] [SERVER...]
SERVERs are db-server's (default: mariadb mariadb-11 mysql); N stores each (default 600),
fewer when M minutes on one server have passed (default: no bound), on a SIZE MB tmpfs
(default 200). Before each store the free space is set to one of 0 to 16 steps of KIB
(default 1024), by a filler file beside the data; the server runs with
innodb_flush_log_at_trx_commit=1 and an 8 MiB redo log.
Every reply holds the same 64 devices, each moved to the next of the train's 4 cars and
given a longer label and address than in the reply before (for 16 replies, then short
again), and 4 new devices in a fifth car, which the next reply replaces.
A store's writer is orlo-sync, or the mariadb client replaying the statements orlo-sync
sent for the same reply on the same rows, taken from the general log of a second server of
the same kind on a plain disk that stores each reply first; `both` (the default) takes
turns.
After each store: a reply stored must leave every committed row of earlier ones (no device
row is ever deleted), its own devices unmarked, in their cars, with their labels and
addresses, and exactly its train and cars; a reply refused must leave every row as the
last stored one left it. A server that died is started again (on the room the checks get)
before its tables are read, and what the writer printed is shown. At the end the server
is stopped, the filler removed, the server started again and the tables compared again.
ORLO_BUILD_DIR is the build folder (default: build/); the work goes to its full-disk/.
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/roots.sh"
if [ "$(id -u)" -eq 0 ]; then
  orlo_private_mounts "${BASH_SOURCE[0]}" "$@"
fi
stores=600 minutes=0 size=200 step=1024 writer=both servers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --stores) stores="$2"; shift 2 ;;
    --minutes) minutes="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --step) step="$2"; shift 2 ;;
    --writer)
      case "${2:-}" in orlo-sync|client|both) writer="$2" ;; *) echo "unknown writer: ${2:-}" >&2; exit 64 ;; esac
      shift 2
      ;;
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
orlo_owned_dir "$build/full-disk"
work="$(cd "$build/full-disk" && pwd -P)"
orlo_lock "$work"

# Usage: reply GENERATION EXPECTED   the generation's reply (see the usage) on standard
# output; EXPECTED gets a line "dv_Id CarId label length-of-Uri" for each of its devices.
reply() {
  local g="$1" expected="$2" c d car sep_c="" sep_d grow pad plus label uri common
  grow=$((g % 16))
  pad="$(printf 'p%.0s' $(seq 1 $((400 + grow * 256))))"
  plus="$(printf '+%.0s' $(seq 0 $((grow * 16))))"
  common='"addTime":"2026-12-01 06:00:00","updateTime":"2026-12-01 06:00:00","createBy":1,"updateBy":1,"enableFlag":1,"attr1":null,"attr2":null,"attr3":null,"appId":3'
  : >"$expected"
  printf '{"code":200,"msg":"success","data":{"id":"train-1001","label":"Line 3 unit 1001","attr":{%s,"carId":1001,"carType":1,"carName":"Line 3 unit 1001","parentCarCode":null,"carCode":"T1001","carImgUrl":null,"orderNo":null,"remark":null},"children":[' "$common"
  for c in 1 2 3 4 5; do
    car="$c"
    [ "$c" -le 4 ] || car=$((100 + g))
    printf '%s{"id":"car-%d","pid":"train-1001","label":"Car %d","attr":{%s,"carId":%d,"carType":2,"carName":"Car %d","parentCarCode":null,"carCode":"T1001-C%d","carImgUrl":null,"orderNo":null,"remark":null},"children":[' \
      "$sep_c" "$car" "$c" "$common" "$car" "$c" "$car"
    sep_c=, sep_d=""
    for d in $(seq 1 64) $(seq $((1000 + g * 4)) $((1003 + g * 4))); do
      if [ "$d" -le 64 ]; then
        [ $(((d + g) % 4 + 1)) -eq "$c" ] || continue
      else
        [ "$c" -eq 5 ] || continue
      fi
      label="Car $c camera $d $plus"
      uri="rtsp://10.17.$c.$((d % 250)):554/Streaming/Channels/101?transportmode=unicast&$pad"
      printf '%s\t%s\t%s\t%s\n' "$d" "$car" "$label" "${#uri}" >>"$expected"
      printf '%s{"id":"dev-%d","pid":"car-%d","label":"%s","attr":{%s,"dvId":%d,"parentDvId":null,"linkDvId":null,"carId":%d,"carriageId":%d,"deviceType":2,"deviceSubType":1,"deviceControlType":0,"deviceSource":1,"deviceUuid":"3f2a9c1e-7b4d-4e8a-9c0f-%012d","deviceNum":"CAM-%d","birdDeviceCode":null,"deviceName":"%s","deviceUserName":"admin","devicePassWord":"x","localIp":"10.17.%d.%d","port":554,"deviceMac":"00:1a:2b:3c:%02d:%02d","stream":"%s","place":null,"longitude":null,"latitude":null,"coX":"1.5","coY":"1.2","coZ":"2.4","uploadId":null,"imgUrl":null,"remark":null,"orderNo":"%d"},"attr1":%d}' \
        "$sep_d" "$d" "$car" "$label" "$common" "$d" "$car" "$c" "$d" "$d" "$label" "$c" $((d % 250)) "$c" $((d % 100)) "$uri" "$d" "$d"
      sep_d=,
    done
    printf ']}'
  done
  printf ']}}\n'
}

# Usage: tables DIR   the rows of the three tables a topology fills, one line each.
tables() {
  "$launcher" client "$1" -N -e "SELECT 'T', t.* FROM ORLO_DB.TrainInfo t ORDER BY carId;
    SELECT 'C', c.* FROM ORLO_DB.CarData c ORDER BY CarId;
    SELECT 'D', d.* FROM ORLO_DB.DataSources d ORDER BY dv_Id"
}

# Usage: missing EXPECTED ACTUAL   the device ids of EXPECTED that ACTUAL lacks, counted.
missing() {
  comm -23 <(awk -F '\t' '$1 == "D" { print $2 }' "$1" | sort) <(awk -F '\t' '$1 == "D" { print $2 }' "$2" | sort) | wc -l
}

# Usage: lost_rows EXPECTED ACTUAL   names the device rows of EXPECTED that ACTUAL lacks:
# their ids with the length of their address as committed and as the reply would make it.
lost_rows() {
  local tab=$'\t'
  LC_ALL=C join -t "$tab" -a 1 -o 1.1,1.2,2.4 \
    <(awk -F '\t' 'NR == FNR { if ($1 == "D") have[$2] = 1; next }
                   $1 == "D" && !($2 in have) { print $2 "\t" length($4) }' "$2" "$1" | LC_ALL=C sort -t "$tab" -k1,1) \
    <(LC_ALL=C sort -t "$tab" -k1,1 "$dir/expected") |
    awk -F '\t' '{ printf " %s (%s bytes, %s in the reply)", $1, $2, ($3 == "" ? "not" : $3) }'
}

# Usage: changed EXPECTED ACTUAL   the device rows of EXPECTED that ACTUAL holds otherwise.
changed() {
  comm -23 <(awk -F '\t' '$1 == "D"' "$1" | sort) <(sort "$2") | wc -l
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

# Usage: settle   waits until the server has no transaction left (a plain client's is
# rolled back after it left) and reads the tables into $dir/now; false when the server died
# meanwhile, which is then started again (with the room the checks get).
settle() {
  local tries=0 alive=0
  while :; do
    if [ "$("$launcher" client "$dir" -N -e 'SELECT COUNT(*) FROM information_schema.INNODB_TRX' 2>/dev/null)" = 0 ] &&
       tables "$dir" >"$dir/now" 2>/dev/null; then
      return "$alive"
    fi
    if ! "$launcher" env "$dir" >/dev/null 2>&1; then
      alive=1
      "$launcher" start "$dir" "${flags[@]}"
      continue
    fi
    [ $((tries += 1)) -lt 600 ] || { echo "the server on $dir neither settles nor stops" >&2; exit 1; }
    sleep 0.1
  done
}

# Usage: statements GENERATION   stores the generation's reply on the second server ($twin)
# and writes what orlo-sync sent there, a statement a line, to $dir/statements.sql.
statements() {
  local from mark i
  from="$(stat -c %s "$twin/general.log")"
  if ! "$sync" --no-defaults -S "$(cat "$twin/socket")" -u root --quiet --payload /data topology "$dir/reply.json"; then
    echo "the second server refused generation $1; see $twin/error.log" >&2
    exit 1
  fi
  # A statement of our own ends what orlo-sync's connection logged.
  mark="orlo-full-disk-mark-$1-$RANDOM"
  "$launcher" client "$twin" -N -e "SELECT '$mark'" >/dev/null
  for i in $(seq 1 600); do
    tail -c +$((from + 1)) "$twin/general.log" | grep -qF "$mark" && break
    sleep 0.1
  done
  tail -c +$((from + 1)) "$twin/general.log" | awk -v mark="$mark" '
    function flush() { if (text != "") print text ";"; text = "" }
    match($0, /^[^\t]*\t+ *[0-9]+ [A-Z][A-Za-z_ ]*(\t|$)/) {
      if (index($0, mark)) { flush(); exit }
      flush()
      head = substr($0, 1, RLENGTH)
      sub(/^[^\t]*\t+ *[0-9]+ /, "", head)
      if (head ~ /^Query/) text = substr($0, RLENGTH + 1)
      next
    }
    text != "" { text = text "\n" $0 }
  ' >"$dir/statements.sql"
  grep -qx 'COMMIT;' "$dir/statements.sql" || { echo "no COMMIT in what orlo-sync sent for generation $1" >&2; exit 1; }
}

summary=()
for flavour in "${servers[@]}"; do
  dir="$work/$flavour" twin="$work/$flavour-twin"
  export ORLO_DB_SERVER="$flavour"
  flags=(--innodb-flush-log-at-trx-commit=1 --general-log=0)
  if [ "$flavour" = mysql ]; then flags+=(--innodb-redo-log-capacity=8M); else flags+=(--innodb-log-file-size=8M); fi
  "$launcher" down "$dir" 2>/dev/null || true
  "$launcher" down "$twin" 2>/dev/null || true
  orlo_unmount_under "$dir" 2>/dev/null || true
  orlo_on_exit "$launcher" down "$dir"
  if [ "$writer" != orlo-sync ]; then
    orlo_on_exit "$launcher" down "$twin"
    "$launcher" up "$twin" "$root/schema/ORLO_DB.sql"
  fi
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
  echo "== $flavour ($version): $stores stores on a ${size} MB tmpfs, 0 to 16 x $step KiB free, written by $writer" >&2

  : >"$dir/committed"
  generation=0 captured=-1 after_all="kept" begun=$SECONDS ran=0
  declare -A stored=() refused=() lost=() changes=() bad=() crashes=() errors=()
  for k in $(seq 1 "$stores"); do
    [ "$minutes" -eq 0 ] || [ $((SECONDS - begun)) -lt $((minutes * 60)) ] || break
    ran=$k
    if [ "$captured" -ne "$generation" ]; then
      reply "$generation" "$dir/expected" >"$dir/reply.json"
      [ "$writer" = orlo-sync ] || statements "$generation"
      captured="$generation"
    fi
    w="$writer"
    [ "$w" != both ] || { w=client; [ $((k % 2)) -eq 0 ] || w=orlo-sync; }
    set_free $(((k % 17) * step * 1024))
    logged="$(stat -c %s "$dir/error.log")"
    rc=0
    if [ "$w" = orlo-sync ]; then
      "$sync" --no-defaults -S "$socket" -u root --json --payload /data topology "$dir/reply.json" >"$dir/out" 2>&1 || rc=$?
    else
      # As a plain client does: it stops at the first error and leaves, and the server
      # rolls back what the connection had begun.
      "$launcher" client "$dir" --batch <"$dir/statements.sql" >/dev/null 2>"$dir/out" || rc=$?
    fi
    set_free 16777216 # room for the checks themselves
    if ! settle; then
      crashes[$w]=$((${crashes[$w]:-0} + 1))
      echo "store $k ($w): the server died: $(tail -c +$((logged + 1)) "$dir/error.log" | grep -m1 -e '\[FATAL\]' -e 'signal' || echo '(nothing in its log)')" >&2
      echo "store $k ($w) printed: $(head -c 2000 "$dir/out")" >&2
    fi
    if [ "$rc" -eq 0 ]; then
      stored[$w]=$((${stored[$w]:-0} + 1))
      n="$(missing "$dir/committed" "$dir/now")"
      # Each device of the reply: present, unmarked, in its car, with its label and address.
      wrong="$(awk -F '\t' 'NR == FNR { car[$1] = $2; label[$1] = $3; uri[$1] = $4; next }
        $1 == "D" && ($2 in car) {
          seen[$2] = 1
          if ($3 != car[$2] || $6 != label[$2] || length($4) != uri[$2] || $10 != 0) bad++
        }
        END { for (d in car) if (!(d in seen)) bad++; print bad + 0 }' "$dir/expected" "$dir/now")"
      cars="$(awk -F '\t' '$1 == "C" { printf "%s ", $2 } $1 == "T" { printf "train %s ", $2 }' "$dir/now")"
      want="train 1001 1 2 3 4 $((100 + generation)) "
      if [ "$n" -ne 0 ] || [ "$wrong" -ne 0 ] || [ "$cars" != "$want" ]; then
        echo "store $k ($w, stored): $n committed rows missing, $wrong of its devices absent or not as sent," \
          "train and cars: $cars; missing:$(lost_rows "$dir/committed" "$dir/now")" >&2
        echo "store $k ($w) printed: $(head -c 2000 "$dir/out")" >&2
        lost[$w]=$((${lost[$w]:-0} + n)) bad[$w]=$((${bad[$w]:-0} + 1))
      fi
      cp "$dir/now" "$dir/committed"
      generation=$((generation + 1))
    else
      refused[$w]=$((${refused[$w]:-0} + 1))
      if [ "$w" = orlo-sync ]; then
        number="$(grep -o '"number": *[0-9]*' "$dir/out" | head -n 1 | grep -o '[0-9]*$' || echo "exit $rc")"
      else
        number="$(grep -o '^ERROR [0-9]*' "$dir/out" | head -n 1 | grep -o '[0-9]*$' || echo "exit $rc")"
      fi
      errors["$w $number"]=$((${errors["$w $number"]:-0} + 1))
      if ! cmp -s "$dir/committed" "$dir/now"; then
        n="$(missing "$dir/committed" "$dir/now")" c="$(changed "$dir/committed" "$dir/now")"
        echo "store $k ($w, refused, $number): the tables differ from the last stored reply:" \
          "$n committed rows missing, $c device rows not as committed; missing:$(lost_rows "$dir/committed" "$dir/now")" >&2
        echo "store $k ($w) printed: $(head -c 2000 "$dir/out")" >&2
        lost[$w]=$((${lost[$w]:-0} + n)) changes[$w]=$((${changes[$w]:-0} + c)) bad[$w]=$((${bad[$w]:-0} + 1))
        # What is there now is what later stores are held to; the loss is counted once.
        cp "$dir/now" "$dir/committed"
      fi
    fi
  done
  "$launcher" stop "$dir"
  rm -f "$dir/data/orlo-filler"
  "$launcher" start "$dir" "${flags[@]}"
  tables "$dir" >"$dir/now"
  if ! cmp -s "$dir/committed" "$dir/now"; then
    n="$(missing "$dir/committed" "$dir/now")"
    after_all="differs, $n rows missing, $(changed "$dir/committed" "$dir/now") not as committed"
  fi
  "$launcher" down "$dir"
  [ "$writer" = orlo-sync ] || "$launcher" down "$twin"
  orlo_unmount_under "$dir/data"
  line="$(printf '%-10s %s, %d stores in %d s:' "$flavour" "$version" "$ran" $((SECONDS - begun)))"
  for w in orlo-sync client; do
    [ "$writer" = both ] || [ "$writer" = "$w" ] || continue
    words=""
    for key in "${!errors[@]}"; do
      [ "${key%% *}" = "$w" ] && words+=" ${key#* } x${errors[$key]}"
    done
    line+="$(printf ' %s: %d stored, %d refused (errors:%s), %d server deaths, %d stores lost or changed committed rows (%d missing, %d changed);' \
      "$w" "${stored[$w]:-0}" "${refused[$w]:-0}" "${words:- none}" "${crashes[$w]:-0}" "${bad[$w]:-0}" "${lost[$w]:-0}" "${changes[$w]:-0}")"
  done
  summary+=("$line after a restart: $after_all")
  unset stored refused lost changes bad crashes errors
done
printf '%s\n' "${summary[@]}"

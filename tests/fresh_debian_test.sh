#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
scripts/fresh-debian.sh as root leaves the machine as it found it. Each case runs in a
mount namespace of the test's own whose / is shared (as systemd leaves it), on a tiny
root made from this machine's own programs instead of debootstrap's:
  - a work folder holding a file the script did not make is refused and kept, and so is
    a root folder inside its own work folder that it did not make;
  - as root it writes no lock through a planted link and uses no work folder that
    another user can change;
  - no mount of the run is seen outside it, and the run's status is its command's;
  - a second run on the same folder says who holds it and leaves the first alone;
  - SIGINT or TERM during debootstrap or in the chroot ends the run at once, with its
    processes, mounts and root gone;
  - a process left in the root with a mount namespace of its own (where its root reads
    as another path) ends with the run.
Skipped (status 77) when not root or where mount namespaces cannot be made.
Usage: fresh_debian_test.sh WORK_DIR
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the script under test runs as root only"
  exit 77
fi
if [ -z "${ORLO_IN_NAMESPACE:-}" ]; then
  unshare --mount true 2>/dev/null || { echo "SKIPPED: cannot make a mount namespace here"; exit 77; }
  exec env ORLO_IN_NAMESPACE=1 unshare --mount bash "${BASH_SOURCE[0]}" "$1"
fi
# A host whose mounts propagate: what the run mounts would show here unless it is private.
mount --make-rshared /
script="$root/scripts/fresh-debian.sh"
# How long a run may take to answer a signal or to end before the test calls it stuck.
bound=60

# A stand-in for debootstrap (same arguments): a root of this machine's bash and env with
# their libraries, and /fixture.sh, which says it started and waits on the fifo /tmp/go;
# /escape.sh first leaves a process behind in a mount namespace of its own, chrooted to a
# bind of / (the same folder, another path), and writes its pid to /tmp/escapee.
# With HOLD set it stops first, as debootstrap would be stopped midway, after writing
# its pid to $HOLD.
cat >"$work/debootstrap" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
target="${@: -2:1}"
mkdir -p "$target"/{usr/bin,usr/lib,usr/lib64,etc,proc,dev,tmp,src,mnt}
ln -s usr/bin "$target/bin"; ln -s usr/lib "$target/lib"; ln -s usr/lib64 "$target/lib64"
for program in bash env cat unshare mount chroot; do
  cp "$(command -v "$program")" "$target/usr/bin/"
  for lib in $(ldd "$(command -v "$program")" | grep -o '/[^ ]*'); do
    mkdir -p "$target$(dirname "$lib")"
    cp -L "$lib" "$target$lib"
  done
done
mkfifo "$target/tmp/go" "$target/tmp/never" "$target/tmp/escapee.fifo"
cat >"$target/escape.sh" <<'FIXTURE'
( unshare --mount bash -c 'mount --bind / /mnt && exec chroot /mnt bash -c "echo \$\$ >/tmp/escapee.fifo; read -r x </tmp/never"' & )
read -r escapee </tmp/escapee.fifo
echo "$escapee" >/tmp/escapee
exec bash /fixture.sh
FIXTURE
cat >"$target/fixture.sh" <<'FIXTURE'
echo "fixture ran in $PWD"
: >/tmp/started
read -r answer </tmp/go
exit "${answer:-0}"
FIXTURE
if [ -n "${HOLD:-}" ]; then
  echo $$ >"$HOLD"
  exec cat "$target/tmp/go"
fi
EOF
chmod +x "$work/debootstrap"

mounts() { findmnt -rn -o TARGET,SOURCE,FSTYPE,PROPAGATION | sort; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# Usage: wait_for FILE WHAT   waits until FILE exists, or fails naming WHAT.
wait_for() {
  local deadline=$((SECONDS + bound))
  until [ -e "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $2 after $bound s"
    sleep 0.1
  done
}
# Usage: end_of PID WHAT   waits for our own child PID and sets status to its status;
# fails naming WHAT when it has not ended within the bound.
end_of() {
  local pid="$1" deadline=$((SECONDS + bound))
  status=0
  while kill -0 "$pid" 2>/dev/null && [ -z "$(awk '$3 == "Z"' "/proc/$pid/stat" 2>/dev/null)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { kill -KILL -- "-$pid"; fail "$2 still running after $bound s"; }
    sleep 0.1
  done
  wait "$pid" || status=$?
}
# Usage: run CASE [VAR=value...]   starts the script in the background on CASE's folders;
# sets pid, dir (its work folder) and out (its output). A shell ignores SIGINT in what it
# starts in the background; the run gets it back, as when started at a terminal.
run() {
  local case="$1"
  shift
  dir="$work/$case/fresh" out="$work/$case/out"
  mkdir -p "$work/$case"
  env --default-signal=INT ORLO_FRESH_DIR="$dir" ORLO_FRESH_CACHE="$work/$case/cache" ORLO_DEBOOTSTRAP="$work/debootstrap" \
    ORLO_FRESH_COMMAND="bash /fixture.sh" "$@" setsid bash "$script" >"$out" 2>&1 &
  pid=$!
  started+=("$pid")
}
# A failed case leaves no run behind: each is a child of this shell (so its pid is ours
# until reaped) and leads a process group of its own.
started=() escapee=
stop_started() {
  local p
  for p in ${started[@]+"${started[@]}"}; do kill -KILL -- "-$p" 2>/dev/null || true; done
  [ -z "$escapee" ] || kill -KILL "$escapee" 2>/dev/null || true
}

# What every ended run must leave: the mounts as before, no root, no staging folder.
left_as_found() {
  local case="$1"
  [ "$(mounts)" = "$before" ] || fail "$case: mounts changed: $(diff <(echo "$before") <(mounts) || true)"
  [ ! -e "$work/$case/fresh/root" ] || fail "$case: the root is left in place"
  [ -z "$(ls -d "$work/$case"/cache/staging.* 2>/dev/null)" ] || fail "$case: a staging folder is left"
}
before="$(mounts)"

# Usage: refused TEXT   the run just started must fail with the line TEXT before its
# command starts; one that goes ahead is let end, and fails the case.
refused() {
  local deadline=$((SECONDS + bound))
  while kill -0 "$pid" 2>/dev/null && [ -z "$(awk '$3 == "Z"' "/proc/$pid/stat" 2>/dev/null)" ]; do
    if [ -e "$dir/root/tmp/started" ]; then
      echo 0 >"$dir/root/tmp/go"
      end_of "$pid" "a run that should have been refused"
      fail "the run went ahead: $(cat "$out")"
    fi
    [ "$SECONDS" -lt "$deadline" ] || fail "a run to be refused still runs after $bound s"
    sleep 0.1
  done
  end_of "$pid" "a refused run"
  [ "$status" -ne 0 ] || fail "a run to be refused ended 0: $(cat "$out")"
  grep -qxF "$1" "$out" || fail "no line '$1'; output: $(cat "$out")"
  [ "$(mounts)" = "$before" ] || fail "a refused run changed the mounts"
}

foreign_folder() {
  echo "== A work folder with files the script did not make is refused and kept"
  for keep in root/keep.txt notes.txt; do
    mkdir -p "$work/foreign-${keep%%/*}/fresh/$(dirname "$keep")"
    echo kept >"$work/foreign-${keep%%/*}/fresh/$keep"
    run "foreign-${keep%%/*}"
    refused "fresh-debian.sh: refusing to use $dir: it holds files that fresh-debian.sh did not make"
    [ "$(cat "$dir/$keep")" = kept ] || fail "$keep is gone"
  done
  echo "== A root folder the script did not make, in the work folder it did make, is kept"
  mkdir -p "$work/foreign-inner/fresh/root"
  echo fresh-debian.sh >"$work/foreign-inner/fresh/.orlo-made-by"
  echo kept >"$work/foreign-inner/fresh/root/keep.txt"
  run foreign-inner
  refused "fresh-debian.sh: refusing to remove $dir/root: it does not carry fresh-debian.sh's marker"
  [ "$(cat "$dir/root/keep.txt")" = kept ] || fail "root/keep.txt is gone"
}

others() {
  echo "== As root: no lock written through a planted link, no folder another user can change"
  for c in link folder parent; do
    dir="$work/others-$c/fresh"
    mkdir -p "$work/others-$c"
    echo kept >"$work/others-$c/target"
    case "$c" in
      link)
        mkdir "$dir"
        echo fresh-debian.sh >"$dir/.orlo-made-by"
        ln -s "$work/others-$c/target" "$dir/.lock"
        text="fresh-debian.sh: refusing to lock $dir: its .lock is a link, no plain file or another user's"
        ;;
      folder)
        mkdir "$dir"
        echo fresh-debian.sh >"$dir/.orlo-made-by"
        chown 65534 "$dir"
        text="fresh-debian.sh: refusing to use $dir as root: another user can change $dir"
        ;;
      parent)
        chown 65534 "$work/others-$c"
        text="fresh-debian.sh: refusing to use $dir as root: another user can change $work/others-$c"
        ;;
    esac
    # The tarball's cache lies apart, where only root writes.
    run "others-$c" ORLO_FRESH_CACHE="$work/others-cache"
    refused "$text"
    [ "$(cat "$work/others-$c/target")" = kept ] || fail "$c: a file was written through the planted link"
  done
}

escaped() {
  echo "== A process left in the root, in a mount namespace of its own, ends with the run"
  run escaped ORLO_FRESH_COMMAND="bash /escape.sh"
  wait_for "$dir/root/tmp/started" "start of the command in the root"
  escapee="$(cat "$dir/root/tmp/escapee")"
  [ "/proc/$escapee/root" -ef "$dir/root" ] || fail "no process left in the root"
  # What the case is about: the link's text names no path of the run's.
  [ "$(readlink "/proc/$escapee/root")" != "$dir/root" ] ||
    fail "the left process's root reads as $dir/root: the case shows nothing"
  echo 0 >"$dir/root/tmp/go"
  end_of "$pid" "a run that left a process behind"
  [ "$status" -eq 0 ] || fail "the run ended $status: $(cat "$out")"
  # Killed, it may linger as a zombie of whoever reaps orphans here.
  [ ! -e "/proc/$escapee" ] || [ -n "$(awk '$3 == "Z"' "/proc/$escapee/stat" 2>/dev/null)" ] ||
    fail "the process left in the root outlived the run: $(cat "/proc/$escapee/stat" 2>&1)"
  left_as_found escaped
}

shared_root() {
  echo "== A run on a shared / leaves no mount and ends with its command's status"
  for answer in 0 3; do
    run "shared-$answer"
    wait_for "$dir/root/tmp/started" "start of the command in the root"
    [ "$(mounts)" = "$before" ] || fail "the run's mounts are seen outside it: $(diff <(echo "$before") <(mounts) || true)"
    echo "$answer" >"$dir/root/tmp/go"
    end_of "$pid" "a run whose command ended"
    [ "$status" -eq "$answer" ] || fail "the command ended $answer, the run $status: $(cat "$out")"
    grep -qx 'fixture ran in /src/orlo' "$out" || fail "the command did not run in the clone: $(cat "$out")"
    left_as_found "shared-$answer"
  done
  # A second run reuses the cached tarball and the folder the first made.
  run shared-0
  wait_for "$dir/root/tmp/started" "start of the command in a second run"
  echo 0 >"$dir/root/tmp/go"
  end_of "$pid" "a second run on the same folder"
  [ "$status" -eq 0 ] || fail "a second run failed: $(cat "$out")"
  ! grep -q 'Making a minimal' "$out" || fail "the cached tarball was made again"
  left_as_found shared-0
}

two_runs() {
  echo "== A second run on the same folder refuses and leaves the first alone"
  run two
  first="$pid" first_out="$out"
  wait_for "$dir/root/tmp/started" "start of the first run's command"
  run two
  second="$pid"
  end_of "$second" "the second run"
  [ "$status" -ne 0 ] || fail "the second run went ahead: $(cat "$out")"
  grep -qE "^fresh-debian.sh: $dir is in use by pid [0-9]+ \(fresh-debian.sh, since " "$out" ||
    fail "the second run does not say who holds $dir: $(cat "$out")"
  echo 0 >"$dir/root/tmp/go"
  end_of "$first" "the first run"
  [ "$status" -eq 0 ] || fail "the first run ended $status: $(cat "$first_out")"
  left_as_found two
}

signals() {
  echo "== SIGINT or TERM ends the run at once, whatever it is doing"
  for c in "debootstrap INT 130" "debootstrap TERM 143" "chroot INT 130" "chroot TERM 143"; do
    read -r phase signal expected <<<"$c"
    case="signal-$phase-$signal"
    if [ "$phase" = debootstrap ]; then
      run "$case" HOLD="$work/$case/held"
      wait_for "$work/$case/held" "debootstrap's start"
      inner="$(cat "$work/$case/held")"
    else
      run "$case"
      wait_for "$dir/root/tmp/started" "start of the command in the root"
      inner=
      for p in /proc/[0-9]*; do
        # As files: the script's mounts live in its own namespace, where the link's text differs.
        [ "$p/root" -ef "$dir/root" ] && inner="${p#/proc/}"
      done
      [ -n "$inner" ] || fail "$case: no process runs in the root"
    fi
    # The run is a session of its own (setsid): ^C reaches its whole process group.
    if [ "$signal" = INT ]; then kill -INT -- "-$pid"; else kill -TERM "$pid"; fi
    end_of "$pid" "the run after SIG$signal in $phase"
    [ "$status" -eq "$expected" ] || fail "$case: status $status, not $expected: $(cat "$out")"
    [ ! -e "/proc/$inner" ] || fail "$case: $phase's process $inner outlived the run"
    left_as_found "$case"
  done
}

# Each group runs to its first failure; all groups run.
failed=()
for group in foreign_folder others shared_root two_runs signals escaped; do
  set +e
  (set -e; trap stop_started EXIT; "$group")
  [ $? -eq 0 ] || failed+=("$group")
  set -e
done
[ ${#failed[@]} -eq 0 ] || { echo "FAILED: ${failed[*]}" >&2; exit 1; }
echo "all cases passed"

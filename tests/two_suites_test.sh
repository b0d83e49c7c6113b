#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Two runs of the durability test at once on one machine, sharing one temporary folder (as
runs do where TEST_TMPDIR is unset), each in a PID namespace of its own beside a stranger
process: neither run signals anything but its own hosts, and both pass. The fixed point:
the shared folder holds, at the name a run might keep a pid under, the stranger's pid, made
immutable, as another run would have left it at the wrong moment.
Skipped (status 77) when not root, or where PID namespaces cannot be made.
Usage: two_suites_test.sh WORK_DIR DURABILITY_TEST
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
[ $# -eq 2 ] || { usage >&2; exit 64; }
suite="$2"
set -- "$1"
source "$(dirname "${BASH_SOURCE[0]}")/support/work_dir.sh" "$@"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: PID namespaces of the test's own need root"
  exit 77
fi
unshare --pid --fork --mount-proc true 2>/dev/null || { echo "SKIPPED: cannot make a PID namespace here"; exit 77; }

shared="$work/tmp"
mkdir -p "$shared"
# In each namespace the first process the runner starts is the stranger, so it has pid 2.
stranger=2
planted=
for name in orlo-durability-host.pid; do
  echo "$stranger" >"$shared/$name"
  if chattr +i "$shared/$name" 2>/dev/null; then
    planted="$shared/$name"
  else
    echo "note: $shared cannot hold an immutable file; the runs share it without the fixed point"
  fi
done
cleanup() { [ -z "$planted" ] || chattr -i "$planted"; }
trap cleanup EXIT

# The runner, pid 1 of its namespace: the stranger, then the suite (stopping at its first
# failure), then whether the stranger lived through it.
runner='
  sleep 3600 &
  [ "$!" = "$1" ] || { echo "the stranger has pid $!, not $1"; exit 99; }
  shift
  status=0
  "$@" || status=$?
  kill -0 "'"$stranger"'" 2>/dev/null || { echo "the stranger was killed"; status=98; }
  exit "$status"'
pids=()
for run in a b; do
  mkdir -p "$work/$run"
  TEST_TMPDIR="$shared/" GTEST_BREAK_ON_FAILURE=1 \
    unshare --pid --fork --mount-proc --kill-child bash -c "$runner" runner "$stranger" \
    "$suite" --gtest_filter=Durability.HostKilledAtAnyStatementLeavesTheTablesAsBefore \
    >"$work/$run/out" 2>&1 &
  pids+=("$!")
done
failed=0
for i in 0 1; do
  status=0
  wait "${pids[$i]}" || status=$?
  grep -qxF '[  PASSED  ] 1 test.' "$work/$([ "$i" -eq 0 ] && echo a || echo b)/out" || status="${status/#0/no test ran}"
  if [ "$status" != 0 ]; then
    echo "run $i ended with status $status:"
    grep -vE '^\[ *(RUN|OK) ' "$work/$([ "$i" -eq 0 ] && echo a || echo b)/out" | tail -n 15
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "both runs passed, and both strangers lived"

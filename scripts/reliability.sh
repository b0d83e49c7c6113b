#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
What scripts/test.sh --full runs after the native tests: the threaded tests under
ThreadSanitizer (against the private server that test.sh started), then a bounded fuzzing
run of every target. Build folders: <build>/tsan and <build>/fuzz.
EOF
}
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
[ $# -eq 0 ] || { usage >&2; exit 64; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORLO_BUILD_DIR:-$root/build}"

tsan="$build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_BUILD_EXAMPLES=OFF -DORLO_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" >/dev/null
cmake --build "$tsan" --target infer_info_test concurrency_test sql_transaction_test transaction_isolation_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$tsan/tests/infer_info_test" --gtest_filter='*Concurrent*'
"$tsan/tests/concurrency_test"
"$tsan/tests/sql_transaction_test"
"$tsan/tests/transaction_isolation_test" --gtest_filter='*EightRacingScopes*'

ORLO_FUZZ_BUILD_DIR="$build/fuzz" "$root/scripts/fuzz.sh" --bounded

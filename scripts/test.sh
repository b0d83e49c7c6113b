#!/usr/bin/env bash
# Builds the project and runs every test against a private MariaDB server.
#   scripts/test.sh          native build and tests
#   scripts/test.sh --full   everything CI runs: also the suite under ASan/UBSan, and an
#                            AArch64 cross build whose suite runs under qemu-aarch64
# ORLO_BUILD_DIR picks the build folder (default: build/ at the top of the tree); the
# --full passes build in its sanitize/ and aarch64/ subfolders.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 64 ;;
  esac
done

timings=()
# Usage: timed NAME command...   runs the command and notes how long it took.
timed() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}

source "$root/scripts/lib/deps.sh"
packages() {
  orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}"
}
timed packages packages

build="${ORLO_BUILD_DIR:-$root/build}"
native_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build"
}
timed "native build" native_build

source "$root/scripts/lib/db.sh"
trap orlo_db_stop EXIT
orlo_db_start "$build/mariadb"

passed=0
# Usage: suite DIR   runs the ctest suite of a build folder and counts what passed.
suite() {
  local log="$1/suite.log" n
  # One test at a time: a test that touches the server but lacks RESOURCE_LOCK orlo_db
  # would otherwise race with the others.
  ctest --test-dir "$1" --output-on-failure 2>&1 | tee "$log"
  n="$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")"
  passed=$((passed + ${n:-0}))
}
timed "native tests" suite "$build"

if [ "$full" -eq 1 ]; then
  sanitize="$build/sanitize"
  sanitize_build() {
    # The consumer test installs the tree for an uninstrumented host, which cannot load
    # instrumented libraries; the native pass covers it. Under the sanitizers gcc's
    # -Wmaybe-uninitialized misfires inside std::function; the other passes keep it.
    cmake -S "$root" -B "$sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized" \
      -DORLO_TEST_CONSUMER=OFF
    cmake --build "$sanitize"
  }
  timed "sanitizer build" sanitize_build
  sanitize_tests() {
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      suite "$sanitize"
  }
  timed "sanitizer tests" sanitize_tests

  cross="$build/aarch64"
  cross_build() {
    "$root/scripts/aarch64-sysroot.sh" "$build/aarch64-sysroot"
    cmake -S "$root" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      --toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DORLO_AARCH64_SYSROOT="$build/aarch64-sysroot" -DORLO_BUILD_BENCHMARKS=OFF
    cmake --build "$cross"
  }
  timed "aarch64 build" cross_build
  # Every library and program of the cross build must be an AArch64 ELF file.
  cross_check() {
    local listing
    listing="$(find "$cross" -path "$cross/CMakeFiles" -prune -o -type f \
                 \( -name '*.so*' -o -perm -u+x \) -print | sort | xargs file -L)"
    echo "$listing" | sed "s|^$cross/||"
    if echo "$listing" | grep ELF | grep -v 'ARM aarch64' | grep -q .; then
      echo "the cross build holds binaries for another machine" >&2
      return 1
    fi
    local core
    core="$(readlink -f "$cross/framework/request/liborlo_core.so")"
    echo "AArch64 $(basename "$core"): $(stat -c %s "$core") bytes"
    aarch64-linux-gnu-size "$core"
  }
  cross_check
  timed "aarch64 tests" suite "$cross"

  # ThreadSanitizer and bounded fuzzing, each in a build of its own.
  timed "tsan and fuzzing" env ORLO_BUILD_DIR="$build" "$root/scripts/reliability.sh"
fi

echo "Time of each part ($(nproc) cores):"
printf '  %s\n' "${timings[@]}"
echo "Summary: $passed passed, 0 failed"

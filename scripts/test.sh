#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Builds the project and runs every test against a private MariaDB server.
  scripts/test.sh          native build and tests
  scripts/test.sh --full   everything CI runs: also the suite under ASan/UBSan, and an
                           AArch64 cross build whose suite runs under qemu-aarch64
ORLO_BUILD_DIR picks the build folder (default: build/ at the top of the tree); the
--full passes build in its sanitize/ and aarch64/ subfolders.
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    -h|--help) usage; exit 0 ;;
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
  if [ "$full" -eq 1 ]; then
    orlo_ensure_packages clang-format
  fi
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

passed=0 failed=0 status=0
# Usage: count NAME FILE   the first NAME="N" attribute of a JUnit file: its <testsuite>'s.
count() {
  grep -o -m1 "\b$1=\"[0-9]*\"" "$2" | grep -o '[0-9]\+' || echo 0
}
# Usage: suite DIR   runs the ctest suite of a build folder and adds its results to the
# totals. Whether it failed is ctest's exit status; the figures come from its JUnit report.
suite() {
  local junit="$1/suite-results.xml" rc=0 tests failures others
  rm -f "$junit"
  # One test at a time: a test that touches the server but lacks RESOURCE_LOCK orlo_db
  # would otherwise race with the others.
  ctest --test-dir "$1" --output-on-failure --output-junit "$junit" || rc=$?
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "ctest failed in $1 (exit status $rc)" >&2
  fi
  if [ ! -s "$junit" ]; then
    echo "ctest wrote no results for $1" >&2
    status=1
    return
  fi
  tests="$(count tests "$junit")" failures="$(count failures "$junit")"
  others=$(($(count skipped "$junit") + $(count disabled "$junit")))
  passed=$((passed + tests - failures - others))
  failed=$((failed + failures))
}
timed "native tests" suite "$build"

if [ "$full" -eq 1 ]; then
  # Every C++ file as .clang-format lays it out; a tree that is no git checkout has no list.
  format_check() {
    local files=()
    if ! mapfile -t files < <(git -C "$root" ls-files '*.cpp' '*.h' 2>/dev/null) || [ ${#files[@]} -eq 0 ]; then
      echo "not a git checkout: the layout check is skipped" >&2
      return
    fi
    if ! (cd "$root" && clang-format --dry-run --Werror "${files[@]}"); then
      echo "C++ files differ from .clang-format's layout: run clang-format -i on them" >&2
      status=1
    fi
  }
  timed "layout check" format_check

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
echo "Summary: $passed passed, $failed failed"
exit "$status"

#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Builds the project and runs every test against a private MariaDB server.
  scripts/test.sh          native build and tests
  scripts/test.sh --full   everything CI runs: also the suite under ASan/UBSan, an
                           AArch64 cross build whose suite runs under qemu-aarch64, and
                           the tests that talk to a server (ctest label `server`) once
                           more on MySQL and once on MariaDB 11 (as root: each server runs
                           in a Debian root of its own, see scripts/lib/db-server), and the
                           cross build's packages installed and run in an arm64 Debian root
                           on each of those servers (scripts/arm64-unit.sh)
ORLO_BUILD_DIR picks the build folder (default: build/ at the top of the tree); the
--full passes build in its sanitize/ and aarch64/ subfolders. ORLO_DB_SERVER=mysql or
mariadb-11 runs the native suite on that server instead of Debian 12's MariaDB.
ORLO_TEST_SERVERS (words) replaces the servers of the --full matrix ("" for none).
ORLO_TEST_JOBS sets how many tests run at once (default: the number of cores).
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

passed=0 failed=0 status=0 results=()
# Usage: count NAME FILE   the first NAME="N" attribute of a JUnit file: its <testsuite>'s.
count() {
  grep -o -m1 "\b$1=\"[0-9]*\"" "$2" | grep -o '[0-9]\+' || echo 0
}
# Usage: skips FILE   each skipped test of a JUnit file and the reason it printed.
skips() {
  awk '
    /<testcase / { name = $0; sub(/.*name="/, "", name); sub(/".*/, "", name); skipped = 0; why = ""; after = 0 }
    /<testcase .*status="(notrun|disabled)"/ { skipped = 1 }
    skipped && after && why == "" && NF { why = $0; sub(/^[ \t]+/, "", why) }
    skipped && /Skipped$|SKIPPED:/ { after = 1; if ($0 ~ /SKIPPED:/) { why = $0; sub(/.*SKIPPED: */, "", why) } }
    /<\/testcase>/ && skipped { print "    skipped " name ": " (why == "" ? "(no reason printed)" : why); skipped = 0 }
  ' "$1"
}
# Usage: suite DIR [NAME [CTEST-ARG...]]   runs the ctest suite of a build folder (its
# JUnit report named after NAME) and adds its results to the totals and to a line of its
# own. Whether it failed is ctest's exit status; the figures come from the report.
suite() {
  local dir="$1" name="${2:-}" junit rc=0 tests failures others
  shift $(($# < 2 ? $# : 2))
  junit="$dir/suite-results${name:+-$name}.xml"
  rm -f "$junit"
  # As many at once as there are cores: the tests of the shared server take turns by its
  # lock, and the others cannot reach it (the suite's shared_db_declared holds that).
  ctest --test-dir "$dir" -j "${ORLO_TEST_JOBS:-$(nproc)}" --output-on-failure --output-junit "$junit" "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "ctest failed in $dir${name:+ ($name)} (exit status $rc)" >&2
  fi
  if [ ! -s "$junit" ]; then
    echo "ctest wrote no results for $dir${name:+ ($name)}" >&2
    status=1
    return
  fi
  tests="$(count tests "$junit")" failures="$(count failures "$junit")"
  others=$(($(count skipped "$junit") + $(count disabled "$junit")))
  passed=$((passed + tests - failures - others))
  failed=$((failed + failures))
  results+=("$(printf '%-34s %4d passed, %d failed, %d skipped' "${name:-$(basename "$dir")} on $ORLO_DB_SERVER:" \
    $((tests - failures - others)) "$failures" "$others")")
  while IFS= read -r line; do results+=("$line"); done < <(skips "$junit")
}
timed "native tests" suite "$build" native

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
      suite "$sanitize" sanitize
  }
  timed "sanitizer tests" sanitize_tests

  cross="$build/aarch64"
  cross_build() {
    "$root/scripts/aarch64-sysroot.sh" "$build/aarch64-sysroot"
    cmake -S "$root" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      --toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
      -DORLO_AARCH64_SYSROOT="$build/aarch64-sysroot" -DORLO_BUILD_BENCHMARKS=OFF -DORLO_TEST_NATIVE_BUILD="$build"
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
  timed "aarch64 tests" suite "$cross" aarch64

  # The cross build's packages installed with apt into an arm64 Debian root and run there,
  # on a native server of each flavour of the matrix. One test: passed, failed or skipped.
  arm64_unit() {
    local rc=0 servers=("$ORLO_DB_SERVER") more=() server line
    read -r -a more <<<"${ORLO_TEST_SERVERS-mysql mariadb-11}"
    for server in ${more[@]+"${more[@]}"}; do
      [ "$server" = "$ORLO_DB_SERVER" ] || servers+=("$server")
    done
    "$root/scripts/arm64-unit.sh" "$build" "${servers[@]}" || rc=$?
    line="$(printf '%-34s' "arm64 unit on ${servers[*]}:")"
    case "$rc" in
      0) passed=$((passed + 1)); results+=("$line    1 passed, 0 failed, 0 skipped") ;;
      77) results+=("$line    0 passed, 0 failed, 1 skipped"
                    "    skipped arm64 unit: $(cat "$build/arm64-unit/skipped" 2>/dev/null || echo "(no reason given)")") ;;
      *) failed=$((failed + 1)); status=1; results+=("$line    0 passed, 1 failed, 0 skipped")
         echo "the arm64 unit pass failed (exit status $rc)" >&2 ;;
    esac
  }
  timed "arm64 unit" arm64_unit

  # ThreadSanitizer and bounded fuzzing, each in a build of its own.
  timed "tsan and fuzzing" env ORLO_BUILD_DIR="$build" "$root/scripts/reliability.sh"

  # The tests that talk to a server, once more on each other server, with the native build.
  server_pass() {
    orlo_db_stop
    export ORLO_DB_SERVER="$1"
    if orlo_db_start "$build/server-$1"; then
      suite "$build" "$1" -L '^server$'
    else
      echo "the $1 server did not start" >&2
      status=1
    fi
    orlo_db_stop
  }
  read -r -a matrix <<<"${ORLO_TEST_SERVERS-mysql mariadb-11}"
  main_server="$ORLO_DB_SERVER"
  if [ ${#matrix[@]} -gt 0 ] && [ "$(id -u)" -ne 0 ]; then
    echo "the servers ${matrix[*]} run in roots of their own, made and entered as root: run --full" \
      "as root, or set ORLO_TEST_SERVERS= to leave them out" >&2
    status=1
  else
    for server in ${matrix[@]+"${matrix[@]}"}; do
      if [ "$server" != "$main_server" ]; then
        timed "tests on $server" server_pass "$server"
      fi
    done
  fi
fi

echo "Time of each part ($(nproc) cores):"
printf '  %s\n' "${timings[@]}"
printf '%s\n' "${results[@]}"
echo "Summary: $passed passed, $failed failed"
exit "$status"

#!/usr/bin/env bash
# The exported interface of each library against the last release under the same SONAME,
# by abidiff (abigail-tools): a removed function or variable, or a changed type of an
# exported one, fails; additions are compatible. The releases' interfaces are kept as abidw
# dumps, tests/data/abi/SONAME.xml; a SONAME with none has no release to keep to. Standard
# library instances are left out (tests/data/abi/suppressions.ini).
#   abi_test.sh SOURCE_DIR WORK_DIR LIBRARY...
#       compares the libraries of a build with debug information (RelWithDebInfo, Debug);
#       exits 77 (skipped) for one without.
#   abi_test.sh --write COMMIT SOURCE_DIR WORK_DIR
#       builds the tree of release COMMIT in WORK_DIR and writes its dumps. Release 0.1.0's
#       were made so, by Debian 12's GCC: tests/abi_test.sh --write 3adb4d3 . build/abi-0.1.0
set -euo pipefail
dump_options=(--no-corpus-path --no-comp-dir-path --no-show-locs --exported-interfaces-only --drop-private-types)
command -v abidiff >/dev/null || { echo "abidiff is not installed (scripts/lib/deps.sh lists abigail-tools)" >&2; exit 1; }

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
dump() {  # LIBRARY HEADERS_ROOT OUT
  abidw "${dump_options[@]}" --headers-dir "$2/framework/request/include" --headers-dir "$2/toolkit/include" \
    --out-file "$3" "$1"
}

if [ "${1:-}" = --write ]; then
  commit="$2" source="$(cd "$3" && pwd)" work="$4"
  rm -rf "$work"
  mkdir -p "$work/src"
  git -C "$source" archive "$commit" | tar -x -C "$work/src"
  # Sources named relative to the tree, so that no folder of this machine is in the dumps.
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_BUILD_TESTS=OFF \
    -DORLO_BUILD_EXAMPLES=OFF -DORLO_BUILD_BENCHMARKS=OFF -DORLO_BUILD_HOST=OFF \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$(cd "$work/src" && pwd)/=" >"$work/build.log"
  cmake --build "$work/build" --target orlo_core toolkit_sql >>"$work/build.log"
  for library in "$work/build/framework/request/liborlo_core.so" "$work/build/toolkit/liborlo_toolkit_sql.so"; do
    out="$source/tests/data/abi/$(soname "$library").xml"
    dump "$library" "$work/src" "$out"
    echo "wrote $out"
  done
  exit 0
fi

source="$1" work="$2"
shift 2
rm -rf "$work"
mkdir -p "$work"
status=0
for library in "$@"; do
  name="$(soname "$library")"
  baseline="$source/tests/data/abi/$name.xml"
  if [ ! -f "$baseline" ]; then
    echo "$name: no release under this SONAME yet, nothing to keep to"
    continue
  fi
  if ! readelf -S "$library" | grep -q '\.debug_info'; then
    echo "SKIPPED: $library has no debug information, which abidiff compares the types by"
    exit 77
  fi
  dump "$library" "$source" "$work/$name.xml"
  if abidiff --no-added-syms --suppressions "$source/tests/data/abi/suppressions.ini" "$baseline" "$work/$name.xml" \
      >"$work/$name.diff"; then
    echo "$name: the interface of its last release is kept"
  else
    echo "$name: the interface differs from its last release (abidiff exit status $?):" >&2
    cat "$work/$name.diff" >&2
    status=1
  fi
done
exit "$status"

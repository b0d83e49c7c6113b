#!/usr/bin/env bash
# Installs a build tree and builds a host against the install the ways a host project
# would: with the CMake package, with pkg-config on a plain compiler line, and against a
# library that was built on a separately installed SQL layer. Each host stores one row in
# the private server (ORLO_DB_SOCKET, ORLO_DB_USER) and must report it.
# Usage: run.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX GENERATOR
set -euo pipefail
build="$1" source="$2" work="$3" cxx="$4" generator="$5"
: "${ORLO_DB_SOCKET:?the private server is not running}" "${ORLO_DB_USER:?}"

rm -rf "$work"
mkdir -p "$work"
log="$work/steps.log"
step() {
  if ! "$@" >>"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}
run_host() {
  local out
  out="$("$1" "$ORLO_DB_SOCKET" "$ORLO_DB_USER" "$2")"
  if [ "$out" != "period $2 stored, rows 1" ]; then
    echo "$1 printed: $out" >&2
    exit 1
  fi
  echo "$1: $out"
}
mariadb --no-defaults --socket="$ORLO_DB_SOCKET" --user="$ORLO_DB_USER" \
  -e "DELETE FROM ORLO_DB.PeakValleyConfig WHERE pvcId IN (7101, 7102, 7103)"

configure_host() {  # BUILD PREFIX
  step cmake -S "$source/tests/consumer" -B "$1" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$2"
  step cmake --build "$1"
}

# The CMake package.
step cmake --install "$build" --prefix "$work/prefix"
configure_host "$work/cmake-host" "$work/prefix"
run_host "$work/cmake-host/orlo_consumer" 7101

# pkg-config.
pc="$(find "$work/prefix" -name orlo_core.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
# shellcheck disable=SC2046
step "$cxx" -std=c++17 -o "$work/pc-host" "$source/tests/consumer/host.cpp" \
  $(pkg-config --cflags orlo_core) $(pkg-config --libs orlo_core) \
  -Wl,-rpath,"$(pkg-config --variable=libdir orlo_core)"
run_host "$work/pc-host" 7102

# The bundled SQL layer installed on its own, and the library built against that install.
# The layer lies outside the source and build trees, as an install elsewhere would.
elsewhere="$(mktemp -d /tmp/orlo-sql-layer.XXXXXX)"
trap 'rm -rf "$elsewhere"' EXIT
step cmake --install "$build" --component orlo_sql_layer --prefix "$elsewhere"
layer="$(find "$elsewhere" -name liborlo_toolkit_sql.so)"
step cmake -S "$source" -B "$work/external-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_EXAMPLES=OFF \
  -DORLO_SQL_LAYER=external -DORLO_SQL_LAYER_INCLUDE_DIR="$elsewhere/include/orlo_core" \
  -DORLO_SQL_LAYER_LIBRARY="$layer"
step cmake --build "$work/external-build"
step cmake --install "$work/external-build" --prefix "$work/external-prefix"
if find "$work/external-prefix" -name 'liborlo_toolkit_sql*' | grep -q .; then
  echo "the install of the library built on the external layer carries a layer of its own" >&2
  exit 1
fi
configure_host "$work/external-host" "$work/external-prefix"
if ! ldd "$work/external-host/orlo_consumer" | grep -qF "$(dirname "$layer")/liborlo_toolkit_sql.so"; then
  echo "the host does not load the external layer:" >&2
  ldd "$work/external-host/orlo_consumer" >&2
  exit 1
fi
run_host "$work/external-host/orlo_consumer" 7103

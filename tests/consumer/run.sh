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
ORLO_STEPS_LOG="$log"
source "$source/scripts/lib/steps.sh"
source "$source/scripts/lib/elf.sh"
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
  -e "DELETE FROM ORLO_DB.PeakValleyConfig WHERE pvcId IN (7101, 7102, 7103, 7104, 7105)"

configure_host() {  # BUILD PREFIX
  step cmake -S "$source/tests/consumer" -B "$1" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$2"
  step cmake --build "$1"
}

# The library built in BUILD on a layer outside it needs neither the layer nor the client.
core_needs_no_layer() {  # BUILD WHAT
  local needed
  needed="$(orlo_needed "$(find "$1" -name 'liborlo_core.so.*.*.*')")"
  if grep -Eq 'toolkit|mariadb|mysql' <<<"$needed"; then
    echo "liborlo_core built on $2 needs it:" >&2
    echo "$needed" >&2
    exit 1
  fi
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
# The layer lies outside the source and build trees, as an install elsewhere would, and is
# made to need what other installs of it need: its header includes mysql.h from another
# folder and calls the MySQL client inline, so every program that includes it links the
# client too. Both travel through the option's lists into the installed package.
elsewhere="$(mktemp -d /tmp/orlo-sql-layer.XXXXXX)"
trap 'rm -rf "$elsewhere"' EXIT
step cmake --install "$build" --component orlo_sql_layer --prefix "$elsewhere"
step cmake --install "$build" --component orlo_sql_layer_dev --prefix "$elsewhere"
layer="$(find "$elsewhere" -name liborlo_toolkit_sql.so)"
cat >>"$elsewhere/include/orlo_core/Util/SqlPool.h" <<'EOF2'
#include <mysql.h>
namespace toolkit { [[maybe_unused]] static const char *const clientInfo = mysql_get_client_info(); }
EOF2
client_include="$(pkg-config --variable=includedir libmariadb)"
client_library="$(pkg-config --variable=libdir libmariadb)/libmariadb.so"
step cmake -S "$source" -B "$work/external-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_EXAMPLES=OFF -DORLO_BUILD_BENCHMARKS=OFF \
  -DORLO_SQL_LAYER=external \
  "-DORLO_SQL_LAYER_INCLUDE_DIRS=$elsewhere/include/orlo_core;$client_include" \
  "-DORLO_SQL_LAYER_LIBRARIES=$layer;$client_library"
step cmake --build "$work/external-build"
step cmake --install "$work/external-build" --prefix "$work/external-prefix"
# Each check reads a whole output first: grep -q ending a pipe early would fail its writer
# with SIGPIPE, which pipefail turns into the wrong answer.
if [ -n "$(find "$work/external-prefix" -name 'liborlo_toolkit_sql*')" ]; then
  echo "the install of the library built on the external layer carries a layer of its own" >&2
  exit 1
fi
core_needs_no_layer "$work/external-build" "the external layer"
configure_host "$work/external-host" "$work/external-prefix"
for lib in "$(dirname "$layer")/liborlo_toolkit_sql.so" libmariadb.so; do
  if ! grep -qF "$lib" <<<"$(ldd "$work/external-host/orlo_consumer")"; then
    echo "the host does not load $lib:" >&2
    ldd "$work/external-host/orlo_consumer" >&2
    exit 1
  fi
done
run_host "$work/external-host/orlo_consumer" 7103

# The same, on a pkg-config line.
PKG_CONFIG_PATH="$(dirname "$(find "$work/external-prefix" -name orlo_core.pc)")"
# shellcheck disable=SC2046
step "$cxx" -std=c++17 -o "$work/external-pc-host" "$source/tests/consumer/host.cpp" \
  $(pkg-config --cflags orlo_core) $(pkg-config --libs orlo_core) \
  -Wl,-rpath,"$(pkg-config --variable=libdir orlo_core)" -Wl,-rpath,"$(dirname "$layer")"
run_host "$work/external-pc-host" 7104

# The same layer named by an imported target from a CMake package of its own.
mkdir -p "$elsewhere/lib/cmake/extsql"
cat >"$elsewhere/lib/cmake/extsql/extsqlConfig.cmake" <<EOF2
add_library(extsql::sql SHARED IMPORTED)
set_target_properties(extsql::sql PROPERTIES
  IMPORTED_LOCATION "$(readlink -f "$layer")"
  INTERFACE_INCLUDE_DIRECTORIES "$elsewhere/include/orlo_core;$client_include"
  INTERFACE_LINK_LIBRARIES "$client_library")
EOF2
step cmake -S "$source" -B "$work/target-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_EXAMPLES=OFF -DORLO_BUILD_BENCHMARKS=OFF \
  -DORLO_SQL_LAYER=external -DORLO_SQL_LAYER_PACKAGE=extsql -DORLO_SQL_LAYER_TARGET=extsql::sql \
  -DCMAKE_PREFIX_PATH="$elsewhere"
step cmake --build "$work/target-build"
step cmake --install "$work/target-build" --prefix "$work/target-prefix"
core_needs_no_layer "$work/target-build" "the layer's target"
configure_host "$work/target-host" "$work/target-prefix;$elsewhere"
run_host "$work/target-host/orlo_consumer" 7105

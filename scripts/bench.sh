#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Builds the benchmarks in Release, starts a private MariaDB server without its general
query log (innodb_flush_log_at_trx_commit=0), runs every benchmark, runs the durable ones
again on a server with innodb_flush_log_at_trx_commit=1, once on each server of
ORLO_BENCH_SERVERS (db-server's names; default: mariadb, and as root also mariadb-11 and
mysql, each in a root of its own), and prints one table of figures and ratios.
  scripts/bench.sh                 the full run (a few minutes)
  scripts/bench.sh --quick         one short pass of each, to try the script
ORLO_BENCH_BUILD_DIR picks the build folder (default: build-bench/ at the top of the tree).
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 64 ;;
  esac
done

source "$root/scripts/lib/deps.sh"
orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}"

build="${ORLO_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLO_BUILD_BENCHMARKS=ON \
  -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target read_bench sync_bench bench_table

source "$root/scripts/lib/db.sh"
trap orlo_db_stop EXIT
ORLO_DB_GENERAL_LOG=0 orlo_db_start "$build/mariadb"

if [ "$quick" -eq 1 ]; then
  args=(--benchmark_min_time=0.001)
else
  # Repetitions interleaved at random, each figure their median, so that a slow moment of
  # the machine or the server does not fall on one side of a ratio only.
  args=(--benchmark_min_time=0.5 --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
        --benchmark_report_aggregates_only=true)
fi
out="$build/results"
mkdir -p "$out"
echo "== read_bench" >&2
"$build/bench/read_bench" "${args[@]}" --benchmark_out="$out/read_bench.json" --benchmark_out_format=json >&2
echo "== sync_bench (innodb_flush_log_at_trx_commit=0)" >&2
"$build/bench/sync_bench" "${args[@]}" --benchmark_filter='^(sync|bind)/' --benchmark_out="$out/sync_bench.json" \
  --benchmark_out_format=json >&2

# Autocommit against one transaction on a server that flushes its log at every commit, the
# unit's setting: the flushes are what a transaction saves. Each server's figures sit
# beside its own baseline (the raw client's same statements), taken in the same run.
servers="mariadb"
[ "$(id -u)" -ne 0 ] || servers="mariadb mariadb-11 mysql"
read -r -a servers <<<"${ORLO_BENCH_SERVERS:-$servers}"
durable=()
orlo_db_stop
for server in "${servers[@]}"; do
  export ORLO_DB_SERVER="$server"
  ORLO_DB_EXTRA_ARGS=(--innodb-flush-log-at-trx-commit=1)
  ORLO_DB_GENERAL_LOG=0 orlo_db_start "$build/durable-$server"
  version="$(orlo_db_client -N -e 'SELECT VERSION()' | sed 's/-.*//')"
  case "$server" in mysql) version="MySQL $version" ;; *) version="MariaDB $version" ;; esac
  echo "== sync_bench on $version (innodb_flush_log_at_trx_commit=1)" >&2
  "$build/bench/sync_bench" "${args[@]}" --benchmark_filter='^durable/' \
    --benchmark_out="$out/durable_bench-$server.json" --benchmark_out_format=json >&2
  durable+=("$version=$out/durable_bench-$server.json")
  orlo_db_stop
done

echo
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
  "Linux $(uname -r), $(c++ --version | head -1)"
echo
"$build/bench/bench_table" "$out/read_bench.json" "$out/sync_bench.json" "${durable[@]}"

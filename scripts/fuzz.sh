#!/usr/bin/env bash
set -euo pipefail
usage() {
  cat <<'EOF'
Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
and runs them seeded from fuzz/corpus/<target> and examples/replies.
  scripts/fuzz.sh --bounded            every target, fixed seed and run count (what CI runs;
                                       topology_props, a slow one, gets fewer runs)
  scripts/fuzz.sh --seconds N [T...]   longer runs: N seconds per target (all targets by default)
  scripts/fuzz.sh --runs N [T...]      N inputs per target
New corpus entries go to a scratch folder under the build folder, never into the source tree.
Any crash fails the run; its input is kept under <build>/runs/crashes/<target>/: once the fault
is fixed, copy it into fuzz/corpus/<target>/ so that fuzz_replay_<target> replays it forever.
ORLO_FUZZ_BUILD_DIR picks the build folder (default: build-fuzz/ at the top of the tree).
EOF
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=""
seconds=""
seed=1
bounded=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bounded) runs=250000; bounded=1 ;;
    --runs) runs="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 64 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if [ -z "$runs" ] && [ -z "$seconds" ]; then
  echo "say --bounded, --runs N or --seconds N" >&2
  exit 64
fi

source "$root/scripts/lib/deps.sh"
orlo_ensure_packages "${ORLO_BUILD_PACKAGES[@]}" clang-14 libclang-rt-14-dev

build="${ORLO_FUZZ_BUILD_DIR:-$root/build-fuzz}"
# The library is instrumented for coverage too (fuzzer-no-link), or the fuzzer would run blind.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
compile="$sanitize -fsanitize-ignorelist=$root/fuzz/sanitizer-ignorelist.txt -fsanitize=fuzzer-no-link"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DORLO_FUZZ=ON \
  -DORLO_BUILD_TESTS=OFF -DORLO_BUILD_EXAMPLES=OFF -DORLO_BUILD_HOST=OFF -DORLO_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=$compile" \
  "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" "-DCMAKE_SHARED_LINKER_FLAGS=$sanitize" >/dev/null
cmake --build "$build"

if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

scratch="$build/runs"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=()
failed=()
for name in "${targets[@]}"; do
  fuzzer="$build/fuzz/${name}_fuzzer"
  if [ ! -x "$fuzzer" ]; then
    echo "no fuzz target $name" >&2
    exit 64
  fi
  # A fresh output corpus each time, so a bounded run is the same run every time.
  rm -rf "$scratch/corpus/$name" "$scratch/crashes/$name"
  mkdir -p "$scratch/corpus/$name" "$scratch/crashes/$name"
  limits=(-seed="$seed" -rss_limit_mb=2048 -timeout=20 -max_len=65536 -print_final_stats=1)
  if [ -n "$seconds" ]; then
    limits+=(-max_total_time="$seconds" -runs="${runs:--1}")
  elif [ "$bounded" -eq 1 ] && [ "$name" = topology_props ]; then
    # Each of its inputs makes, writes, parses and reads up to three whole replies and checks
    # every field against a model: some 15 times the cost of an input of the other targets.
    limits+=(-runs=40000)
  else
    limits+=(-runs="$runs")
  fi
  log="$scratch/$name.log"
  start=$(date +%s%N)
  status=0
  "$fuzzer" "${limits[@]}" -artifact_prefix="$scratch/crashes/$name/" \
    "$scratch/corpus/$name" "$root/fuzz/corpus/$name" "$root/examples/replies" >"$log" 2>&1 || status=$?
  elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  elapsed="$((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100))"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  entries=$(find "$scratch/corpus/$name" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$scratch/crashes/$name")" ]; then
    result=FAILED
    failed+=("$name")
    tail -60 "$log" >&2
  fi
  summary+=("$(printf '%-16s %10s execs %7s s %6s new corpus entries  %s' "$name" "${execs:-?}" "$elapsed" "$entries" "$result")")
done

echo "fuzzing (seed $seed${runs:+, $runs runs}${seconds:+, $seconds s} per target):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}; inputs under $scratch/crashes/" >&2
  exit 1
fi

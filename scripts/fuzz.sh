#!/usr/bin/env bash
# Runs every fuzz harness of the sanitizer build for FUZZ_SECONDS (default
# 300) each, up to <jobs> at a time, from a fresh seed (FUZZ_SEED to repeat
# a run). A failing input is kept in <build>/tests/fuzz/ and named in the log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan} jobs=${2:-$(nproc)}
seconds=${FUZZ_SECONDS:-300}
seed=${FUZZ_SEED:-$(date +%s)}
list="$build/tests/fuzz/harnesses.txt"
[ -s "$list" ] || { echo "fuzz: no harnesses listed in $list"; exit 1; }
# Leaks fail their test; the suppressions name only system libraries' own
# one-time allocations.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export NO_AT_BRIDGE=1 CORVANE_SOURCE_DIR=$PWD

logs="$build/tests/fuzz/logs"
mkdir -p "$logs"
echo "fuzz: ${seconds}s per harness, seed $seed, $jobs at a time"
run() {  # run <name> <binary> <corpus> [dict]
  local name=$1 binary=$2 corpus=$3 dict=${4:-}
  local args=("$corpus" --seconds "$seconds" --seed "$seed")
  [ -n "$dict" ] && args+=(--dict "$dict")
  if (cd "$build/tests/fuzz" && "$binary" "${args[@]}") >"$logs/$name.log" 2>&1; then
    echo "  $name: $(tail -n 1 "$logs/$name.log")"
  else
    echo "  $name: FAILED (see $logs/$name.log)"
    tail -n 30 "$logs/$name.log" | sed 's/^/    /'
    return 1
  fi
}

status=0
pids=()
while read -r name binary corpus dict; do
  [ -n "$name" ] || continue
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || status=1; done
  run "$name" "$binary" "$corpus" "$dict" &
  pids+=($!)
done <"$list"
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status

#!/usr/bin/env bash
# Edges afl-fuzz covers against what the blind driver reaches in the same
# time, over the same instrumented code: the afl build's harness under
# afl-fuzz, and its blind twin (fuzz_<name>_blind) keeping each input that
# reached a new edge. afl-showmap then counts the union of each side's inputs
# on the afl binary, so both are measured alike.
#
#   bash scripts/fuzz-coverage.sh <afl-build> <jobs> <harness>...
#
# FUZZ_SECONDS (default 300) per run, FUZZ_SEED for both drivers.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz-coverage.sh <afl-build> <jobs> <harness>...} jobs=${2:?jobs}
shift 2
seconds=${FUZZ_SECONDS:-300}
seed=${FUZZ_SEED:-$(date +%s)}
list="$build/tests/fuzz/harnesses.txt"
out="$build/tests/fuzz/coverage"
export AFL_NO_UI=1 AFL_TRY_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_QUIET=1
export NO_AT_BRIDGE=1 CORVANE_SOURCE_DIR=$PWD
mkdir -p "$out"
# afl-fuzz and afl-showmap end the harness with SIGKILL: the harnesses'
# scratch folders go under one base that this run removes.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-coverage-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export CORVANE_FUZZ_SCRATCH=$scratch
cmake --build "$build" -j "$jobs" --target $(printf 'fuzz_%s_blind ' "$@") >/dev/null || exit 1

side() {  # side <afl|blind> <name> <binary> <corpus> [dict]
  local how=$1 name=$2 binary=$3 corpus=$4 dict=${5:-}
  local dir="$out/$name-$how"
  rm -rf "$dir"
  if [ "$how" = afl ]; then
    local args=(-i "$corpus" -o "$dir" -V "$seconds" -s "$seed" -t 10000)
    [ -n "$dict" ] && args+=(-x "$dict")
    afl-fuzz "${args[@]}" -- "$binary" >"$dir.log" 2>&1
  else
    local args=("$corpus" --seconds "$seconds" --seed "$seed" --keep "$dir")
    [ -n "$dict" ] && args+=(--dict "$dict")
    "${binary}_blind" "${args[@]}" >"$dir.log" 2>&1
  fi
}

edges() {  # edges <binary> <inputs>: the edges their union covers
  afl-showmap -C -i "$2" -o "$2.map" -t 10000 -- "$1" >/dev/null 2>&1
  wc -l <"$2.map"
}

pids=()
for name in "$@"; do
  read -r _ binary corpus dict < <(grep "^$name " "$list")
  for how in afl blind; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
    side "$how" "$name" "$binary" "$corpus" "$dict" &
  done
done
wait
printf '%-16s %10s %12s %s\n' harness afl-edges blind-edges "(${seconds} s each, seed $seed)"
for name in "$@"; do
  read -r _ binary _ < <(grep "^$name " "$list")
  printf '%-16s %10s %12s\n' "$name" "$(edges "$binary" "$out/$name-afl/default/queue")" "$(edges "$binary" "$out/$name-blind")"
done

#!/usr/bin/env bash
# Runs every fuzz harness of a build for FUZZ_SECONDS (default 300) each, up
# to <jobs> at a time, from a fresh seed (FUZZ_SEED to repeat a run).
#
# In the afl build (`make fuzz`, CORVANE_FUZZ_AFL on) each harness runs under
# afl-fuzz, guided by coverage, from its seeds and its dictionary; the log
# gives the edges and paths it found. In the sanitizer build the blind driver
# runs them. Either way a failing input is kept in <build>/tests/fuzz/ and
# named in the log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan} jobs=${2:-$(nproc)}
seconds=${FUZZ_SECONDS:-300}
seed=${FUZZ_SEED:-$(date +%s)}
list="$build/tests/fuzz/harnesses.txt"
[ -s "$list" ] || { echo "fuzz: no harnesses listed in $list"; exit 1; }
build=$(cd "$build" && pwd)
afl=false
grep -q '^CORVANE_FUZZ_AFL:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null && afl=true
export NO_AT_BRIDGE=1 CORVANE_SOURCE_DIR=$PWD
if ! $afl; then
  # Leaks fail their test; the suppressions name only system libraries' own
  # one-time allocations.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
# afl-fuzz without its screen, on a machine it shares: neither the CPU
# governor nor where the kernel sends core dumps is ours. Bound to one core
# with its harness, afl-fuzz passes each input four times faster on a busy
# machine; where no core is free it runs unbound.
export AFL_NO_UI=1 AFL_TRY_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
# As in the blind driver, one input is a failure past 10 s.
afl_timeout_ms=10000

# afl-fuzz ends a harness with SIGKILL and a failing one aborts: the
# harnesses' scratch folders go under one base that this run removes.
scratch=$(mktemp -d "$(if [ -d /dev/shm ]; then echo /dev/shm; else echo /tmp; fi)/corvane-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export CORVANE_FUZZ_SCRATCH=$scratch

logs="$build/tests/fuzz/logs"
mkdir -p "$logs"
$afl && mkdir -p "$build/tests/fuzz/afl"
if $afl; then
  command -v afl-fuzz >/dev/null || { echo "fuzz: afl-fuzz is missing (bash scripts/deps.sh installs afl++)"; exit 1; }
  echo "fuzz: afl-fuzz, ${seconds}s per harness, seed $seed, $jobs at a time"
else
  echo "fuzz: ${seconds}s per harness, seed $seed, $jobs at a time"
fi

plain() {  # afl-fuzz's log without its terminal colours
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g; s/\x1b[()]B//g; s/^/    /'
}

stat_of() {  # stat_of <fuzzer_stats> <key>
  sed -n "s/^$2 *: *//p" "$1"
}

run_blind() {  # run_blind <name> <binary> <corpus> [dict]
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

run_afl() {  # run_afl <name> <binary> <corpus> [dict]
  local name=$1 binary=$2 corpus=$3 dict=${4:-}
  local out="$build/tests/fuzz/afl/$name"
  rm -rf "$out"
  local args=(-i "$corpus" -o "$out" -V "$seconds" -s "$seed" -t "$afl_timeout_ms")
  [ -n "$dict" ] && args+=(-x "$dict")
  (cd "$build/tests/fuzz" && afl-fuzz "${args[@]}" -- "$binary") >"$logs/$name.log" 2>&1
  local status=$? stats="$out/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "  $name: FAILED, afl-fuzz did not run (see $logs/$name.log)"
    tail -n 15 "$logs/$name.log" | plain
    return 1
  fi
  local crashes hangs summary
  crashes=$(stat_of "$stats" saved_crashes) hangs=$(stat_of "$stats" saved_hangs)
  summary="$(stat_of "$stats" edges_found) edges, $(stat_of "$stats" corpus_count) paths, $(stat_of "$stats" execs_done) inputs in $(stat_of "$stats" run_time) s"
  if [ "$status" -eq 0 ] && [ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ]; then
    echo "  $name: $summary, no failure"
    return 0
  fi
  echo "  $name: FAILED, $summary, $crashes crashes, $hangs hangs (afl-fuzz exit $status, see $logs/$name.log)"
  # Each failing input goes where the blind driver keeps its own, and the
  # first one is run again to show why it failed.
  local kept=() file
  for file in "$out"/default/crashes/id:* "$out"/default/hangs/id:*; do
    [ -f "$file" ] || continue
    local copy
    copy="$build/tests/fuzz/fuzz-failure-afl-$name-$(basename "$(dirname "$file")")-${file##*/id:}"
    copy=${copy%%,*}
    cp "$file" "$copy"
    kept+=("$copy")
  done
  for file in "${kept[@]}"; do echo "    kept $file"; done
  if ((${#kept[@]})); then
    echo "    replayed: $binary ${kept[0]}"
    (cd "$build/tests/fuzz" && timeout 20 "$binary" "${kept[0]}"; echo "exit status $?") 2>&1 | tail -n 10 | sed 's/^/    /'
  else
    tail -n 15 "$logs/$name.log" | plain
  fi
  return 1
}

runner=run_blind
$afl && runner=run_afl
status=0
pids=()
while read -r name binary corpus dict; do
  [ -n "$name" ] || continue
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || status=1; done
  $runner "$name" "$binary" "$corpus" "$dict" &
  pids+=($!)
done <"$list"
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status

#!/usr/bin/env bash
# A search of the answer path's simulation over fresh seeds:
#   scripts/simulate.sh [seeds] [steps] [jobs]
# runs `seeds` seeds (default 1000) of `steps` steps (default 400) each,
# `jobs` at a time (default: the processor count), in the plain build's
# simulation binary, outside ctest and its time limit. The seeds are a range
# from a random start, printed first; SIM_FIRST=<seed> runs the range from
# that start again. Each failing seed prints its failure and its schedule
# shrunk, as a line SIM_SCHEDULE takes; the last line counts seeds and
# failures. The plain build's simulation target is built first if needed.
set -euo pipefail
seeds=${1:-1000}
steps=${2:-400}
jobs=${3:-$(nproc)}
build=${BUILD:-build}
target=agents_answer_path_sim_test
cd "$(dirname "$0")/.."

[ -f "$build/build.ninja" ] || make --no-print-directory configure BUILD="$build"
cmake --build "$build" -j "$jobs" --target "$target" >/dev/null
binary=$(find "$build/tests" -name "$target" -type f -perm -u+x | head -n 1)
[ -n "$binary" ] || { echo "no $target in $build" >&2; exit 1; }

first=${SIM_FIRST:-$(( $(od -An -N4 -tu4 /dev/urandom) * 4 ))}
last=$(( first + seeds - 1 ))
echo "seeds $first-$last, $steps steps each, $jobs at a time (SIM_FIRST=$first repeats them)"

# Runs of a few seeds each, so the jobs stay busy to the end.
chunk=$(( seeds / (jobs * 8) ))
(( chunk < 1 )) && chunk=1
(( chunk > 50 )) && chunk=50
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
began=$(date +%s)
# A run that hangs is ended and counted as a failure.
limit=$(( 600 + chunk * steps / 20 ))
export NO_AT_BRIDGE=1 SIM_STEPS="$steps" binary out limit
for (( from = first; from <= last; from += chunk )); do
  to=$(( from + chunk - 1 ))
  (( to > last )) && to=$last
  echo "$from $to"
done | xargs -P "$jobs" -L 1 bash -c '
  code=0
  SIM_SEED="$0-$1" timeout --foreground "$limit" "$binary" --gtest_filter=Simulation.FixedSeedsKeepOneAnswerPerRequest >"$out/$0.log" 2>&1 || code=$?
  echo "$code" >"$out/$0.code"'

failed=0
for log in "$out"/*.log; do
  from=$(basename "$log" .log)
  code=$(cat "$out/$from.code")
  found=$(grep -c '^seed [0-9]*, [0-9]* steps:' "$log" || true)
  failed=$(( failed + found ))
  # Each failure: its first lines, then the shrunk schedule on one line.
  awk '
    /^seed [0-9]+, [0-9]+ steps:/ { inside = 1; schedule = ""; print; next }
    !inside { next }
    /^queue limit [0-9]+ bytes$/ { schedule = "limit " $3; next }
    /^queue limit: the program.s$/ { next }
    /^desktop$/ { schedule = schedule (schedule == "" ? "" : "; ") "desktop"; next }
    /^ *[0-9]+ [a-z_]+ [0-9]+ [0-9]+$/ { schedule = schedule (schedule == "" ? "" : "; ") $2 " " $3 " " $4; next }
    /^shrunk to/ { print; next }
    { if (schedule != "") { print "  SIM_SCHEDULE=\"" schedule "\""; print ""; inside = 0; schedule = "" } }
    END { if (inside && schedule != "") { print "  SIM_SCHEDULE=\"" schedule "\""; print "" } }
  ' "$log"
  # A run that ended without naming a seed (an abort, a hang, 124 from
  # the time limit):
  # its range counts as one failure.
  if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then
    echo "seeds from $from: the simulation ended with code $code:"
    tail -n 5 "$log" | sed 's/^/  /'
    failed=$(( failed + 1 ))
  fi
done
echo "took $(( $(date +%s) - began )) s"
echo "$seeds seeds, $failed failed"
(( failed == 0 ))

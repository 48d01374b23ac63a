#!/usr/bin/env bash
# Prints where build time went, from a build folder's own ninja log: the
# summed duration of the last build's steps, its wall time, and the slowest
# steps. Usage: scripts/build-report.sh [build-dir] [count]
set -euo pipefail
dir=${1:-build} count=${2:-10}
log=$dir/.ninja_log
[ -f "$log" ] || { echo "build-report: no $log (build first)" >&2; exit 1; }
# The log keeps earlier builds too. Ninja appends a line as each step ends,
# so within one build the end times only grow: a drop starts a new build.
awk -F '\t' '
  /^#/ { next }
  {
    if ($2 + 0 < last_end) { delete dur; wall = 0 }
    last_end = $2 + 0
    dur[$4] = $2 - $1
    if ($2 + 0 > wall) wall = $2 + 0
  }
  END {
    for (o in dur) {
      steps++; total += dur[o]
      if (o ~ /\.o$/) { compiles++; compile += dur[o]; if (dur[o] > slowest) slowest = dur[o] }
      printf "%d\t%s\n", dur[o], o > "/dev/stderr"
    }
    printf "last build: %d steps, wall %.0f s\n", steps, wall / 1000
    printf "summed: %.0f s in all, %.0f s in %d compile steps (slowest %.1f s)\n",
      total / 1000, compile / 1000, compiles, slowest / 1000
  }' "$log" 2>"$dir/.build-report.tmp"
echo "slowest $count steps:"
sort -rn "$dir/.build-report.tmp" | head -n "$count" | awk -F '\t' '{ printf "  %6.1f s  %s\n", $1 / 1000, $2 }'
rm -f "$dir/.build-report.tmp"

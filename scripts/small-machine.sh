#!/usr/bin/env bash
# A first `make test` as a two-core machine runs it: a fresh clone of this
# checkout's HEAD, an empty compiler cache of its own, every step pinned to
# two processors (taskset -c 0,1) with JOBS=2. At the end it prints the wall
# time, the test script's own step times (the build and the test step among
# them) and its build report: the summed compile work and the slowest steps.
#
#   scripts/small-machine.sh [work folder]    (default: a new folder in /tmp)
#
# The work folder keeps the clone, its cache and make-test.log; remove it
# afterwards (it takes about 20 GB).
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/small-machine.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -e "$work/clone" ] && { echo "small-machine: $work/clone exists; give an empty work folder" >&2; exit 2; }
git clone -q "$source_dir" "$work/clone" || exit 1
# Nothing of this machine's own cache: the build starts cold.
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"
log="$work/make-test.log"
echo "small-machine: make test on processors 0 and 1 in $work/clone (log: $log)"
start=$SECONDS
( cd "$work/clone" && taskset -c 0,1 make test JOBS=2 ) >"$log" 2>&1
rc=$?
wall=$((SECONDS - start))
echo
printf 'small-machine: make test %s after %dh %02dm %02ds (%d s)\n' \
  "$([ $rc -eq 0 ] && echo passed || echo "FAILED (exit $rc)")" \
  $((wall / 3600)) $((wall % 3600 / 60)) $((wall % 60)) "$wall"
# The test script ends with its step times and the build report.
sed -n '/^durations:$/,$p' "$log"
grep -E "tests passed|tests failed" "$log" | tail -1
exit $rc

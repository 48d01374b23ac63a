#!/usr/bin/env bash
# Builds the plain configuration (the program and the benchmarks) and the
# sanitizer configuration, runs every test in the sanitizer one, then prints
# how long each step took and where the sanitizer build's time went.
# The tests run once: under AddressSanitizer + UBSan they check more, and a
# second run in the plain configuration doubled the build for little.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build} asan=${2:-build-asan} jobs=${3:-$(nproc)}
# The tests' environment (sanitizer options, the leak suppressions, the GTK
# and WebKit settings) comes from tests/environment.cmake.in, which ctest
# reads: a bare `ctest --test-dir build-asan` runs them the same way.

durations=()
status=0
step() {  # step <label> <command...>
  local label=$1; shift
  local start=$SECONDS
  "$@"
  local rc=$?
  durations+=("$(printf '%-28s %4ds%s' "$label" $((SECONDS - start)) "$([ $rc -eq 0 ] || echo '  FAILED')")")
  return $rc
}

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_AREAS=all || exit 1
configure "$asan" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_AREAS=all || exit 1

# Our libraries depend one way: fail early, naming the pair, when two reach
# each other.
step "library cycles" python3 scripts/check-cycles.py "$asan" || status=1
step "build (plain)" cmake --build "$build" -j "$jobs" --target my-corvane corvane_benchmarks || status=1
if step "build (sanitizers)" cmake --build "$asan" -j "$jobs"; then
  step "test (sanitizers)" ctest --test-dir "$asan" -j "$jobs" --output-on-failure || status=1
else
  status=1
fi

echo
echo "durations:"
printf '  %s\n' "${durations[@]}"
echo
echo "sanitizer build ($(basename "$asan")):"
bash scripts/build-report.sh "$asan" 5 | sed 's/^/  /' || true
exit $status

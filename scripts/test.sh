#!/usr/bin/env bash
# Builds the plain configuration (the program and the benchmarks) and the
# sanitizer configuration, runs every test in the sanitizer one, then prints
# how long each step took and where the sanitizer build's time went.
# The tests run once: under AddressSanitizer + UBSan they check more, and a
# second run in the plain configuration doubled the build for little.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build} asan=${2:-build-asan} jobs=${3:-$(nproc)}
export NO_AT_BRIDGE=1
# WebKit's web process refuses to start as root without this; tests only.
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# Leaks fail their test. The suppressions name only the system libraries'
# own one-time allocations; the program started by a test inherits them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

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

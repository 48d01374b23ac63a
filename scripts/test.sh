#!/usr/bin/env bash
# Builds the sanitizer configuration (the program, every test, the fuzz
# harnesses and the benchmarks) and runs every test there; beside that, at
# idle priority, builds the plain configuration's program, whose Debian
# package it then tries (scripts/package-test.sh); then prints how long each
# step took and where the build's time went. Of the plain configuration,
# `make run`'s and `make bench`'s, only the program is built here, for the
# package: the tests never run it.
set -uo pipefail
cd "$(dirname "$0")/.."
asan=${1:-build-asan} jobs=${2:-$(nproc)}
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

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_AREAS=all >/dev/null || exit 1

# The package's plain build runs beside everything else, at the lowest CPU
# and disk priority: it takes only the time the other steps leave idle (the
# checks, the build's last links, the tests' waits on processes and
# sockets), and the package test at the end finds the program built.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
( start=$SECONDS
  cmake -S . -B "${PACKAGE_BUILD:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_AREAS=all &&
    chrt --idle 0 nice -n 19 ionice -c 3 \
      cmake --build "${PACKAGE_BUILD:-build}" -j "$jobs" --target my-corvane install_files
  echo "$? $((SECONDS - start))" > "$scratch/plain.rc" ) >/dev/null 2>&1 &
plain_pid=$!

# Our libraries depend one way: fail early, naming the pair, when two reach
# each other. (It regenerates the build folder, so it runs before the build.)
step "library cycles" python3 scripts/check-cycles.py "$asan" || status=1
# Beside the build, which it only reads the sources of: files compiled
# together must not keep two functions of one name to themselves.
( start=$SECONDS
  python3 scripts/check-unity.py "$asan" > "$scratch/grouped.out" 2>&1
  echo "$? $((SECONDS - start))" > "$scratch/grouped.rc" ) &
grouped_pid=$!
built=0
step "build (sanitizers)" cmake --build "$asan" -j "$jobs" && built=1
wait "$grouped_pid"
cat "$scratch/grouped.out"
read -r grouped_rc grouped_seconds < "$scratch/grouped.rc"
durations+=("$(printf '%-28s %4ds%s' "grouped file names" "$grouped_seconds" \
  "$([ "$grouped_rc" -eq 0 ] && echo '  (beside the build)' || echo '  FAILED')")")
[ "$grouped_rc" -eq 0 ] || status=1
# ctest lists each test binary's tests on its first run, one binary after
# another (20 s here); listed all at once beforehand, ctest finds them
# listed. A listing that fails here is made again, and reported, by ctest.
list_tests() {
  find "$asan" -name '*\[1\]_include.cmake' -print0 |
    xargs -0 -P "$jobs" -I{} cmake -DENVIRONMENT="$asan/tests/environment.cmake" -DINCLUDE={} \
      -P scripts/discover-tests.cmake || true
}
if [ $built -eq 1 ]; then
  # What the built libraries use of each other, which a call that bypasses
  # the declared links shows too.
  step "library cycles (symbols)" python3 scripts/check-cycles.py --symbols "$asan" || status=1
  step "test lists" list_tests
  step "test (sanitizers)" ctest --test-dir "$asan" -j "$jobs" --output-on-failure || status=1
else
  status=1
fi

# Should the build beside have failed, the package test builds again and
# shows why.
wait "$plain_pid"
read -r plain_rc plain_seconds < "$scratch/plain.rc"
durations+=("$(printf '%-28s %4ds%s' "plain build" "$plain_seconds" \
  "$([ "$plain_rc" -eq 0 ] && echo '  (beside the rest)' || echo '  FAILED (the package test builds again)')")")
# The Debian package of the plain build, installed and tried in a
# throw-away root (root and dpkg only; elsewhere the script says it skipped).
step "package test" bash scripts/package-test.sh "${PACKAGE_BUILD:-build}" "$jobs" || status=1

echo
echo "durations:"
printf '  %s\n' "${durations[@]}"
echo
echo "sanitizer build ($(basename "$asan")):"
bash scripts/build-report.sh "$asan" | sed 's/^/  /' || true
exit $status

#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration's tests, every test binary that
# needs no GTK or WebKit (neither is built with the sanitizer), and runs
# them. The environment (TSAN_OPTIONS with tests/tsan.supp; a race fails its
# test) comes from tests/environment.cmake.in, as in the sanitizer build.
set -uo pipefail
cd "$(dirname "$0")/.."
tsan=${1:-build-tsan} jobs=${2:-$(nproc)}

cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON -DCORVANE_AREAS=all >/dev/null || exit 1
cmake --build "$tsan" -j "$jobs" --target corvane_tsan_tests || exit 1
# Listed all at once, as scripts/test.sh does.
find "$tsan" -name '*\[1\]_include.cmake' -print0 |
  xargs -0 -P "$jobs" -I{} cmake -DENVIRONMENT="$tsan/tests/environment.cmake" -DINCLUDE={} \
    -P scripts/discover-tests.cmake || true
ctest --test-dir "$tsan" -j "$jobs" --output-on-failure

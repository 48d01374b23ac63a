#!/usr/bin/env bash
# A long run of the built program: four sessions on the scripted adapter
# through 500 turns in all (tool calls, permission asks the page answers,
# replies of 1 KiB to 64 KiB), on a private display, session bus and keyring
# with the fake platform (bench/soak_driver.cpp). Prints the program's
# private memory (Private_* of smaps_rollup), Pss, open descriptors and
# threads after the first 50 turns and at the end, each after the sessions
# have been idle a while (the least of each over 12 s), for its first
# process and for its whole process group, with the threads by name and the
# descriptors by kind that differ; and the first process's private memory
# every 50 turns.
#
#   bench/soak.sh [build folder]       (default: build, the plain build)
#
# Settings (environment): SOAK_TURNS (500), SOAK_WARMUP (50), SOAK_SETTLE
# (seconds idle before each sample, 30).
# Needs root: the engine is installed in a private mount of /usr/local/bin.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in "$build/my-corvane" "$build/bench/soak_driver"; do
  [ -x "$tool" ] || { echo "soak: $tool is missing; build my-corvane and soak_driver" >&2; exit 2; }
done
export CORVANE_SOURCE_DIR=$source_dir CORVANE_BINARY_DIR=$build NO_AT_BRIDGE=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
exec "$build/bench/soak_driver" --gtest_brief=1

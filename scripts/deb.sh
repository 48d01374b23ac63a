#!/usr/bin/env bash
# Builds the Debian package of the plain (optimised) configuration in the
# build folder given (default build), checks it with lintian (an error or a
# warning fails) and prints the package's path as its last line, even when
# lintian failed it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build} jobs=${2:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_AREAS=all >/dev/null
cmake --build "$build" -j "$jobs" --target my-corvane install_files
out="$build/package"
rm -f "$out"/my-corvane_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
debs=("$out"/my-corvane_*.deb)
[ -f "${debs[0]}" ] || { echo "deb: cpack made no package" >&2; exit 1; }
deb=$(realpath "${debs[0]}")
echo "deb: lintian $(basename "$deb")"
status=0
lintian --fail-on error,warning --tag-display-limit 0 "$deb" | sed 's/^/  /' || status=$?
echo "$deb"
exit $status

#!/usr/bin/env bash
# Writes <folder>/afl-gcc and <folder>/afl-g++: afl++'s GCC plugin compilers
# as the afl build of the fuzz harnesses uses them.
#
# Debian 12's afl++ 4.04c plugin was built against GCC 12.2.0-14 and refuses
# to load in 12.2.0-14+deb12u1 ("GCC and plugin have incompatible versions,
# expected GCC 12.2.0, is 12.2.0"): the two differ only in the package version
# inside the configure arguments, not in the compiler's version, date or
# plugin interface. When the installed plugin refuses, a copy is made whose
# version check is passed over (its one call answered with true), and afl++
# is pointed at that copy through AFL_PATH. Any other plugin is used as is.
# AFL_DONT_OPTIMIZE: the build's own flags hold, not afl-cc's -g -O3.
set -euo pipefail
folder=${1:?usage: afl-compilers.sh <folder>}
afl_lib=/usr/lib/afl
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

loads() {  # loads <afl-path>: the plugin compiles a C file there
  local probe="$folder/probe"
  printf 'int main(void) { return 0; }\n' >"$probe.c"
  AFL_PATH=$1 AFL_QUIET=1 afl-gcc-fast -c "$probe.c" -o "$probe.o" >/dev/null 2>&1
  local ok=$?
  rm -f "$probe.c" "$probe.o"
  return $ok
}

command -v afl-gcc-fast >/dev/null || { echo "afl: afl-gcc-fast is missing (bash scripts/deps.sh installs afl++)"; exit 1; }
path=$afl_lib
if ! loads "$path"; then
  # 4.04c-4's plugin: the call to plugin_default_version_check at 0x68ae.
  known=67f4f5875c8f890083f4168ff47e97ff4c85e3d88452e3e0fea2ef5a2effb488
  if [ "$(sha256sum "$afl_lib/afl-gcc-pass.so" | cut -d' ' -f1)" != "$known" ]; then
    echo "afl: the GCC plugin in $afl_lib does not load with this GCC and is not the known 4.04c-4 build"
    exit 1
  fi
  path="$folder/lib"
  mkdir -p "$path"
  for f in "$afl_lib"/*; do ln -sfn "$f" "$path/$(basename "$f")"; done
  rm -f "$path/afl-gcc-pass.so"
  cp "$afl_lib/afl-gcc-pass.so" "$path/afl-gcc-pass.so"
  # call rel32 -> mov $1, %eax (both five bytes)
  printf '\xb8\x01\x00\x00\x00' | dd of="$path/afl-gcc-pass.so" bs=1 seek=$((0x68ae)) conv=notrunc status=none
  loads "$path" || { echo "afl: the GCC plugin does not load even past its version check"; exit 1; }
fi

write_compiler() {  # write_compiler <file> <afl compiler>: only when changed, so the compiler cache keeps its entries
  local text
  text=$(printf '#!/bin/sh\nAFL_PATH=%s AFL_QUIET=1 AFL_DONT_OPTIMIZE=1 exec %s "$@"\n' "$path" "$(command -v "$2")")
  if [ ! -f "$1" ] || [ "$(cat "$1")" != "$text" ]; then
    printf '%s\n' "$text" >"$1"
    chmod +x "$1"
  fi
}
write_compiler "$folder/afl-gcc" afl-gcc-fast
write_compiler "$folder/afl-g++" afl-g++-fast

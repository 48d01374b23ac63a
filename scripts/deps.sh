#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent and quiet: a second run with everything present does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git python3
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libglib2.0-dev-bin
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libidn2-dev
  libsecret-1-dev uuid-dev libarchive-dev libbrotli-dev libgmime-3.0-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the Debian package (make deb): its icons and its check
  librsvg2-bin lintian
  # run-time and test peers
  xvfb xauth openbox dbus dbus-x11 gnome-keyring libsecret-tools
  minisign zenity xdg-utils openssl ca-certificates x11-utils
  lsof procps util-linux tzdata
  # the installed package tried as a person would (scripts/package-test.sh):
  # the desktop's database trigger, clicks, screenshots, a private network
  desktop-file-utils xdotool x11-apps iproute2
  # coverage-guided fuzzing (make fuzz): afl-fuzz and its GCC plugin
  afl++
  # the simulation's coverage report (scripts/simulate.sh --coverage)
  gcovr
)
# The packages of the outside programs the Debian package depends on or
# recommends (packaging/programs.txt): the program runs them, and the
# package test's offline apt installs them as a person's apt would.
while read -r package; do
  packages+=("$package")
done < <(awk '!/^#/ && NF >= 4 && ($3 == "Depends" || $3 == "Recommends") { print $2 }' packaging/programs.txt | sort -u)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm come from Debian unless the machine already has them
# (a newer build that bundles npm conflicts with Debian's npm package).
if ! command -v npm >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Pinned test peers (Node.js 22 and the protocol SDK) from the lock file.
if [ -f tests/peers/package-lock.json ]; then
  stamp=tests/peers/node_modules/.installed-lock
  if ! cmp -s tests/peers/package-lock.json "$stamp" 2>/dev/null; then
    echo "deps: installing test peers"
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp tests/peers/package-lock.json "$stamp"
  fi
fi

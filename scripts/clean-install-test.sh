#!/usr/bin/env bash
# Installs the Debian package on a minimal Debian 12 as a person would and
# checks that it brings what the program runs: a debootstrap minbase root
# made from this machine's own apt sources (kept between runs), the package
# installed there with `apt-get install ./my-corvane_*.deb` (Recommends
# included, as apt installs them), then
#   - every library the program links loads,
#   - the package's control fields name every package of the table of
#     outside programs (packaging/programs.txt) in the table's field,
#   - every Depends and Recommends program of the table is on a person's PATH,
#   - the program maps its window under the harness's X server and ends on
#     SIGTERM.
# Each run works on a throw-away overlay of the kept root; nothing of the
# run stays in it.
#
#   scripts/clean-install-test.sh [build folder] [jobs]
#
# Not part of `make test`: a first run downloads a few hundred MB. Run it
# before a release and after a change to packaging/programs.txt. The root is
# kept in CORVANE_CLEAN_ROOT (default ~/.cache/my-corvane/clean-root); remove
# that folder to start from a fresh one. Needs root. Prints one PASS or FAIL
# line per check; the exit status is 1 when any failed. apt's output and the
# program's log stay in <build folder>/package/clean-install/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build} jobs=${2:-$(nproc)}
cache=${CORVANE_CLEAN_ROOT:-$HOME/.cache/my-corvane/clean-root}
# The person is nobody, whom both this machine and the root know: the
# harness's session bus, which runs here, admits only its own user.
readonly table=packaging/programs.txt suite=bookworm person_uid=65534

[ "$(id -u)" -eq 0 ] || { echo "clean-install: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }

source scripts/try-steps.sh

# The enabled apt sources of this machine, one file a line.
source_files() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && echo "$file"
  done
}

# The first Debian mirror these sources name for the suite.
mirror_of() {
  local file
  while read -r file; do
    case $file in
      *.sources)
        awk -v suite="$suite" '
          /^[[:space:]]*$/ { if (uri && found) { print uri; exit } uri = ""; found = 0; next }
          /^URIs:/ { uri = $2 }
          /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
          END { if (uri && found) print uri }' "$file" ;;
      *)
        awk -v suite="$suite" '$1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == suite) { print $i; exit }
          }' "$file" ;;
    esac
  done < <(source_files) | head -n1
}

# The table's rows whose field is one of the arguments: "program package".
rows_in() {
  local fields="$*"
  awk -v fields=" $fields " '!/^#/ && NF >= 4 && index(fields, " " $3 " ") { print $1, $2 }' "$table"
}

command -v debootstrap >/dev/null || {
  echo "clean-install: installing debootstrap"
  apt-get install -y debootstrap >/dev/null || { echo "clean-install: debootstrap could not be installed" >&2; exit 1; }
}

out="$build/package/clean-install"
mkdir -p "$out"
out=$(realpath "$out")
deb=$(bash scripts/deb.sh "$build" "$jobs" 2> "$out/deb.log" | tail -n1)
[ -f "$deb" ] || { echo "clean-install: no package was built" >&2; exit 1; }
echo "clean-install: $(basename "$deb")"

mirror=$(mirror_of)
[ -n "$mirror" ] || { echo "clean-install: no apt source of this machine names $suite" >&2; exit 1; }
if [ ! -f "$cache/root/.complete" ]; then
  echo "clean-install: debootstrap --variant=minbase $suite from $mirror into $cache/root (once)"
  rm -rf "$cache/root"
  mkdir -p "$cache"
  debootstrap --variant=minbase "$suite" "$cache/root" "$mirror" > "$out/debootstrap.log" 2>&1 ||
    { echo "clean-install: debootstrap failed; see $out/debootstrap.log" >&2; exit 1; }
  touch "$cache/root/.complete"
fi

# ---------------------------------------------------------------------------
# A throw-away overlay of the kept root, taken down on every exit.
scratch=$(mktemp -d)
root="$scratch/merged"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for mount in tmp/.X11-unix dev/pts dev sys proc; do
    mountpoint -q "$root/$mount" && umount -l "$root/$mount"
  done
  mountpoint -q "$root" && umount -l "$root"
  mountpoint -q "$scratch" && umount -l "$scratch"
  rm -rf "$scratch"
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$root"
mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
  { echo "clean-install: the overlay could not be mounted" >&2; exit 1; }
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# This machine's sources and the keyrings they name, in place of
# debootstrap's one line; no service starts in the root.
rm -f "$root/etc/apt/sources.list"
while read -r file; do
  cp "$file" "$root/etc/apt/sources.list.d/$(basename "$file" | sed 's/^sources.list$/machine.list/')"
  sed -n 's/^Signed-By:[[:space:]]*\(\/.*\)/\1/p; s/.*signed-by=\([^] ]*\).*/\1/p' "$file" | while read -r key; do
    [ -f "$key" ] && [ ! -f "$root$key" ] && install -D -m 644 "$key" "$root$key"
  done
done < <(source_files)
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

status=0
cp "$deb" "$root/tmp/"
if ! { in_root apt-get update && in_root apt-get install -y "/tmp/$(basename "$deb")"; } > "$out/apt.log" 2>&1; then
  echo "FAIL: apt-get install ./$(basename "$deb") on a minimal Debian 12 (see $out/apt.log)"
  tail -n 20 "$out/apt.log" | sed 's/^/  /'
  exit 1
fi
echo "PASS: apt-get install ./$(basename "$deb") on a minimal Debian 12 ($(grep -c '^Setting up' "$out/apt.log") packages set up)"

missing=$(in_root ldd /usr/bin/my-corvane | grep 'not found')
check "every library /usr/bin/my-corvane links loads" [ -z "$missing" ] || { status=1; echo "$missing" | sed 's/^/  /'; }

# Each package of the table in the field the table gives it.
unnamed=()
while read -r program package field; do
  [ "$field" = Essential ] && continue
  dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" ||
    unnamed+=("$program ($package, $field)")
done < <(awk '!/^#/ && NF >= 4 { print $1, $2, $3 }' "$table")
check "the package's Depends, Recommends and Suggests name every package of the table" [ ${#unnamed[@]} -eq 0 ] ||
  { status=1; printf '  not named: %s\n' "${unnamed[@]}"; }

absent=()
while read -r program package; do
  in_root /bin/sh -c "PATH=/usr/local/bin:/usr/bin:/bin command -v '$program'" >/dev/null || absent+=("$program ($package)")
done < <(rows_in Depends Recommends)
check "every Depends and Recommends program of the table is on a person's PATH: $(rows_in Depends Recommends | cut -d' ' -f1 | xargs)" \
  [ ${#absent[@]} -eq 0 ] || { status=1; printf '  missing: %s\n' "${absent[@]}"; }

# The person's session: the harness's X server and session bus, the
# program's platform a page on the loopback. The program runs in a network
# of its own, so that it reaches nothing outside this machine.
install -d -m 700 -o "$person_uid" -g "$person_uid" "$root/home/person" "$root/tmp/person-run"
mkdir -p "$root/tmp/.X11-unix" "$scratch/site"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
printf '<!doctype html><title>My Corvane</title><p>clean install</p>\n' > "$scratch/site/index.html"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 & pids+=($!)
wait_for 15 test -s "$scratch/display" || { echo "FAIL: the harness's X server starts"; exit 1; }
display=":$(head -n1 "$scratch/display")"
setpriv --reuid="$person_uid" --regid="$person_uid" --clear-groups \
  dbus-daemon --session --nofork --address="unix:path=$root/tmp/person-run/bus" >/dev/null 2>&1 & pids+=($!)
wait_for 15 test -S "$root/tmp/person-run/bus" || { echo "FAIL: the harness's session bus starts"; exit 1; }

run_program() {
  ip link set lo up
  python3 -m http.server --bind 127.0.0.1 --directory "$scratch/site" 8765 >/dev/null 2>&1 &
  local server=$!
  chroot --userspec="$person_uid:$person_uid" "$root" /usr/bin/env -i \
    HOME=/home/person USER=nobody LOGNAME=nobody SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin \
    DISPLAY="$display" XDG_RUNTIME_DIR=/tmp/person-run DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/person-run/bus \
    NO_AT_BRIDGE=1 MY_CORVANE_URL=http://127.0.0.1:8765/ MY_CORVANE_UPDATE_URL=http://127.0.0.1:8765/latest.json \
    /usr/bin/my-corvane > "$out/program.log" 2>&1 &
  local program=$!
  local window
  window=$(DISPLAY=$display timeout 120 xdotool search --sync --onlyvisible --name '^My Corvane$' 2>/dev/null | head -n1)
  local mapped=1
  [ -n "$window" ] && mapped=0
  kill -TERM "$program" 2>/dev/null
  local ended=0
  wait_for 60 eval '! kill -0 "$program" 2>/dev/null' || ended=1
  wait "$program" 2>/dev/null
  local code=$?
  kill "$server" 2>/dev/null
  echo "$mapped $ended $code"
}
export -f run_program wait_for
export root scratch display out person_uid
read -r mapped ended code < <(unshare --net bash -c run_program)
check "my-corvane maps its window under the harness's X server" [ "$mapped" -eq 0 ] ||
  { status=1; tail -n 20 "$out/program.log" | sed 's/^/  /'; }
check "my-corvane ends on SIGTERM (exit status $code)" [ "$ended" -eq 0 ] ||
  { status=1; tail -n 20 "$out/program.log" | sed 's/^/  /'; }
exit $status

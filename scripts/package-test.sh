#!/usr/bin/env bash
# Builds the Debian package of the plain build in the folder given (default
# build) and tries it as a person would, on a throw-away copy of this
# computer: a mount namespace whose root is an overlay over / with its
# changes in memory, a network of its own (loopback only, so apt can only use
# what is installed) and a process tree of its own (everything started there
# ends with it). Nothing reaches the machine's own root.
#
#   scripts/package-test.sh [build folder] [jobs]
#
# Each check prints one PASS or FAIL line; the exit status is 1 when any
# failed. Screenshots, the program's log and apt's output stay in
# <build folder>/package/test/. Needs root and dpkg; elsewhere it says it
# skipped and succeeds.
set -uo pipefail

self=$(realpath "$0")
readonly entry_name="My Corvane.desktop"
readonly code="package-test-code"

# check and wait_for.
source "$(dirname "$self")/try-steps.sh"

# The person's steps read the screen through this: the page's colours
# counted in a rectangle of an XWD screenshot of the root window (count), or
# that rectangle kept as a PNG picture (png).
screen_tool() {
  python3 - "$@" <<'PY'
import json, struct, sys, zlib

def read_xwd(data, x0, y0, w, h, step):
    """The pixels of a rectangle, every step-th one each way, as rows of (r, g, b)."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    size = bits_per_pixel // 8
    if size not in (3, 4):
        sys.exit(f"screen: {bits_per_pixel} bits per pixel")
    # Least significant byte first: blue, green, red (then padding).
    r, g, b = (2, 1, 0) if byte_order == 0 else (size - 3, size - 2, size - 1)
    start = header_size + ncolors * 12
    rows = []
    for y in range(y0, min(y0 + h, height), step):
        line = start + y * bytes_per_line
        rows.append([(data[at + r], data[at + g], data[at + b])
                     for at in range(line + x0 * size, line + min(x0 + w, width) * size, step * size)])
    return rows

def write_png(path, rows):
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

def near(pixel, colour, slack=3):
    return all(abs(a - b) <= slack for a, b in zip(pixel, colour))

mode, shot = sys.argv[1], sys.argv[2]
x0, y0, w, h = (int(value) for value in sys.argv[3:7])
# Every third pixel each way is plenty to count colours.
step = 1 if mode == "png" else 3
with open(shot, "rb") as source:
    rows = read_xwd(source.read(), x0, y0, w, h, step)
if mode == "png":
    if rows and rows[0]:
        write_png(sys.argv[7], rows)
    sys.exit(0)
# The main page's colours (web/redezidid/app.css): its background, its light
# text, and the fill of its sign-in button.
background, button = (10, 13, 17), (26, 35, 48)
counts = {"background": 0, "ink": 0, "button": 0, "samples": 0}
box = [w, h, -1, -1]
for y, row in enumerate(rows):
    for x, pixel in enumerate(row):
        counts["samples"] += 1
        if near(pixel, background):
            counts["background"] += 1
        elif near(pixel, button, 1):
            counts["button"] += 1
            box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
        elif sum(pixel) > 3 * 150:
            counts["ink"] += 1
if counts["button"]:
    counts["button_at"] = [x0 + step * (box[0] + box[2]) // 2, y0 + step * (box[1] + box[3]) // 2]
print(json.dumps(counts))
PY
}

# ---------------------------------------------------------------------------
# Inside the throw-away root: the steps a person takes.

person_env() {
  export HOME=/tmp/person XDG_RUNTIME_DIR=/tmp/person/run
  export DISPLAY DBUS_SESSION_BUS_ADDRESS
  [ -f "$HOME/display" ] && DISPLAY=":$(head -n1 "$HOME/display")"
  [ -f "$HOME/bus" ] && DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$HOME/bus")
  base="http://127.0.0.1:$(cat "$HOME/port" 2>/dev/null)"
}

# Status 2 when the package did not install, 1 when a check of it failed.
root_install() {
  local deb=$1 status=0
  cd /tmp/package || return 1
  # Folders of the package that the computer already has stay after removal.
  dpkg-deb -c "$deb" | awk '{print substr($0, index($0, "./") + 1)}' | sed 's|/$||' | while read -r path; do
    [ -d "$path" ] && echo "$path"
  done > dirs-before
  apt-get install -y "./$(basename "$deb")" > apt-install.log 2>&1
  local installed=$?
  check "apt-get install ./$(basename "$deb") installs it, every dependency already on this computer" \
    eval '[ $installed -eq 0 ] && grep -q " 1 newly installed" apt-install.log' || { cat apt-install.log; return 2; }
  dpkg -L my-corvane > installed-files
  local missing=()
  for path in /usr/bin/my-corvane "/usr/share/applications/$entry_name" \
      /usr/share/icons/hicolor/scalable/apps/my-corvane.svg \
      /usr/share/doc/my-corvane/{copyright,changelog.gz,README.md}; do
    [ -f "$path" ] || missing+=("$path")
  done
  for size in 16 22 24 32 48 64 128 256 512; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/my-corvane.png" ] || missing+=("${size}x${size} icon")
  done
  [ "$(man -w my-corvane 2>/dev/null)" = /usr/share/man/man1/my-corvane.1.gz ] || missing+=("the manual page")
  check "it installs the program, its desktop entry, its icons, its manual page and its papers" \
    eval '[ ${#missing[@]} -eq 0 ] || { echo "  missing: ${missing[*]}"; false; }' || status=1
  local entry="/usr/share/applications/$entry_name"
  check "the desktop entry is valid and hands a corvane: link to /usr/bin/my-corvane" \
    eval 'desktop-file-validate "$entry" && grep -qx "Exec=/usr/bin/my-corvane %u" "$entry" &&
      grep -qx "MimeType=x-scheme-handler/corvane;" "$entry"' || status=1
  return $status
}

# The platform the program is pointed at: answers the sign-in exchange and
# notes every request; anything else is a 404.
start_platform() {
  python3 - "$HOME/port" "$HOME/platform.log" <<'PY' &
import http.server, json, sys
port_file, log_file = sys.argv[1], sys.argv[2]
class Platform(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with open(log_file, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path.split("?")[0], "body": body}) + "\n")
        if self.command == "POST" and self.path == "/api/auth/exchange":
            status, reply = 200, {"status": True, "data": {"access_token": "package-access", "refresh_token": "package-refresh",
                                                        "user": {"id": 7, "email": "person@example.com"}}}
        else:
            status, reply = 404, {"status": False}
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Platform)
with open(port_file + ".part", "w") as out:
    out.write(str(server.server_address[1]))
import os; os.rename(port_file + ".part", port_file)
server.serve_forever()
PY
}

exchanged() {
  grep -qF "\"path\": \"/api/auth/exchange\", \"body\": \"{\\\"code\\\":\\\"$code\\\"}\"" "$HOME/platform.log" 2>/dev/null
}

program_log() { cat "$HOME/.local/share/com.harbrook.redezidid/logs/my-corvane.log" 2>/dev/null; }
logged() { program_log | grep -qF "$1"; }

# A screenshot of the main window: counts of the page's colours as JSON,
# and the last one kept as <name>.png.
look() {  # look <name>
  xwd -root -silent -out "/tmp/package/$1.xwd" &&
    screen_tool count "/tmp/package/$1.xwd" "$wx" "$wy" "$ww" "$wh"
}
keep_look() { [ -f "/tmp/package/$1.xwd" ] && screen_tool png "/tmp/package/$1.xwd" "$wx" "$wy" "$ww" "$wh" "/tmp/package/$1.png"; }
# The page with its Sign in button, or (signed in) without it.
page_shows() {  # page_shows <name> sign-in|signed-in
  seen=$(look "$1") || return 1
  python3 -c 'import json,sys
c = json.loads(sys.argv[1])
button = c["button"] > 30 if sys.argv[2] == "sign-in" else c["button"] == 0
sys.exit(not (c["background"] > c["samples"] // 2 and c["ink"] > 20 and button))' "$seen" "$2"
}

root_person() {
  local status=0
  pids=()
  rm -rf /tmp/person && mkdir -p /tmp/person/run /tmp/person/.config /tmp/person/.local/share/applications
  chmod 700 /tmp/person/run
  person_env
  trap 'kill "${pids[@]}" 2>/dev/null' EXIT

  start_platform; pids+=($!)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$HOME/display" >/dev/null 2>&1 & pids+=($!)
  dbus-daemon --session --nofork --print-address=1 > "$HOME/bus" 2>/dev/null & pids+=($!)
  wait_for 15 test -s "$HOME/port" && wait_for 15 test -s "$HOME/display" && wait_for 15 test -s "$HOME/bus" ||
    { echo "FAIL: the private display, bus and platform start"; return 1; }
  person_env
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$HOME/keyring.log" &
  pids+=($!)
  keyring_ready() {
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection
  }
  wait_for 60 keyring_ready || { echo "FAIL: the keyring starts"; return 1; }
  # The person's browser notes what it was asked to open.
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> /tmp/person/opened\n' > "$HOME/browser" && chmod +x "$HOME/browser"
  printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=/tmp/person/browser %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    > "$HOME/.local/share/applications/browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=browser.desktop\nx-scheme-handler/https=browser.desktop\n' \
    > "$HOME/.config/mimeapps.list"

  # Root runs WebKit's web process only without its sandbox; the platform
  # is the local one; the start-up's clean-up pass only reports, so that what
  # the package leaves behind is all the file check below sees.
  export MY_CORVANE_API_BASE=$base MY_CORVANE_UPDATE_URL=$base/downloads/redezidid/latest.json \
    NO_AT_BRIDGE=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 REDEZIDID_HOUSEKEEPING_DRY_RUN=1
  (cd "$HOME" && exec my-corvane) > "$HOME/program.out" 2>&1 &
  local program=$!
  pids+=($program)
  local window
  window=$(timeout 120 xdotool search --sync --onlyvisible --name '^My Corvane$' | head -n1)
  eval "$(xdotool getwindowgeometry --shell "${window:-0}" 2>/dev/null | sed 's/^/window_/')"
  wx=${window_X:-0} wy=${window_Y:-0} ww=${window_WIDTH:-0} wh=${window_HEIGHT:-0}
  check "my-corvane from the PATH (/usr/bin/my-corvane) opens its main window and paints its page" \
    eval '[ "$(readlink "/proc/$program/exe")" = /usr/bin/my-corvane ] && [ -n "$window" ] &&
      wait_for 90 page_shows main-page sign-in' || { echo "  screen: ${seen:-none}"; status=1; }
  keep_look main-page
  # The desktop matches a window to its entry by the window's instance name.
  local instance wm_class
  instance=$(xprop -id "${window:-0}" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = "\([^"]*\)".*/\1/p')
  wm_class=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$entry_name")
  check "its window's class is the desktop entry's StartupWMClass, so the desktop shows it as that entry" \
    eval '[ -n "$instance" ] && [ "$instance" = "$wm_class" ]' || { echo "  window: '$instance', entry: '$wm_class'"; status=1; }

  local button_at
  button_at=$(python3 -c 'import json,sys; print(*(json.loads(sys.argv[1]) or {}).get("button_at", [0, 0]))' "${seen:-null}")
  # shellcheck disable=SC2086
  xdotool mousemove --sync $button_at click 1
  local sign_in_page="$base/auth?redirect=%2Fworkspaces%2Fdesktop-auth.html"
  check "its Sign in button opens the platform's sign-in page in the person's browser" \
    wait_for 30 grep -sqxF "$sign_in_page" "$HOME/opened" || status=1

  local handler
  handler=$(xdg-mime query default x-scheme-handler/corvane)
  check "xdg-mime query default x-scheme-handler/corvane names \"$entry_name\"" \
    test "$handler" = "$entry_name" || { echo "  it names: '$handler'"; status=1; }

  # What the sign-in page makes the browser do at its end.
  gio open "corvane://auth?code=$code" > "$HOME/gio.out" 2>&1
  check "gio open corvane://auth?code=… reaches the running program, which exchanges the code" \
    eval 'wait_for 60 exchanged && logged "second launch: 2 arguments"' ||
    { cat "$HOME/gio.out"; status=1; }
  check "the program signs in and its page shows it" \
    eval 'wait_for 60 logged "auth: signed in through the browser handoff" && wait_for 30 page_shows signed-in signed-in' ||
    { echo "  screen: ${seen:-none}"; status=1; }
  keep_look signed-in

  local unit="$HOME/.config/systemd/user/my-corvane-headless.service"
  my-corvane --headless --install-service > "$HOME/install-service.out" 2>&1
  check "my-corvane --headless --install-service writes a unit starting /usr/bin/my-corvane" \
    grep -sqxF 'ExecStart="/usr/bin/my-corvane" --headless' "$unit" ||
    { cat "$HOME/install-service.out" "$unit" 2>/dev/null; status=1; }

  kill -TERM "$program" 2>/dev/null
  check "the program ends on SIGTERM" wait_for 60 eval '! kill -0 "$program" 2>/dev/null' || status=1
  return $status
}

root_remove() {
  local status=0
  cd /tmp/package || return 1
  apt-get remove -y my-corvane > apt-remove.log 2>&1
  local removed=$? left=()
  while read -r path; do
    [ "$path" = "/." ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    [ -d "$path" ] && grep -qxF "$path" dirs-before && continue
    left+=("$path")
  done < installed-files
  check "apt-get remove my-corvane takes every file of the package away" \
    eval '[ $removed -eq 0 ] && [ ${#left[@]} -eq 0 ]' || { echo "  left: ${left[*]}"; cat apt-remove.log; status=1; }
  # With no configuration files of its own, the removal leaves dpkg nothing
  # to purge; a purge is asked for only where a record is left.
  local purged=0
  if dpkg-query -W my-corvane > /dev/null 2>&1; then
    apt-get purge -y my-corvane > apt-purge.log 2>&1 || purged=$?
  fi
  check "after apt-get purge my-corvane dpkg holds no record of it" \
    eval '[ $purged -eq 0 ] && ! dpkg-query -W my-corvane > /dev/null 2>&1 && ! ls /var/lib/dpkg/info/my-corvane.* > /dev/null 2>&1' ||
    { cat apt-purge.log 2>/dev/null; status=1; }
  return $status
}

# ---------------------------------------------------------------------------
# The namespace: the overlay root, and what the package changed in it.

# Every file the overlay's upper layer holds (new or changed), with its digest.
upper_files() {
  (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | while read -r path; do
    if [ -f "$path" ]; then echo "$path $(sha256sum < "$path" | cut -c1-16)"; else echo "$path link"; fi
  done | LC_ALL=C sort)
}

namespace_main() {
  local deb=$1 mnt=$2 keep=$3 status=0
  mount -t tmpfs -o mode=755 tmpfs "$mnt" || return 1
  mkdir "$mnt/upper" "$mnt/work" "$mnt/root"
  local root="$mnt/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$mnt/upper,workdir=$mnt/work" "$root" || return 1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$root/run" && mkdir -p "$root/run/lock"
  ip link set lo up
  mkdir -m 755 "$root/tmp/package"
  cp "$self" "$root/tmp/package/package-test.sh"
  cp "$(dirname "$self")/try-steps.sh" "$root/tmp/package/try-steps.sh"
  install -m 644 "$deb" "$root/tmp/package/"
  local before
  before=$(upper_files "$mnt/upper")

  in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash /tmp/package/package-test.sh --root "$@"
  }
  in_root install "/tmp/package/$(basename "$deb")"
  local installed=$?
  [ $installed -eq 0 ] || status=1
  if [ $installed -ne 2 ]; then
    in_root person || status=1
    in_root remove || status=1
  fi

  # What is new or changed in the root since before the install: apt's and
  # dpkg's own records and the desktop's caches, none naming the program.
  # man-db's trigger adds a page to its index but leaves a removed one to
  # its daily purge, which runs here as that job runs it; the index, which
  # may keep the page's bytes in its free space, counts as clean when
  # whatis no longer finds the page.
  local man=(chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  "${man[@]}" mandb --quiet > /dev/null 2>&1
  local man_left=0
  "${man[@]}" whatis my-corvane > /dev/null 2>&1 && man_left=1
  local after left=()
  after=$(upper_files "$mnt/upper")
  while read -r path digest; do
    case "$path" in
      var/log/*|var/cache/apt/*|var/cache/debconf/*-old|var/lib/dpkg/*-old) continue ;;
      var/cache/man/*)
        [ $man_left -eq 1 ] && left+=("/$path (whatis still finds my-corvane)")
        continue ;;
    esac
    if [[ "$path" == *corvane* ]] || { [ -f "$mnt/upper/$path" ] && grep -qai corvane "$mnt/upper/$path"; }; then
      left+=("/$path")
    fi
  done < <(LC_ALL=C comm -13 <(echo "$before") <(echo "$after"))
  check "after the purge nothing on the computer names the program (only apt's and dpkg's logs do)" \
    eval '[ ${#left[@]} -eq 0 ]' || { echo "  left: ${left[*]}"; status=1; }
  LC_ALL=C comm -13 <(echo "$before") <(echo "$after") | cut -d' ' -f1 > "$root/tmp/package/changed-files"

  mkdir -p "$keep"
  cp "$root"/tmp/package/*.png "$root"/tmp/package/*.log "$root"/tmp/package/changed-files "$keep/" 2>/dev/null
  cp "$root"/tmp/person/{program.out,platform.log,install-service.out} "$keep/" 2>/dev/null
  cp "$root/tmp/person/.local/share/com.harbrook.redezidid/logs/my-corvane.log" "$keep/" 2>/dev/null
  return $status
}

# ---------------------------------------------------------------------------

main() {
  cd "$(dirname "$self")/.." || exit 1
  local build=${1:-build} jobs=${2:-$(nproc)}
  if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null 2>&1; then
    echo "package test: skipped (it needs root and dpkg: the package is installed in a mount namespace)"
    exit 0
  fi
  local out log status=0
  out=$(mktemp -d)
  log="$out/checks"
  trap 'rm -rf "$out"' EXIT

  echo "package test: building the package in $build"
  bash scripts/deb.sh "$build" "$jobs" | tee "$out/deb.out"
  local built=${PIPESTATUS[0]} deb
  deb=$(tail -n1 "$out/deb.out")
  {
    check "make deb builds the package ($(basename "$deb"))" test -f "$deb" || exit 1
    check "lintian reports no error and no warning for it" test "$built" -eq 0
  } | tee -a "$log"

  if [ -f "$deb" ]; then
    mkdir -p "$out/mnt"
    local keep
    keep="$(realpath "$build")/package/test"
    rm -rf "$keep"
    unshare --mount --net --pid --fork --propagation private \
      bash "$self" --namespace "$deb" "$out/mnt" "$keep" 2>&1 | tee -a "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  fi
  local passed failed
  passed=$(grep -c '^PASS: ' "$log")
  failed=$(grep -c '^FAIL: ' "$log")
  if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]; then
    echo "package test: all $passed checks passed (files in $build/package/test)"
  else
    echo "package test: $failed of $((passed + failed)) checks failed (files in $build/package/test)"
    status=1
  fi
  exit $status
}

case "${1:-}" in
  --namespace) shift; namespace_main "$@" ;;
  --root)
    shift; phase=$1; shift
    case "$phase" in
      install) root_install "$@" ;;
      person) root_person ;;
      remove) root_remove ;;
    esac ;;
  *) main "$@" ;;
esac

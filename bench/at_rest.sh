#!/usr/bin/env bash
# The program at rest and its first paint, each beside the floor: one bare
# GTK 3 window with one WebKitGTK 4.1 view of the main window's size showing
# the same page from a file (bench/bare_window.c).
#
#   bench/at_rest.sh [build folder]       (default: build, the plain build)
#
# Everything runs under a private Xvfb of the main window's size, a private
# session bus and an unlocked keyring with nothing in it, in a temporary HOME
# and XDG folders, so nothing of this machine's is read or touched; nobody
# is signed in and no session runs. The platform and update addresses point
# at a closed port of 127.0.0.1, so nothing leaves the machine.
#
# First paint: exec to the page's background and heading showing (pixel
# polling by bench/paint_probe.c), in interleaved pairs, the side that goes
# first turning; after one unmeasured start of each. Beside it, its steps:
# the dynamic loader of each side, where ours' start stands when setup
# begins, when it resolves the document and when the main window is built,
# and for both when the web engine's first helper starts and how long the
# page takes from there.
# At rest: both started side by side, measured REST_SECONDS after start:
# private memory (Private_* of smaps_rollup) and Pss, for the first process
# alone and with the web engine's helper processes (its whole process
# group), thread counts, and voluntary wake-ups per second (voluntary
# context switches summed over every thread, over WAKE_SECONDS).
# Each figure: ours, the floor, the ratio (medians over the rounds). Then
# the wake-ups per thread name of each side's first process, and the rate
# the program's periodic work at rest needs, with its terms, beside ours.
#
# Settings (environment): PAINT_ROUNDS (7), REST_ROUNDS (5), REST_SECONDS
# (60), WAKE_SECONDS (20).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
program=$build/my-corvane
bare=$build/bench/bare_window
probe=$build/bench/paint_probe
for tool in "$program" "$bare" "$probe"; do
  [ -x "$tool" ] || { echo "at_rest: $tool is missing; build my-corvane, bare_window and paint_probe" >&2; exit 2; }
done
for tool in Xvfb dbus-daemon gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "at_rest: $tool is not installed" >&2; exit 2; }
done

paint_rounds=${PAINT_ROUNDS:-7}
rest_rounds=${REST_ROUNDS:-5}
rest_seconds=${REST_SECONDS:-60}
wake_seconds=${WAKE_SECONDS:-20}
width=1280 height=800   # src/app/setup.h: main_size
# The page is painted once its background shows at both ends of the window
# and its heading's text (web/redezidid/app.css) in the middle. The
# background alone would not do: the program's window has the page's
# colour before any page is painted.
painted=(at:0a0d11:20,$((height / 2)) at:0a0d11:$((width - 20)),$((height - 20))
         in:edf2f7:$((width / 2 - 200)),$((height / 2 - 120)),400,240)

root=$(mktemp -d /tmp/at-rest-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

# ---- a private desktop

exec 3< <(Xvfb -displayfd 1 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
pids+=("$xvfb_pid")
read -r -t 10 display_number <&3 || { echo "at_rest: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$display_number"
unset WAYLAND_DISPLAY

export HOME=$root/home
export XDG_DATA_HOME=$HOME/data XDG_CONFIG_HOME=$HOME/config XDG_CACHE_HOME=$HOME/cache
export XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

bus_info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
pids+=("$(sed -n 2p <<<"$bus_info")")
unset GNOME_KEYRING_CONTROL
printf 'at-rest' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.05
done

export NO_AT_BRIDGE=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export MY_CORVANE_API_BASE=http://127.0.0.1:9 MY_CORVANE_UPDATE_URL=http://127.0.0.1:9/latest.json
unset MY_CORVANE_URL MY_CORVANE_MCP_HANDLE REDEZIDID_WORK G_RESOURCE_OVERLAYS

# The floor's page: the main page's own files, read from disk.
page=$root/page
mkdir -p "$page"
cp "$source_dir"/web/redezidid/{index.html,app.css,app.js} "$page"/
page_uri=file://$page/index.html

ours=("$program")
floor=("$bare" "$page_uri")

# ---- helpers

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "nan"; else printf "%.2f", a / b }'; }

# The processes of one group (the side's first process leads it).
group_members() { ps -e -o pid=,pgid= | awk -v g="$1" '$2 == g { print $1 }'; }

# kB of Private_* and of Pss of the given processes together.
memory_of() {
  local private=0 pss=0 p
  for p in "$@"; do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    read -r a b < <(awk '/^Private_/ { v += $2 } /^Pss:/ { s = $2 } END { print v + 0, s + 0 }' "/proc/$p/smaps_rollup")
    private=$((private + a)) pss=$((pss + b))
  done
  echo "$private $pss"
}

threads_of() {
  local n=0 p
  for p in "$@"; do [ -d "/proc/$p/task" ] && n=$((n + $(ls "/proc/$p/task" | wc -l))); done
  echo "$n"
}

# "tid switches name" for every thread of the given processes.
switches_of() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk -v t="${t##*/}" '/^Name:/ { sub(/^Name:[ \t]*/, ""); n = $0; gsub(/ /, "_", n) }
        /^voluntary_ctxt_switches/ { print t, $2, n }' "$t/status" 2>/dev/null || true
    done
  done
}

# "name threads wake-ups-per-second" for each thread name of the first
# process between two snapshots, counted as wakes_between does.
wakes_by_name() {  # first snapshot, second snapshot
  awk -v s="$wake_seconds" 'NR == FNR { before[$1] = $2; next }
    { d[$3] += $2 - ($1 in before ? before[$1] : 0); n[$3]++ }
    END { for (k in d) printf "%s %d %.3f\n", k, n[k], d[k] / s }' <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}

# Wake-ups per second between two snapshots: threads that ended meanwhile
# are left out, threads that began count from zero.
wakes_between() {  # first snapshot, second snapshot
  awk -v s="$wake_seconds" 'NR == FNR { before[$1] = $2; next }
    { total += $2 - ($1 in before ? before[$1] : 0) }
    END { printf "%.2f", total / s }' <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}

stop_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ---- first paint

# Each start's steps, in ms after exec: the dynamic loader's own time (its
# statistics, in TSC cycles), and for ours the time-stamped lines of its
# log that close each step of the start: its first line, written as setup
# opens the log (the loader, the context build, the framework with its
# display and bus name), "document:" (the states setup registers before
# the main window), "auth: restoring" (spawned as setup ends: the main
# window built). For both sides, when the web engine's first helper process
# starts (the birth of its statistics file) and the time from there to the
# paint: the web process, the page (ours: the asset-scheme page with its
# bridge scripts) and the first frame.
loader_debug=$root/loader
mkdir -p "$loader_debug"
tsc_mhz=$(awk -F': *' '/^cpu MHz/ { print $2; exit }' /proc/cpuinfo)
log_file() { find "$XDG_DATA_HOME" -name my-corvane.log 2>/dev/null | head -n 1; }

# ms of the loader for the given pid, from its statistics file.
loader_ms() {
  awk -v mhz="$tsc_mhz" '/total startup time in dynamic loader/ { printf "%.1f", $(NF - 1) / (mhz * 1e3); exit }' \
    "$loader_debug/statistics.$1" 2>/dev/null || true
}

# Where the last start in the log stood, in ms after exec: setup begun, the
# document resolved, the main window built.
log_steps() {  # exec time (ms since the epoch)
  local log
  log=$(log_file)
  [ -n "$log" ] || { echo "nan nan nan"; return; }
  awk -v exec_ms="$1" '
    function at(stamp,   t) {  # ms of the UTC day, from 2026-12-19T18:15:55.251Z
      t = substr(stamp, 12, 12)
      return ((substr(t, 1, 2) * 60 + substr(t, 4, 2)) * 60 + substr(t, 7, 6)) * 1000
    }
    function since(stamp,   d) { d = at(stamp) - exec_day; if (d < -43200000) d += 86400000; return d }
    BEGIN { exec_day = exec_ms % 86400000 }
    / my-corvane .* starting$/ { first = since($1); document = "nan"; window = "nan" }
    / document: / && document == "nan" { document = since($1) }
    / auth: restoring session/ && window == "nan" { window = since($1) }
    END { printf "%s %s %s\n", first == "" ? "nan" : first, document == "" ? "nan" : document, window == "" ? "nan" : window }
  ' "$log"
}

# ms after exec when the web engine's first helper process started: the
# birth of the first statistics file after the side's own whose process
# loaded the engine (tens of thousands of relocations; the program's own
# short-lived children, a shell or ps, have a few hundred).
engine_ms() {  # side's pid, exec time
  local f
  for f in "$loader_debug"/statistics.*; do
    [ "${f##*.}" -gt "$1" ] || continue
    if awk '/number of relocations:/ { exit !($NF >= 10000) }' "$f"; then stat -c %.9W "$f"; fi
  done | sort -g | awk -v exec_ms="$2" 'NR == 1 && $1 > 0 { printf "%.1f", $1 * 1e3 - exec_ms }'
}

declare -a paint_ours paint_floor loader_ours loader_floor engine_ours engine_floor page_ours page_floor
declare -a step_first step_document step_window
paint_once() {  # side name, command...
  local side=$1; shift
  local line took pid exec_ms engine
  line=$(LD_DEBUG=statistics LD_DEBUG_OUTPUT=$loader_debug/statistics "$probe" 60 "${painted[@]}" -- "$@" 2>/dev/null) ||
    { echo "at_rest: $side never painted its page" >&2; exit 1; }
  read -r _ took _ pid _ exec_ms <<<"$line"
  engine=$(engine_ms "$pid" "$exec_ms")
  eval "paint_$side+=($took) loader_$side+=($(loader_ms "$pid"))"
  if [ -n "$engine" ]; then
    eval "engine_$side+=($engine) page_$side+=($(awk -v a="$took" -v b="$engine" 'BEGIN { printf "%.1f", a - b }'))"
  fi
  if [ "$side" = ours ]; then
    read -r first document window < <(log_steps "$exec_ms")
    step_first+=("$first") step_document+=("$document") step_window+=("$window")
  fi
  rm -f "$loader_debug"/statistics.*
}
paint_once ours "${ours[@]}"
paint_once floor "${floor[@]}"
paint_ours=() paint_floor=() loader_ours=() loader_floor=() engine_ours=() engine_floor=() page_ours=() page_floor=()
step_first=() step_document=() step_window=()
for round in $(seq "$paint_rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    paint_once ours "${ours[@]}"
    paint_once floor "${floor[@]}"
  else
    paint_once floor "${floor[@]}"
    paint_once ours "${ours[@]}"
  fi
done

# ---- at rest

declare -a rest_private_ours rest_private_floor rest_pss_ours rest_pss_floor
declare -a tree_private_ours tree_private_floor tree_pss_ours tree_pss_floor
declare -a threads_ours threads_floor tree_threads_ours tree_threads_floor
declare -a wakes_ours wakes_floor tree_wakes_ours tree_wakes_floor
by_name=$root/wakes-by-name   # "side round name threads rate"
for round in $(seq "$rest_rounds"); do
  setsid "${ours[@]}" >/dev/null 2>&1 &
  ours_pid=$!
  setsid "${floor[@]}" >/dev/null 2>&1 &
  floor_pid=$!
  pids+=("$ours_pid" "$floor_pid")
  sleep "$rest_seconds"
  for side in ours floor; do
    pid_var=${side}_pid
    pid=${!pid_var}
    kill -0 "$pid" 2>/dev/null || { echo "at_rest: $side ended before it was measured" >&2; exit 1; }
    mapfile -t tree < <(group_members "$pid")
    read -r private pss < <(memory_of "$pid")
    read -r tree_private tree_pss < <(memory_of "${tree[@]}")
    eval "rest_private_$side+=($private) rest_pss_$side+=($pss)"
    eval "tree_private_$side+=($tree_private) tree_pss_$side+=($tree_pss)"
    eval "threads_$side+=($(threads_of "$pid")) tree_threads_$side+=($(threads_of "${tree[@]}"))"
    printf -v "wake_start_$side" '%s' "$(switches_of "$pid")"
    printf -v "tree_wake_start_$side" '%s' "$(switches_of "${tree[@]}")"
    eval "tree_$side=(\"\${tree[@]}\")"
  done
  sleep "$wake_seconds"
  for side in ours floor; do
    pid_var=${side}_pid
    tree_var="tree_${side}[@]"
    start_var=wake_start_$side
    tree_start_var=tree_wake_start_$side
    now_switches=$(switches_of "${!pid_var}")
    eval "wakes_$side+=($(wakes_between "${!start_var}" "$now_switches"))"
    wakes_by_name "${!start_var}" "$now_switches" | sed "s/^/$side $round /" >>"$by_name"
    eval "tree_wakes_$side+=($(wakes_between "${!tree_start_var}" "$(switches_of "${!tree_var}")"))"
  done
  stop_group "$ours_pid"
  stop_group "$floor_pid"
done

# ---- report

row() {  # label, unit, ours values, floor values (space separated)
  local o f
  o=$(tr ' ' '\n' <<<"$3" | median)
  f=$(tr ' ' '\n' <<<"$4" | median)
  printf '%-34s %12s %12s %8s   %s\n' "$1" "$o" "$f" "$(ratio "$o" "$f")" "$2"
}
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $paint_rounds paint pairs, $rest_rounds rest rounds of ${rest_seconds} s + ${wake_seconds} s"
printf '%-34s %12s %12s %8s\n' "figure (median)" ours floor ratio
row "first paint" ms "${paint_ours[*]}" "${paint_floor[*]}"
row "  dynamic loader" ms "${loader_ours[*]}" "${loader_floor[*]}"
step() {  # label, ours' values (ms after exec)
  printf '%-34s %12s %12s %8s   %s\n' "$1" "$(tr ' ' '\n' <<<"$2" | median)" "" "" "ms after exec"
}
step "  ours: setup begins" "${step_first[*]}"
step "  ours: document resolved" "${step_document[*]}"
step "  ours: main window built" "${step_window[*]}"
row "  web engine's first helper starts" "ms after exec" "${engine_ours[*]}" "${engine_floor[*]}"
row "  from there to the paint" ms "${page_ours[*]}" "${page_floor[*]}"
row "private memory, first process" kB "${rest_private_ours[*]}" "${rest_private_floor[*]}"
row "Pss, first process" kB "${rest_pss_ours[*]}" "${rest_pss_floor[*]}"
row "private memory, with helpers" kB "${tree_private_ours[*]}" "${tree_private_floor[*]}"
row "Pss, with helpers" kB "${tree_pss_ours[*]}" "${tree_pss_floor[*]}"
row "threads, first process" "" "${threads_ours[*]}" "${threads_floor[*]}"
row "threads, with helpers" "" "${tree_threads_ours[*]}" "${tree_threads_floor[*]}"
row "voluntary wake-ups, first process" "per s" "${wakes_ours[*]}" "${wakes_floor[*]}"
row "voluntary wake-ups, with helpers" "per s" "${tree_wakes_ours[*]}" "${tree_wakes_floor[*]}"

# Per thread name of the first process: threads of that name and their
# wake-ups per second (medians over the rounds; a round without the name
# counts zero).
for side in ours floor; do
  echo "wake-ups per thread name, $side (median threads, per s):"
  awk -v side="$side" -v rounds="$rest_rounds" '
    function middle(x, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
      return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    }
    $1 == side { v[$3, $2] = $5; t[$3, $2] = $4; names[$3] = 1 }
    END {
      for (k in names) {
        for (r = 1; r <= rounds; r++) { a[r] = ((k, r) in v) ? v[k, r] : 0; b[r] = ((k, r) in t) ? t[k, r] : 0 }
        printf "  %-18s %4s %8.3f\n", k, middle(b, rounds), middle(a, rounds)
      }
    }' "$by_name" | sort -k3,3gr
done

# The rate the program's periodic work at rest needs: per period, the
# wake-ups one due round takes where its work runs (a timer-only step: the
# worker that runs it; the resource round also samples on a blocking thread
# and resumes on the worker: three), plus what the floor's threads need (the
# same toolkit runs in ours). The plain sum of the periods is printed too.
needed_terms=(  # label, period in seconds, wake-ups per round
  "resource-round 2 3"      # the resource runner's round, sampled on a blocking thread
  "disk-watch-step 10 1"    # the free-space watch's tick_toward steps
  "daily-pass-step 10 1"    # the daily pass's tick_toward steps
  "replan 30 1"             # the supervisor's replan
  "usage-probe 300 1"       # the usage probe's period
)
floor_rate=$(tr ' ' '\n' <<<"${wakes_floor[*]}" | median)
ours_rate=$(tr ' ' '\n' <<<"${wakes_ours[*]}" | median)
echo "needed rate at rest, first process (per s):"
printf '  %-18s %8s %6s %8s\n' term period wakes rate
needed=$floor_rate periods=0
for term in "${needed_terms[@]}"; do
  read -r label period each <<<"$term"
  rate=$(awk -v p="$period" -v e="$each" 'BEGIN { printf "%.3f", e / p }')
  printf '  %-18s %7ss %6s %8s\n' "$label" "$period" "$each" "$rate"
  needed=$(awk -v a="$needed" -v r="$rate" 'BEGIN { print a + r }')
  periods=$(awk -v a="$periods" -v p="$period" 'BEGIN { print a + 1 / p }')
done
printf '  %-18s %8s %6s %8.3f\n' "toolkit (floor)" "" "" "$floor_rate"
printf '  %-18s %8s %6s %8.3f   ours %s, ratio %s\n' "needed" "" "" "$needed" "$ours_rate" "$(ratio "$ours_rate" "$needed")"
printf '  %-18s %8s %6s %8.3f   (one wake-up per due timer, no toolkit)\n' "periods alone" "" "" "$periods"

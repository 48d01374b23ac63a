#!/usr/bin/env bash
# Prints where the last build's time went, from the build folder's own ninja
# log: its wall time, the summed compile work by folder and the slowest
# steps, in seconds and in reference compiles: the median of the three
# compiles of scripts/reference.cpp that a fresh build makes under its own load
# (a build folder that never compiled them measures it alone once; `--measure`
# also compiles it three times now, alone, and says so).
# Usage: scripts/build-report.sh [--measure] [build-dir] [count]
set -euo pipefail
cd "$(dirname "$0")/.."
measure=0
[ "${1:-}" = --measure ] && { measure=1; shift; }
dir=${1:-build} count=${2:-10}
[ -f "$dir/.ninja_log" ] || { echo "build-report: no $dir/.ninja_log (build first)" >&2; exit 1; }
exec python3 - "$dir" "$count" "$measure" <<'PY'
import json, os, re, shlex, statistics, subprocess, sys, tempfile, time
from collections import defaultdict

build, count, measure = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
root = os.getcwd()

def last_build(log):
    # The log keeps earlier builds too. Ninja appends a line as each step
    # ends, so within one build the end times only grow: a drop starts anew.
    steps, last_end = {}, -1
    for line in open(log):
        if line.startswith("#"):
            continue
        start, end, _, out, _ = line.rstrip("\n").split("\t")
        start, end = int(start), int(end)
        if end < last_end:
            steps = {}
        last_end = end
        steps[out] = (end - start) / 1000.0
    return steps, last_end / 1000.0

def sources(build):
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        return {}, None
    entries = json.load(open(path))
    by_out = {}
    for e in entries:
        m = re.search(r" -o (\S+)", e["command"])
        if m:
            by_out[m.group(1)] = os.path.relpath(e["file"], root)
    return by_out, entries

def alone_seconds(entries):
    # The reference compiled three times in a row with the flags of a file of
    # ours, the machine otherwise as it is now.
    entry = next((e for e in entries if "/src/rt/" in e["file"]), entries[0])
    words = shlex.split(entry["command"])
    keep, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-c"):
            skip = True
            continue
        if w == entry["file"]:
            continue
        keep.append(w)
    times = []
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(3):
            started = time.monotonic()
            subprocess.run(keep + ["-o", os.path.join(tmp, "r.o"), "-c", os.path.join(root, "scripts/reference.cpp")],
                           check=True, cwd=entry["directory"])
            times.append(time.monotonic() - started)
    return statistics.median(times)

cache = os.path.join(build, ".reference-seconds")

def saved_reference(steps):
    # A fresh build compiles the reference three times (never from the
    # cache) under its own load; later reports, and builds that never built
    # it (the plain one builds only the program and the benchmarks), read
    # the figure saved the last time.
    found = [d for o, d in steps.items() if re.search(r"build_reference\.dir/.*reference_\d\.cpp\.o$", o)]
    if len(found) == 3:
        seconds = statistics.median(found)
        open(cache, "w").write(f"{seconds:.2f} build\n")
        return seconds, "within this build"
    try:
        seconds, kind = open(cache).read().split()
        return float(seconds), "within an earlier build" if kind == "build" else "alone, measured earlier"
    except (OSError, ValueError):
        return None, None

steps, wall = last_build(os.path.join(build, ".ninja_log"))
by_out, entries = sources(build)
compiles = {o: d for o, d in steps.items() if o.endswith(".o")}
ref, where = saved_reference(steps)
alone = alone_seconds(entries) if entries and (measure or ref is None) else None
if ref is None and alone is not None:
    ref, where = alone, "alone"
    open(cache, "w").write(f"{alone:.2f} alone\n")

def units(seconds):
    return f"{seconds / ref:6.1f} ref" if ref else ""

total = sum(steps.values())
work = sum(compiles.values())
print(f"last build: {len(steps)} steps, wall {wall:.0f} s {units(wall).strip()}")
print(f"summed: {total:.0f} s in all, {work:.0f} s in {len(compiles)} compile steps {units(work).strip()}")
if ref:
    print(f"reference compile (scripts/reference.cpp, median of three): {ref:.1f} s {where}"
          + (f"; {alone:.1f} s alone now" if alone and where != "alone" else ""))
def grouped(src):
    # The files a step compiles: a target's files are compiled a few to a
    # wrapper (<target>_unity/N.cpp), which includes each by a relative path.
    if not re.search(r"_unity/\d+\.cpp$", src):
        return [src]
    wrapper = os.path.join(root, src)
    try:
        included = re.findall(r'#include "([^"]+)"', open(wrapper).read())
    except OSError:
        return [src]
    return [os.path.relpath(os.path.normpath(os.path.join(os.path.dirname(wrapper), f)), root) for f in included] or [src]

def named(out):
    files = grouped(by_out.get(out, out))
    if len(files) == 1:
        return files[0]
    return files[0] + " with " + ", ".join(os.path.basename(f) for f in files[1:])

folders = defaultdict(lambda: [0.0, 0])
for out, seconds in compiles.items():
    files = grouped(by_out.get(out, out))
    folder = "/".join(os.path.dirname(files[0]).split("/")[:2]) or "."
    if "build_reference.dir" in out:
        folder = "(the reference compiles)"
    folders[folder][0] += seconds
    folders[folder][1] += len(files)
print("compile work by folder:")
rest = [0.0, 0, 0]
for folder, (seconds, n) in sorted(folders.items(), key=lambda kv: -kv[1][0]):
    if seconds < 0.01 * work:
        rest[0] += seconds
        rest[1] += n
        rest[2] += 1
        continue
    print(f"  {seconds:7.0f} s {units(seconds)}  {n:4d} files  {folder}")
if rest[2]:
    print(f"  {rest[0]:7.0f} s {units(rest[0])}  {rest[1]:4d} files  ({rest[2]} smaller folders)")
print(f"slowest {count} steps:")
for out, seconds in sorted(steps.items(), key=lambda kv: -kv[1])[:count]:
    print(f"  {seconds:6.1f} s {units(seconds)}  {named(out)}")
PY

#!/usr/bin/env bash
# A search of the answer path's simulation over fresh seeds:
#   scripts/simulate.sh [seeds] [steps] [jobs]
# runs `seeds` seeds (default 1000) of `steps` steps (default 400) each,
# `jobs` at a time (default: the processor count), in the plain build's
# simulation binary, outside ctest and its time limit. The seeds are a range
# from a random start, printed first; SIM_FIRST=<seed> runs the range from
# that start again. Each failing seed prints its failure and its schedule
# shrunk, as a line SIM_SCHEDULE takes; the last line counts seeds and
# failures. The plain build's simulation target is built first if needed;
# it carries the blocking guard, so a seed whose run makes a blocking call
# on a runtime worker aborts and counts as failed.
#   scripts/simulate.sh --coverage [seeds] [steps] [jobs]
# runs the same search in the coverage build (build-coverage, or
# COVERAGE_BUILD), its counters cleared first, and then prints what the
# search ran of the answer path's folders: each file's lines and branches
# run (gcovr), their total, and by file every function it never entered.
set -euo pipefail
coverage=0
[ "${1:-}" = --coverage ] && { coverage=1; shift; }
seeds=${1:-1000}
steps=${2:-400}
jobs=${3:-$(nproc)}
build=${BUILD:-build}
target=agents_answer_path_sim_test
cd "$(dirname "$0")/.."

# The answer path's folders, whose files the coverage report lists.
answer_path=(src/agents/inbox src/agents/supervisor src/agents/queue/refresh_store
  src/agents/recovery/restart src/agents/session/turns src/agents/session/object)

# Prints the coverage of the answer path's folders from the build's counters:
# a line per file and the total (branches made only for a throw, or on lines
# with no code of their own, left out), then each file's functions never
# entered, a template counted once for all its instances.
report_coverage() {
  command -v gcovr >/dev/null || { echo "coverage: gcovr is missing (bash scripts/deps.sh installs it)" >&2; return 1; }
  local filters=() folder
  for folder in "${answer_path[@]}"; do filters+=(--filter "$folder/"); done
  gcovr --root . --object-directory "$build" -j "$jobs" "${filters[@]}" \
    --exclude-throw-branches --exclude-unreachable-branches \
    --json "$out/coverage.json" --json-summary "$out/summary.json" "$build" >/dev/null
  python3 - "$out/coverage.json" "$out/summary.json" <<'PY'
import json, re, sys

files = json.load(open(sys.argv[1]))["files"]
summary = json.load(open(sys.argv[2]))

def share(covered, total):
    return f"{100 * covered / total:5.1f}%" if total else "    -"

def row(name, s):
    lines = f"{s['line_covered']}/{s['line_total']}"
    return f"  {name:<44} {lines:>11} {share(s['line_covered'], s['line_total'])}   {share(s['branch_covered'], s['branch_total'])}"

# Operators whose brackets are not a list of arguments.
OPERATORS = ["operator()", "operator<=>", "operator<<=", "operator>>=", "operator<<", "operator>>",
             "operator<=", "operator>=", "operator->*", "operator->", "operator<", "operator>"]

def short(name, path):
    # The demangled name without its arguments, template arguments, return
    # type or clone suffix, and without the namespaces its folders give; a
    # lambda's call operator is named by its lambda.
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r" ?\[(clone|abi:)[^]]*\]", "", name)
    for i, op in enumerate(OPERATORS):
        name = name.replace(op, f"\0{i}\0")
    kept, depth = [], 0
    for c in name:
        if c in "(<":
            depth += 1
        elif c in ")>":
            depth -= 1
        elif depth == 0:
            kept.append(c)
    name = "".join(kept).replace(" const::", "::").removesuffix(" const")
    words = name.split(" ")
    while len(words) > 1 and any("::" in word for word in words[1:]):
        words.pop(0)
    name = " ".join(words)
    name = re.sub(r"\}::\x000\x00", "}", name)
    name = re.sub(r"\x00(\d+)\x00", lambda m: OPERATORS[int(m[1])], name)
    folders = path.split("/")
    parts = name.split("::")
    while len(parts) > 1 and (parts[0] == "corvane" or parts[0] in folders):
        parts.pop(0)
    return "::".join(parts)

print("coverage of src/agents/: lines run, branches run")
for s in sorted(summary["files"], key=lambda s: s["filename"]):
    print(row(s["filename"].removeprefix("src/agents/"), s))
print(row("total", summary))

print("functions never entered:")
for f in sorted(files, key=lambda f: f["file"]):
    entered = {}
    for function in f["functions"]:
        key = (short(function["name"], f["file"]), function["lineno"])
        entered[key] = entered.get(key, False) or function["execution_count"] > 0
    never = sorted((line, name) for (name, line), ran in entered.items() if not ran)
    if not never:
        continue
    text = "  " + f["file"].removeprefix("src/agents/") + ":"
    if len(never) == len(entered) > 1:
        print(f"{text} none of its {len(never)} functions")
        continue
    for i, (line, name) in enumerate(never):
        item = f" {name} ({line})" + ("," if i + 1 < len(never) else "")
        if len(text) + len(item) > 100:
            print(text)
            text = "   "
        text += item
    print(text)
PY
}

if (( coverage )); then
  build=${COVERAGE_BUILD:-build-coverage}
  [ -f "$build/build.ninja" ] || make --no-print-directory configure-coverage COVERAGE_BUILD="$build"
else
  [ -f "$build/build.ninja" ] || make --no-print-directory configure BUILD="$build"
fi
cmake --build "$build" -j "$jobs" --target "$target" >/dev/null
binary=$(find "$build/tests" -name "$target" -type f -perm -u+x | head -n 1)
[ -n "$binary" ] || { echo "no $target in $build" >&2; exit 1; }
# Each run adds its counts to the build's .gcda files (libgcov locks each
# while it merges), so the report covers this search alone once they are
# gone. A run ended by its time limit adds nothing.
(( coverage )) && find "$build" -name '*.gcda' -delete

first=${SIM_FIRST:-$(( $(od -An -N4 -tu4 /dev/urandom) * 4 ))}
last=$(( first + seeds - 1 ))
echo "seeds $first-$last, $steps steps each, $jobs at a time (SIM_FIRST=$first repeats them)"

# Runs of a few seeds each, so the jobs stay busy to the end.
chunk=$(( seeds / (jobs * 8) ))
(( chunk < 1 )) && chunk=1
(( chunk > 50 )) && chunk=50
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
began=$(date +%s)
# A run that hangs is ended and counted as a failure.
limit=$(( 600 + chunk * steps / 20 ))
export NO_AT_BRIDGE=1 SIM_STEPS="$steps" binary out limit
for (( from = first; from <= last; from += chunk )); do
  to=$(( from + chunk - 1 ))
  (( to > last )) && to=$last
  echo "$from $to"
done | xargs -P "$jobs" -L 1 bash -c '
  code=0
  SIM_SEED="$0-$1" timeout --foreground "$limit" "$binary" --gtest_filter=Simulation.FixedSeedsKeepOneAnswerPerRequest >"$out/$0.log" 2>&1 || code=$?
  echo "$code" >"$out/$0.code"'

failed=0
for log in "$out"/*.log; do
  from=$(basename "$log" .log)
  code=$(cat "$out/$from.code")
  found=$(grep -c '^seed [0-9]*, [0-9]* steps:' "$log" || true)
  failed=$(( failed + found ))
  # Each failure: its first lines, then the shrunk schedule on one line.
  awk '
    /^seed [0-9]+, [0-9]+ steps:/ { inside = 1; schedule = ""; print; next }
    !inside { next }
    /^queue limit [0-9]+ bytes$/ { schedule = "limit " $3; next }
    /^queue limit: the program.s$/ { next }
    /^desktop$/ { schedule = schedule (schedule == "" ? "" : "; ") "desktop"; next }
    /^ *[0-9]+ [a-z_]+ [0-9]+ [0-9]+$/ { schedule = schedule (schedule == "" ? "" : "; ") $2 " " $3 " " $4; next }
    /^shrunk to/ { print; next }
    { if (schedule != "") { print "  SIM_SCHEDULE=\"" schedule "\""; print ""; inside = 0; schedule = "" } }
    END { if (inside && schedule != "") { print "  SIM_SCHEDULE=\"" schedule "\""; print "" } }
  ' "$log"
  # A run that ended without naming a seed (an abort, a hang, 124 from
  # the time limit):
  # its range counts as one failure.
  if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then
    echo "seeds from $from: the simulation ended with code $code:"
    tail -n 5 "$log" | sed 's/^/  /'
    failed=$(( failed + 1 ))
  fi
done
echo "took $(( $(date +%s) - began )) s"
echo "$seeds seeds, $failed failed"
(( coverage )) && report_coverage
(( failed == 0 ))

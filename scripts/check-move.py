#!/usr/bin/env python3
"""Check that a change of folders kept every target and its sources.

  scripts/check-move.py <base-commit>

Configures <base-commit> (in a temporary worktree) and the working tree,
reads each target's type and sources through the CMake file API, follows
the renames git finds between the two, and fails on any target or source
that differs."""
import json, os, pathlib, subprocess, sys, tempfile


def snapshot(source, build):
    query = build / ".cmake/api/v1/query/codemodel-v2"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.touch()
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCORVANE_AREAS=all"],
                   check=True, stdout=subprocess.DEVNULL)
    reply = build / ".cmake/api/v1/reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model = next(o for o in index["objects"] if o["kind"] == "codemodel")
    codemodel = json.loads((reply / model["jsonFile"]).read_text())
    targets = {}
    for entry in codemodel["configurations"][0]["targets"]:
        data = json.loads((reply / entry["jsonFile"]).read_text())
        sources = set()
        for s in data.get("sources", []):
            path = pathlib.Path(s["path"])
            if s.get("isGenerated") or path.is_absolute():
                continue  # generated or outside the tree: not part of a move
            sources.add(str(path))
        targets[data["name"]] = (data["type"], sources)
    return targets


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    base = sys.argv[1]
    root = pathlib.Path(subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                                       capture_output=True, text=True).stdout.strip())
    diff = subprocess.run(["git", "-C", str(root), "diff", "-M", "--name-status", base],
                          check=True, capture_output=True, text=True).stdout
    renamed = {}
    for line in diff.splitlines():
        fields = line.split("\t")
        if fields[0].startswith("R"):
            renamed[fields[1]] = fields[2]
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        old_tree = scratch / "base"
        subprocess.run(["git", "-C", str(root), "worktree", "add", "--detach", "-q", str(old_tree), base], check=True)
        try:
            before = snapshot(old_tree, scratch / "build-base")
        finally:
            subprocess.run(["git", "-C", str(root), "worktree", "remove", "--force", str(old_tree)], check=True)
        after = snapshot(root, scratch / "build-now")
    faults = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            faults.append(f"target gone: {name}")
            continue
        if name not in before:
            faults.append(f"new target: {name}")
            continue
        old_type, old_sources = before[name]
        new_type, new_sources = after[name]
        if old_type != new_type:
            faults.append(f"{name}: {old_type} became {new_type}")
        moved = {renamed.get(s, s) for s in old_sources}
        for s in sorted(moved - new_sources):
            faults.append(f"{name}: lost {s}")
        for s in sorted(new_sources - moved):
            faults.append(f"{name}: gained {s}")
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print(f"{len(after)} targets, each with the same sources as at {base} (following {len(renamed)} renames)")


main()

#!/usr/bin/env python3
"""Fail on an include that runs up the folder order.

  scripts/check-layers.py <source-root>

scripts/layers.txt lists src/'s folders from bottom to top: the top-level
folders, and src/agents/'s subsystems one by one. Every `#include "..."` of a
file of src/ that names a file of src/ is mapped to the two folders; an
include from a folder to one above it fails, naming the file and line,
unless scripts/layers-up.txt lists it (`file:header`, both under src/, no
line number). That list holds the up-includes that are still to go: a
listed include that is gone, or no longer runs up, fails too, so the list
only shrinks. A file in a folder the layer file does not name fails."""
import pathlib, re, sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".cpp", ".inc"}


def read_lines(path):
    """The non-blank lines of a list file without # comments, with their numbers."""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if line:
            yield number, line


def main(root):
    src = root / "src"
    layers_file, listed_file = root / "scripts/layers.txt", root / "scripts/layers-up.txt"
    faults = []
    order = {}
    for number, folder in read_lines(layers_file):
        if folder in order:
            faults.append(f"scripts/layers.txt:{number}: {folder} is listed twice")
        elif not (src / folder).is_dir():
            faults.append(f"scripts/layers.txt:{number}: src/{folder} is no folder")
        order.setdefault(folder, len(order))

    def folder_of(relative):
        # The deepest listed folder holding it: src/agents/session/x.h is in
        # agents/session, not in agents, should both be listed.
        parts = relative.split("/")[:-1]
        for end in range(len(parts), 0, -1):
            folder = "/".join(parts[:end])
            if folder in order:
                return folder
        return None

    listed = {}
    for number, entry in read_lines(listed_file):
        if entry in listed:
            faults.append(f"scripts/layers-up.txt:{number}: {entry} is listed twice")
        listed.setdefault(entry, number)

    includes = 0
    found = set()
    unplaced = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        here = folder_of(relative)
        if here is None:
            unplaced.add(str(pathlib.PurePosixPath(relative).parent))
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            written = match.group(1)
            # Includes are written from src/; a header beside its includer, or
            # one the build generates (no file in src/), is placed by its name.
            header = written
            beside = (path.parent / written).resolve()
            if not (src / written).is_file() and beside.is_file():
                if not beside.is_relative_to(src.resolve()):
                    continue
                header = beside.relative_to(src.resolve()).as_posix()
            there = folder_of(header)
            if there is None:
                continue  # not a file of src/
            includes += 1
            if order[there] <= order[here]:
                continue
            entry = f"src/{relative}:{header}"
            found.add(entry)
            if entry not in listed:
                faults.append(f"src/{relative}:{number}: includes {written} "
                              f"(folder {there} is above folder {here})")
    for folder in sorted(unplaced):
        faults.append(f"src/{folder}: no folder of scripts/layers.txt holds it; give it its line there")
    for entry, number in sorted(listed.items(), key=lambda item: item[1]):
        if entry not in found:
            faults.append(f"scripts/layers-up.txt:{number}: {entry} is no include that runs up; remove the line")
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{len(order)} folders, {includes} includes read, {len(found & listed.keys())} up-includes left "
          "in scripts/layers-up.txt" + (f", {len(faults)} fault{'s' if len(faults) > 1 else ''}" if faults else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1])))

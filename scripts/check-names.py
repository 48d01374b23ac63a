#!/usr/bin/env python3
"""Fail where a name and its folder disagree.

  scripts/check-names.py <source-root>

Two rules:
- Namespaces: every level of a src/agents file's namespace below
  `corvane::agents` is a folder on its path (`corvane::agents::watch::base64`
  in src/agents/mail/watch/reading/base64/...). A file's namespaces are those
  it declares or defines anything in; a block of forward declarations
  (`class App;`) names another module's types and does not count, nor do
  anonymous and `detail` namespaces. A block in another module of corvane
  (`corvane::json`, where `json::Read<T>` specialisations must stay) is
  that module's, not the file's, and is not under the rule.
- Libraries: a library of src/ is named after its folder: `corvane_` and the
  folder's path below src/ with `_` for `/` (src/agents/queue/refresh_store
  holds corvane_agents_queue_refresh_store), and where a folder holds several,
  the others add a suffix to that name.
scripts/names-left.txt lists what is still to move (`file namespace` or
`folder library`); a listed entry that now agrees fails too, so the list
only shrinks."""
import pathlib, re, sys

sys.dont_write_bytecode = True  # no cache of the shared reader beside the sources
from source_text import code_of

SOURCES = {".h", ".hpp", ".cpp", ".inc"}
TRANSPARENT = {"", "detail"}
LIBRARY = re.compile(r"^\s*(?:corvane_library|add_library)\(\s*([\w-]+)", re.M)
TOKEN = re.compile(r"namespace\s+([\w:]+)\s*\{|namespace\s*\{|[{};]")
FORWARD = re.compile(r"^\s*(template\s*<[^>]*>\s*)?((class|struct|union)\s+\w+"
                     r"|enum(\s+class)?\s+\w+(\s*:\s*[\w:]+)?)\s*$")


def namespaces_of(text):
    """The namespaces (as tuples of levels) that hold more than forward declarations."""
    found = set()
    stack = []  # the names of open namespaces, None for any other brace
    last = 0
    for match in TOKEN.finditer(code_of(text)):
        chunk, last = text_between(match, last)
        names = tuple(level for entry in stack if entry is not None for level in entry)
        in_namespace = bool(stack) and stack[-1] is not None
        token = match.group(0)
        if token.startswith("namespace"):
            if in_namespace and chunk.strip():
                found.add(names)
            name = match.group(1) or ""
            stack.append(tuple(level for level in name.split("::") if level not in TRANSPARENT))
        elif token == "{":
            if stack and all(entry is not None for entry in stack):
                found.add(names)
            stack.append(None)
        elif token == ";":
            if in_namespace and chunk.strip() and not FORWARD.match(chunk):
                found.add(names)
        else:
            if in_namespace and chunk.strip():
                found.add(names)
            if stack:
                stack.pop()
    return {names for names in found if names}


def text_between(match, last):
    return match.string[last:match.start()], match.end()


def read_list(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if line:
            yield number, " ".join(line.split())


def main(root):
    src = root / "src"
    found, faults = set(), []
    for path in sorted((src / "agents").rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        relative = path.relative_to(src)
        folders = set(relative.parts[1:-1])
        for names in sorted(namespaces_of(path.read_text(errors="replace"))):
            if names[:2] == ("corvane", "agents"):
                missing = ", ".join(level for level in names[2:] if level not in folders)
            elif names[0] == "corvane" and len(names) > 1:
                continue
            else:
                missing = "outside corvane::agents"
            if missing:
                found.add((f"src/{relative.as_posix()} {'::'.join(names)}",
                           f"src/{relative.as_posix()}: namespace {'::'.join(names)} ({missing}: no folder on its path)"))
    libraries = 0
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        folder = cmake.parent.relative_to(src).as_posix()
        base = "corvane_" + folder.replace("/", "_")
        for name in LIBRARY.findall(cmake.read_text()):
            libraries += 1
            if name != base and not name.startswith(base + "_"):
                found.add((f"src/{folder} {name}", f"src/{folder}/CMakeLists.txt: library {name} is not named {base}[_...]"))
    listed = {}
    left_file = root / "scripts/names-left.txt"
    for number, entry in read_list(left_file):
        if entry in listed:
            faults.append(f"scripts/names-left.txt:{number}: {entry} is listed twice")
        listed.setdefault(entry, number)
    keys = {key for key, _ in found}
    for key, message in sorted(found):
        if key not in listed:
            faults.append(message)
    for entry, number in sorted(listed.items(), key=lambda item: item[1]):
        if entry not in keys:
            faults.append(f"scripts/names-left.txt:{number}: {entry} agrees now; remove the line")
    for fault in faults:
        print(fault, file=sys.stderr)
    print(f"{libraries} libraries, {len(keys & listed.keys())} names left in scripts/names-left.txt"
          + (f", {len(faults)} fault{'s' if len(faults) > 1 else ''}" if faults else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1])))

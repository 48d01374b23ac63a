#!/usr/bin/env python3
"""Keep the README's list of hooks in step with their declarations.

  scripts/check-hooks.py <source-root>

A hook is a function member of a registered state or owner table through
which a lower module reaches code it does not link; the program's start-up
(src/app/setup.cpp and the init functions it calls) fills it. The README's
hooks table has one row per hook:

  | `machine::Owners::usage` | `machine/owners.h` | setup ... | the beat |

naming the member, the header below src/ that declares it, what fills it
and who calls it. Every struct or class a row names is a hook table: each
of its members whose type is a `std::function`, a `std::move_only_function`
or an alias of one is a hook and needs its row, and each row needs its
member. Every other function-typed declaration of src/ (a parameter, a
field of a per-call struct) is a callback, not a hook. A row whose filler
begins with an em dash is a seam the program leaves empty; every other row
is checked by the hooks test, tests/app/hooks_test.cpp, which names it.

Prints the table as it read it, then fails on a member without its row, a
row without its member, or a filled row the hooks test does not name."""
import pathlib, re, sys

sys.dont_write_bytecode = True  # no cache of the shared reader beside the sources
from source_text import code_of

README_ROW = re.compile(r"^\|\s*`([\w:]+)::(\w+)`\s*\|\s*`([\w/.]+)`\s*\|([^|]*)\|([^|]*)\|\s*$")
FUNCTION = re.compile(r"std::(?:move_only_)?function<")
ALIAS = re.compile(r"^using\s+(\w+)\s*=\s*std::(?:move_only_)?function<")
SCOPE = re.compile(r"\b(?:struct|class)\s+(\w+)(?:\s+final)?\s*(?::[^;{}]*)?$")
NAMESPACE = re.compile(r"\bnamespace\s*([\w:]*)\s*$")
ACCESS = re.compile(r"^(?:public|private|protected)\s*:\s*")
UNSEEN = "\N{EM DASH}"


def statements(text):
    """(qualified scope, statement) for each statement directly inside a
    namespace, struct or class; a braced initializer stays in its statement,
    a function body is skipped."""
    scopes = []  # (kind, name); kind: ns, type, body
    start, depth_paren, i = 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == "(":
            depth_paren += 1
        elif c == ")":
            depth_paren -= 1
        elif c == "{":
            head = " ".join(text[start:i].split())
            if depth_paren == 0 and (match := NAMESPACE.search(head)):
                scopes.append(("ns", match.group(1)))
            elif depth_paren == 0 and (match := SCOPE.search(head)) and "=" not in head.split(match.group(0))[0][-2:]:
                scopes.append(("type", match.group(1)))
            elif depth_paren > 0 or (re.search(r"[\w=,\]>]$", head) and not re.search(r"\)[\s\w]*$", head)):
                # A braced initializer: kept in the statement.
                level = 0
                while i < len(text):
                    level += {"{": 1, "}": -1}.get(text[i], 0)
                    if level == 0:
                        break
                    i += 1
                i += 1
                continue
            else:
                scopes.append(("body", ""))
            start = i + 1
        elif c == "}":
            if scopes:
                scopes.pop()
            start = i + 1
        elif c == ";" and depth_paren == 0:
            if not scopes or scopes[-1][0] != "body":
                statement = ACCESS.sub("", " ".join(text[start:i].split()))
                namespace = [name for kind, name in scopes if kind == "ns" and name]
                types = [name for kind, name in scopes if kind == "type"]
                yield "::".join(namespace), "::".join(types), statement
            start = i + 1
        i += 1


def member_of(statement, aliases):
    """The member's name when `statement` declares a function-typed data
    member, else None."""
    statement = re.sub(r"^(?:const|mutable|static|inline)\s+", "", statement)
    if statement.startswith("std::function<") or statement.startswith("std::move_only_function<"):
        level = 0
        for end, c in enumerate(statement):
            level += {"<": 1, ">": -1}.get(c, 0)
            if c == ">" and level == 0:
                break
        rest = statement[end + 1:]
    else:
        match = re.match(r"([\w:]+)\s+(.*)$", statement)
        if not match or match.group(1).split("::")[-1] not in aliases:
            return None
        rest = " " + match.group(2)
    match = re.match(r"\s*(\w+)\s*(?:\{.*\}|=.*)?$", rest, flags=re.S)
    return match.group(1) if match else None


def main(root):
    src = root / "src"
    readme = (root / "README.md").read_text()
    test = root / "tests/app/hooks_test.cpp"
    checked = test.read_text() if test.is_file() else ""
    faults, rows = [], {}
    for number, line in enumerate(readme.splitlines(), 1):
        if match := README_ROW.match(line):
            owner, member, header, filler, caller = (g.strip() for g in match.groups())
            key = (owner, member)
            if key in rows:
                faults.append(f"README.md:{number}: {owner}::{member} is listed twice")
            rows[key] = (number, header, filler, caller)

    parsed, aliases = {}, set()
    for path in sorted(src.rglob("*.h")):
        found = list(statements(code_of(path.read_text(errors="replace"))))
        parsed[path.relative_to(src).as_posix()] = found
        for _, _, statement in found:
            if match := ALIAS.match(statement):
                aliases.add(match.group(1))

    def qualified(namespace, types):
        namespace = namespace.removeprefix("corvane").removeprefix("::")
        return "::".join(part for part in (namespace, types) if part)

    hook_statements, hook_aliases = set(), set()
    tables = {(header, owner) for (owner, _), (_, header, _, _) in rows.items()}
    declared = {}
    for header, owner in sorted(tables):
        if header not in parsed:
            faults.append(f"README.md: {owner} names {header}, which is no header of src/")
            continue
        owned = [(index, statement) for index, (namespace, types, statement) in enumerate(parsed[header])
                 if types and qualified(namespace, types) == owner]
        if not owned:
            faults.append(f"README.md: src/{header} declares no {owner}")
        for index, statement in owned:
            if (member := member_of(statement, aliases)) is not None:
                declared[(owner, member)] = header
                hook_statements.add((header, index))
                if not FUNCTION.search(statement):
                    hook_aliases.add(re.sub(r"^(?:const|mutable)\s+", "", statement).split()[0].split("::")[-1])
    # Every other declaration spelling a function type is a callback's.
    callbacks = sum(1 for header, found in parsed.items() for index, (_, _, statement) in enumerate(found)
                    if FUNCTION.search(statement) and (header, index) not in hook_statements
                    and not ((match := ALIAS.match(statement)) and match.group(1) in hook_aliases))

    for key, header in sorted(declared.items()):
        if key not in rows:
            faults.append(f"src/{header}: {key[0]}::{key[1]} is a hook the README's hooks table does not list")
    for key, (number, header, filler, _) in sorted(rows.items(), key=lambda item: item[1][0]):
        name = f"{key[0]}::{key[1]}"
        if key not in declared:
            faults.append(f"README.md:{number}: {name} is listed, but src/{header} declares no such hook")
        elif not filler.startswith(UNSEEN) and f'"{name}"' not in checked:
            faults.append(f"README.md:{number}: {name} is filled at start-up, but tests/app/hooks_test.cpp "
                          "does not check it")

    width = max((len(f"{o}::{m}") for o, m in rows), default=4)
    print(f"{'hook':<{width}}  {'declared in':<44}  {'filled by':<40}  called by")
    for (owner, member), (_, header, filler, caller) in sorted(rows.items(), key=lambda item: item[1][0]):
        print(f"{owner + '::' + member:<{width}}  {header:<44}  {filler:<40}  {caller}")
    seams = sum(1 for _, _, filler, _ in rows.values() if filler.startswith(UNSEEN))
    print(f"\n{len(rows)} hooks in {len(tables)} tables ({len(rows) - seams} filled at start-up, {seams} seams "
          f"left empty); the other {callbacks} declarations of src/'s headers that spell a std::function are "
          "callbacks: parameters, fields of per-call structs and their types.")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))

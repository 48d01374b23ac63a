#!/usr/bin/env python3
"""Fail on an outside program that src/ starts and packaging/programs.txt lacks.

  scripts/check-programs.py <source-root>

Every place in src/ that starts a program or looks one up on a PATH is a
site: a spawn (posix_spawn, exec, GLib's g_spawn), a `.program =` of a
process::Command, an outside_run::Run or a spawn spec, and a `which_in` or
`which` lookup. A site names its program with a string literal (a path
counts by its last part), or lies in a file listed in SITES below with the
programs it starts, each written as a literal in that file's folder or the
folder above it. Each program must be a row of the table or one of the
engines' own tools (NOT_ROWS). A site of neither kind, a program the table
lacks, and a row that no site starts fail, naming the file and line."""
import pathlib, re, sys

FIELDS = {"Depends", "Recommends", "Suggests", "Essential"}

# Programs the person installs for an engine (through the program or on
# their login PATH); the package brings none of them.
NOT_ROWS = {
    "node": "the engine adapters' and the Google Workspace extension's runtime (Node.js 22, newer than Debian 12's)",
    "npm": "the engine adapters' installer",
    "brew": "an engine's Homebrew installer",
    "bash": "an engine's native installer script",
    "curl": "an engine's native installer download",
    "ditto": "an engine's macOS archive (never on Linux)",
}

# path under src/: (programs, what the file's sites start)
SITES = {
    # The starting code itself: its program is its caller's.
    "agents/connection/process/platform/spawn.cpp": ((), "the process group spawn every process::Command goes through"),
    "agents/disk/sweep/outside_run/outside_run.cpp": ((), "the bounded run every outside_run::Run goes through"),
    "agents/provisioning/shellenv/shellenv.cpp": ((), "the PATH lookup itself, and the login shell's capture"),
    "programs/programs.cpp": ((), "the PATH lookup itself"),
    # Programs whose words are kept in a variable before the spawn.
    "headless/commands.cpp": (("loginctl",), "the user's lingering for --install-service"),
    "headless/display.cpp": (("Xvfb",), "headless mode's private display"),
    "shutdown/dialog.cpp": (("zenity",), "the quit dialog"),
    "watchdog/watchdog.cpp": (("systemd-run",), "the crash watchdog's restart"),
    "updater/install.cpp": (("pkexec", "dpkg"), "the package command of an update"),
    "linux_desktop/handler.cpp": (("xdg-mime", "update-desktop-database"), "the AppImage copy's link handler"),
    "notify/linux.cpp": (("gsettings", "gnome-control-center"), "the notification settings"),
    "agents/google/listing/listing.cpp": (("tar",), "the archive runs of the extension and the Node.js download"),
    "agents/commands/changes/arrange.cpp": (("xdg-open",), "a session's folder"),
    "auth/system_browser.cpp": (("xdg-open",), "the browser hand-off's fallback"),
    "agents/recovery/marked/catch_up.cpp": (("git",), "the launch catch-up"),
    "agents/disk/gitwatch/gitwatch.cpp": (("git",), "the change watch"),
    "headless/clone/runner.cpp": (("git",), "repository copies"),
    "headless/github.cpp": (("gh",), "the GitHub connection"),
    # Sites that start an engine's tool: the engine's program, its adapter or
    # their runtime, from the engine table or the login PATH.
    "agents/engines/probe.cpp": ((), "an engine's probe command"),
    "agents/engines/account_probe/account_probe.cpp": ((), "an engine's account probe"),
    "agents/engines/install.cpp": ((), "an engine adapter's install"),
    "agents/engines/tools.cpp": ((), "an engine's program"),
    "agents/engines/adapters/adapters.cpp": ((), "an engine installer's tools"),
    "agents/google/connect.cpp": ((), "the Google Workspace extension's helper"),
    "agents/google/extension.cpp": ((), "the Google Workspace extension's helper"),
    "agents/signin/login/login_app/app.cpp": ((), "an engine's sign-in"),
    "agents/signin/login/terminal.cpp": ((), "an engine's sign-in in a terminal"),
    "agents/signin/login/login_acp/acp.cpp": ((), "an engine adapter's sign-in"),
    "agents/signin/login/login_remote/remote.cpp": ((), "an engine's remote sign-in"),
    "agents/connection/acp/connection.cpp": ((), "an engine adapter"),
    "agents/connection/oneshot/run.cpp": ((), "an engine's one-shot job"),
    "agents/connection/engine_step/step_run.cpp": ((), "an engine adapter's step"),
    "agents/connection/engine_step/prepare.cpp": ((), "an engine adapter's step"),
    "agents/provisioning/upgrade/cask.cpp": ((), "an engine's Homebrew cask"),
    "agents/provisioning/upgrade/cli.cpp": ((), "an engine program's upgrade"),
    "agents/provisioning/upgrade/upgrade.cpp": ((), "an engine program's upgrade"),
    "agents/provisioning/upgrade/engines/adapter_version.cpp": ((), "an engine adapter's version"),
    "agents/capacity/usage/probe.cpp": ((), "an engine's usage probe"),
    "agents/runtime/limits/checks/capacity_body.cpp": ((), "an engine's capacity check"),
    "agents/commands/launch/spawn/start_spawn.cpp": ((), "an engine adapter's session"),
    "mcp_connections/install.cpp": ((), "an MCP client's program"),
    "mcp_connections/config.cpp": ((), "an MCP client's program"),
}

SITE = re.compile(r"\bposix_spawnp?\s*\(|\bexecv[pe]?\s*\(|\bg_spawn_(?:async|sync)\s*\(|\.program\s*=(?!=)"
                  r"|\bwhich_in\s*\(|\.which\s*\(")
# A definition or declaration of the lookup is not a site.
DECLARATION = re.compile(r"\bwhich_in\s*\(\s*std::string_view")
LITERAL = re.compile(r'"((?:\\.|[^"\\\n])*)"')
PROGRAM = re.compile(r"^(?:[\w.+-]*/)*([A-Za-z][\w.+-]*)$")
# The program's own executable, started again.
OWN = "/proc/self/exe"


def read_table(path):
    rows, faults = {}, []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = line.split(maxsplit=3)
        if len(parts) < 4 or parts[2] not in FIELDS:
            faults.append(f"{path}:{number}: want `program package field features`, field one of "
                          + ", ".join(sorted(FIELDS)))
            continue
        rows[parts[0]] = parts[1]
    return rows, faults


def blank_comments(text):
    """The text with comments blanked, line breaks kept."""
    def blank(match):
        return re.sub(r"[^\n]", " ", match.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', lambda m: m.group(0) if m.group(0).startswith('"')
                  else blank(m), text, flags=re.S)


def statement_at(text, start, call):
    """From `start` to the end of a call's arguments (the closer that takes the
    depth below 0) or of an assigned value (also a `,` or `;` at depth 0)."""
    depth, index = 0, start
    while index < len(text):
        char = text[index]
        if char == '"':
            match = LITERAL.match(text, index)
            index = match.end() if match else index + 1
            continue
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif char == ";" or (char == "," and depth == 0 and not call):
            break
        index += 1
    return text[start:index]


def program_of(site, chunk):
    """The program a site names with a literal, if any: an assigned program's
    own literal or lookup, a lookup's program argument, or a spawn's first
    literal (its program or argv[0])."""
    if site.startswith(".program"):
        match = re.match(r'\s*"((?:\\.|[^"\\\n])*)"', chunk) or \
            re.match(r'[\s\w:]*which_in\s*\([^;]*?,\s*"((?:\\.|[^"\\\n])*)"\s*\)', chunk)
        literals = [match.group(1)] if match else []
    elif "which" in site:
        match = re.search(r'"((?:\\.|[^"\\\n])*)"\s*$', chunk)
        literals = [match.group(1)] if match else []
    else:
        literals = LITERAL.findall(chunk)
    for literal in literals:
        if literal == OWN:
            return OWN
        match = PROGRAM.match(literal)
        if match:
            return match.group(1)
    return None


def main(root):
    source = root / "src"
    table, faults = read_table(root / "packaging" / "programs.txt")
    started = set()
    for path in sorted(source.rglob("*")):
        if path.suffix not in {".cpp", ".h"} or not path.is_file():
            continue
        relative = path.relative_to(source).as_posix()
        text = blank_comments(path.read_text(errors="replace"))
        listed = SITES.get(relative)
        if listed:
            folder_text = "".join(p.read_text(errors="replace") for folder in {path.parent, path.parent.parent}
                                  for p in folder.glob("*") if p.suffix in {".cpp", ".h"})
            for program in listed[0]:
                if f'"{program}"' not in folder_text and f'/{program}"' not in folder_text:
                    faults.append(f"src/{relative}: lists {program}, which no literal of its folder names")
                started.add(program)
        for match in SITE.finditer(text):
            if DECLARATION.match(text, match.start()):
                continue
            line = text.count("\n", 0, match.start()) + 1
            site = match.group(0)
            program = program_of(site, statement_at(text, match.end(), site.endswith("(")))
            if program is None:
                if listed is None:
                    faults.append(f"src/{relative}:{line}: starts a program this check cannot read; name it with "
                                  "a literal, or list the file in scripts/check-programs.py's SITES")
                continue
            if program in NOT_ROWS or program == OWN:
                continue
            started.add(program)
            if program not in table:
                faults.append(f"src/{relative}:{line}: starts {program}, which packaging/programs.txt lacks; "
                              "add its row (program, Debian package, field, features)")
    for program in sorted(set(table) - started):
        faults.append(f"packaging/programs.txt: {program} is a row, but no site of src/ starts it")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1])))

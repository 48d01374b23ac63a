#!/usr/bin/env python3
"""Fail on a task started outside its owner's task group.

  scripts/check-spawns.py <source-dir>

A task of src/ runs in the task group of the subsystem that owns it
(rt::TaskGroup), whose stop cancels and joins it. A bare `co_spawn(` outside
src/rt/ is allowed only where it is listed below with the reason it cannot
outlive what it uses; a new one, or one more in a listed file, fails."""
import pathlib, re, sys

# path under src/: (count, why it cannot outlive its owner)
ALLOWED = {
    "net/websocket.cpp": (2, "an awaited hop onto the connection's strand; the reader holds only its "
                             "connection, which the WebSocket's drop closes"),
    "agents/runtime/stop/shutdown.cpp": (1, "a quit phase the quitting thread blocks on"),
    "machine/beat.cpp": (1, "the goodbye beat the quitting thread blocks on"),
    "agents/engines/account_probe/wire_probes.cpp": (2, "deferred operations awaited in one parallel group"),
    "agents/disk/reclaim/pass.cpp": (1, "a query the blocking pass waits for"),
    "agents/session/lifecycle/open.cpp": (1, "the event pump of a session with no runtime (its caller's io_context)"),
    "agents/connection/acp/connection.cpp": (2, "the adapter's readers hold only their own pipes and state; "
                                                "the connection's drop kills the adapter and aborts them"),
    "agents/connection/oneshot/run.cpp": (2, "the job's writer and standard-error reader hold only their own pipes, "
                                             "which the job closes"),
    "agents/connection/engine_step/converse.cpp": (1, "the prompt's reply wait holds only its own response slot"),
    "agents/capacity/usage/probe.cpp": (2, "the probe's event pump holds only its own channel; the transcript "
                                           "removal of a probe with no runtime"),
}

SPAWN = re.compile(r"\bco_spawn\s*\(")


def main(source):
    faults = []
    for path in sorted(source.rglob("*")):
        if path.suffix not in {".cpp", ".h"} or not path.is_file():
            continue
        relative = path.relative_to(source).as_posix()
        if relative.startswith("rt/"):
            continue
        count = len(SPAWN.findall(path.read_text(errors="replace")))
        allowed = ALLOWED.get(relative, (0, ""))[0]
        if count > allowed:
            faults.append(f"src/{relative}: {count} co_spawn call(s), {allowed} allowed; "
                          "start the task in its owner's rt::TaskGroup")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(pathlib.Path(sys.argv[1])))

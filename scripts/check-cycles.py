#!/usr/bin/env python3
"""Fail when two of the project's own libraries reach each other.

  scripts/check-cycles.py <configured-build-dir>
  scripts/check-cycles.py --symbols <built-build-dir>

Reads the link graph of the configured build (cmake --graphviz), finds the
libraries that depend on each other through any chain of links, and names
each such pair with the chain that closes the loop. With --symbols the graph
is what the built static libraries really use of each other (nm: a library
that leaves a symbol undefined which another one defines), which also shows
a call that bypasses the declared links."""
import pathlib, re, subprocess, sys, tempfile

OPTIONS = """set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
"""


def link_graph(build):
    # cmake reads the options from the build folder it regenerates.
    (build / "CMakeGraphVizOptions.cmake").write_text(OPTIONS)
    with tempfile.TemporaryDirectory() as scratch:
        dot = pathlib.Path(scratch) / "links.dot"
        subprocess.run(["cmake", f"--graphviz={dot}", str(build)], check=True, stdout=subprocess.DEVNULL)
        text = dot.read_text()
    names = dict(re.findall(r'^\s*"?(node\d+)"?\s*\[\s*label\s*=\s*"([^"]+)"', text, re.M))
    edges = {}
    for a, b in re.findall(r'^\s*"?(node\d+)"?\s*->\s*"?(node\d+)"?', text, re.M):
        edges.setdefault(names[a], set()).add(names[b])
    return {n: edges.get(n, set()) for n in names.values() if n.startswith("corvane_")}


def symbol_graph(build):
    libraries = {}
    for archive in build.rglob("lib*.a"):
        name = archive.name[3:-2]
        if name.startswith("corvane_") and "_deps" not in archive.parts:
            libraries[name] = archive
    defined, weak, wanted = {}, {}, {}
    for name, archive in libraries.items():
        out = subprocess.run(["nm", "-g", "--no-sort", str(archive)], check=True,
                             capture_output=True, text=True).stdout
        need = set()
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == "U":
                need.add(fields[1])
            elif len(fields) == 3 and fields[1] in "TDBR":
                defined.setdefault(fields[2], name)
            elif len(fields) == 3 and fields[1] in "VW":
                weak.setdefault(fields[2], set()).add(name)
        wanted[name] = need
    # A weak definition only one library holds is that library's: a class's
    # vtable beside its first virtual function. Inline code every user
    # emits for itself says nothing.
    for symbol, names in weak.items():
        if len(names) == 1 and symbol not in defined:
            defined[symbol] = next(iter(names))
    return {name: {defined[s] for s in need if s in defined and defined[s] != name}
            for name, need in wanted.items()}


def components(graph):
    """Strongly connected components of more than one library (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def path(graph, start, goal, within):
    """Shortest chain of links from start to goal inside one component."""
    previous, frontier = {start: None}, [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(graph[v]):
                if w in within and w not in previous:
                    previous[w] = v
                    following.append(w)
        frontier = following
    chain, v = [], goal
    while v is not None:
        chain.append(v)
        v = previous[v]
    return list(reversed(chain))


def main():
    args = sys.argv[1:]
    symbols = args[:1] == ["--symbols"]
    if symbols:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    build = pathlib.Path(args[0]).resolve()
    graph = symbol_graph(build) if symbols else link_graph(build)
    loops = components(graph)
    for part in loops:
        within = set(part)
        # Name a pair that links both ways if there is one, else the first
        # library and the one whose link closes its loop.
        pairs = [(a, b) for a in part for b in sorted(graph[a]) if b in within and a < b and a in graph[b]]
        a, b = pairs[0] if pairs else (part[0], next(w for w in part if part[0] in graph[w]))
        there, back = path(graph, a, b, within), path(graph, b, a, within)
        print(f"{a} and {b} reach each other: {' -> '.join(there + back[1:])}"
              + (f" ({len(part)} libraries in this loop: {' '.join(part)})" if len(part) > 2 else ""))
    if loops:
        sys.exit(1)
    print(f"{len(graph)} libraries, no two reach each other")


main()

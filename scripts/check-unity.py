#!/usr/bin/env python3
"""check-unity.py <build-dir>: the files the build compiles together (the
<target>_unity/*.cpp wrappers CMake writes) must not both declare one
file-local name in one namespace. Same declarations fail to compile, but two
file-local functions of one name and different parameters silently become
overloads, and a call in one file can pick the other file's function. The
check covers every grouped file of a target, so a file added later, which
shifts the groups, cannot bring two such names together."""
import bisect
import collections
import glob
import os
import re
import sys

TOKEN = re.compile(r'[A-Za-z_]\w*|::|>>|\S')


def strip(text):
    """The text without comments, literals and preprocessor lines."""
    out, i, n = [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            while i < n and (text[i] != '\n' or text[i - 1] == '\\'):
                i += 1
            continue
        if c == '\n':
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith('//', i):
            i = text.find('\n', i)
            i = n if i < 0 else i
        elif text.startswith('/*', i):
            i = text.find('*/', i + 2)
            i = n if i < 0 else i + 2
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            open_paren = text.find('(', i)
            end = ')' + text[i + 2:open_paren] + '"'
            i = text.find(end, open_paren)
            i = n if i < 0 else i + len(end)
            out.append(' 0 ')
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append(' 0 ')
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def declared(stmt):
    """(name, internal_in_named_namespace) of one namespace-scope declaration, or None."""
    while stmt and stmt[0] == 'template':
        depth, k = 0, 1
        while k < len(stmt):
            depth += {'<': 1, '>': -1, '>>': -2}.get(stmt[k], 0)
            k += 1
            if depth <= 0:
                break
        stmt = stmt[k:]
    if not stmt or 'operator' in stmt or stmt[0] in ('extern', 'friend', 'static_assert'):
        return None
    if stmt[0] in ('using', 'namespace', 'struct', 'class', 'union', 'enum', 'typedef'):
        return None
    depth = 0
    for k, t in enumerate(stmt):
        depth += {'<': 1, '>': -1, '>>': -2}.get(t, 0)
        if depth == 0 and t in ('(', '=', '[', '{', ';'):
            if k == 0 or not re.match(r'[A-Za-z_]', stmt[k - 1]) or (k > 1 and stmt[k - 2] == '::'):
                return None
            if t != '(' or re.fullmatch(r'[A-Z][A-Z0-9_]*', stmt[k - 1]):
                return None
            return stmt[k - 1], 'static' in stmt[:k], parameters(stmt[k:])
    return None


def parameters(tokens):
    """The parameter types of a declaration's list, without names and defaults."""
    kept, depth = [], 0
    for k, t in enumerate(tokens):
        depth += {'(': 1, ')': -1}.get(t, 0)
        if depth == 0:
            break
        following = tokens[k + 1] if k + 1 < len(tokens) else ''
        if depth == 1 and re.fullmatch(r'[A-Za-z_]\w*', t) and following in (',', ')', '=', '['):
            continue
        kept.append(t)
    # Defaults are left out: only the types decide whether two declare one function.
    out, skipping = [], False
    for t in kept:
        if t == '=':
            skipping = True
        elif t == ',':
            skipping = False
        if not skipping:
            out.append(t)
    return ' '.join(out)


def local_names(path):
    """{qualified name: line} of the names a file declares for itself alone."""
    text = strip(open(path, encoding='utf-8').read())
    names = {}
    starts = [0] + [m.end() for m in re.finditer('\n', text)]
    stack, stmt, line = [], [], 1
    for m in TOKEN.finditer(text):
        t = m.group()
        line_of = bisect.bisect_right(starts, m.start())
        at_namespace = all(kind != 'other' for kind, _ in stack)
        if not at_namespace:
            if t == '{':
                stack.append(('other', None))
            elif t == '}':
                stack.pop()
            continue
        if not stmt:
            line = line_of
        if t in ('{', ';'):
            if t == '{' and (stmt[:1] == ['namespace'] or stmt[:2] == ['inline', 'namespace']):
                named = [s for s in stmt if s not in ('inline', 'namespace')]
                stack.append(('anon' if not named else 'ns', ''.join(named)))
            else:
                got = declared(stmt + [t])
                if got:
                    name, internal, types = got
                    anonymous = any(kind == 'anon' for kind, _ in stack)
                    if anonymous or internal:
                        scope = '::'.join(n for kind, n in stack if kind == 'ns')
                        names.setdefault((scope + '::' if scope else '') + name, []).append((line, types))
                if t == '{':
                    stack.append(('other', None))
            stmt = []
        elif t == '}':
            if stack:
                stack.pop()
            stmt = []
        else:
            stmt.append(t)
    return names


def main():
    build = sys.argv[1]
    targets = collections.defaultdict(list)
    for wrapper in sorted(glob.glob(os.path.join(build, '**', '*_unity', '*.cpp'), recursive=True)):
        folder = os.path.dirname(wrapper)
        for included in re.findall(r'#include "([^"]+)"', open(wrapper).read()):
            path = os.path.normpath(os.path.join(folder, included))
            # A wrapper an earlier configure wrote may name a file since moved.
            if os.path.isfile(path):
                targets[os.path.basename(folder)[:-len('_unity')]].append(path)
    root = os.path.dirname(os.path.abspath(build.rstrip('/')))
    problems = 0
    for target, files in sorted(targets.items()):
        seen = {}
        for path in files:
            for name, declarations in local_names(path).items():
                for line, types in declarations:
                    where = '%s:%d' % (os.path.relpath(path, root), line)
                    # The same parameters fail to compile; only different ones pass unseen.
                    other = next((w for w, (p, t) in seen.get(name, {}).items()
                                  if p != path and t != types), None)
                    if other:
                        print('%s: %s is kept to one file in %s and, with other parameters, in %s: '
                              'compiled together they would overload each other, so rename one'
                              % (target, name, other, where))
                        problems += 1
                    seen.setdefault(name, {})[where] = (path, types)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())

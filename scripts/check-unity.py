#!/usr/bin/env python3
"""Names that a unity build would silently mix up.

The build compiles a target's files a few at a time as one translation unit, so a file-local name (in an
anonymous namespace, or static) of one file is visible to the files batched with it: the agent's files
share a batch only with files of their own folder, the tests with files of their executable. Where such a
file, or a project header, declares the same name in the same or an enclosing namespace, code in a
batch-mate may find the file-local one instead of the one it means, and still compile. This check lists
every such pair, and every name two files that may share a batch both keep file-local (overloads would
merge); rename the file-local one.

Usage: scripts/check-unity.py [--root DIR]; exits 1 when it finds any.
"""
import argparse, collections, os, re, sys
DECL = [
    re.compile(r'^(?:template\s*<[^>]*>\s*)?(?:struct|class|enum(?:\s+class)?|union)\s+(?:\[\[\w+\]\]\s*)?(\w+)\s*(?:final\s*)?(?:[:{;]|$)'),
    re.compile(r'^(?:static\s+|inline\s+|extern\s+|thread_local\s+|\[\[\w+\]\]\s+)*(?:constexpr|const|constinit)\s+[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|\[|;)'),
    re.compile(r'^(?:static\s+|inline\s+|constexpr\s+|\[\[[\w:]+\]\]\s+|template\s*<[^>]*>\s*)*(?!return\b|namespace\b|using\b|if\b|for\b|while\b|switch\b|typedef\b)[\w:<>,\*&\s]+?[\s\*&](\w+)\s*\('),
    re.compile(r'^(?:static\s+|thread_local\s+)+[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|\[|;)'),
]
def code_lines(text):
    """Yields (line, code) where code has comments and literals blanked (braces inside them removed)."""
    out = []
    i, n = 0, len(text)
    buf = []
    state = None  # None, 'block', ('raw', delim)
    lines = text.split('\n')
    res = []
    for line in lines:
        code = []
        j = 0
        L = len(line)
        while j < L:
            if state == 'block':
                k = line.find('*/', j)
                if k < 0: j = L; break
                j = k + 2; state = None; continue
            if isinstance(state, tuple):
                end = ')' + state[1] + '"'
                k = line.find(end, j)
                if k < 0: j = L; break
                j = k + len(end); state = None; code.append('""'); continue
            c = line[j]
            if line.startswith('//', j): break
            if line.startswith('/*', j): state = 'block'; j += 2; continue
            m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', line[j:])
            if m and (j == 0 or not (line[j-1].isalnum() or line[j-1] == '_')):
                state = ('raw', m.group(1)); j += m.end(); continue
            if c == '"' or (c == "'" and not (j > 0 and line[j-1].isalnum())):
                q = c; j += 1
                while j < L and line[j] != q:
                    j += 2 if line[j] == '\\' else 1
                j += 1; code.append(q + q); continue
            code.append(c); j += 1
        res.append((line, ''.join(code)))
    return res


def decls(path):
    out = []
    stack = []  # ('ns', parts) or ('other',)
    with open(path, errors='replace') as f:
        text = f.read()
    for line, code in code_lines(text):
        at_ns = all(s[0] == 'ns' for s in stack)
        if at_ns and code and code[0] not in ' \t#}{)':
            for rx in DECL:
                m = rx.match(code)
                if m:
                    n = m.group(1)
                    if n not in ('operator', 'main'):
                        parts = [p for s in stack for p in s[1]]
                        local = path.endswith(('.cpp', '.c')) and ('{anon}' in parts or code.startswith('static '))
                        out.append((n, tuple(p for p in parts if p != '{anon}'), local))
                    break
        first = True
        for k, ch in enumerate(code):
            if ch == '{':
                m = re.search(r'(?:^|[;{}]\s*)(?:inline\s+)?namespace\s*([\w:]*)\s*$', code[:k]) if first or True else None
                if m:
                    stack.append(('ns', tuple(m.group(1).split('::')) if m.group(1) else ('{anon}',)))
                elif re.search(r'extern\s+""\s*$', code[:k]):
                    stack.append(('ns', ()))
                else:
                    stack.append(('other',))
            elif ch == '}':
                if stack: stack.pop()
    return out
def target(rel):
    """The files a file may share a batch with. The agent's sources and the platform tests are batched
    per folder (vornik_unity_by_folder in CMakeLists.txt); the other tests per executable."""
    if rel.startswith(('src/', 'native/', 'tests/platform/')): return os.path.dirname(rel)
    if rel.startswith('tests/support/'): return 'support'
    if rel.startswith('tests/'):
        d = os.path.dirname(rel)[len('tests/'):]
        # The floors split out of a folder build into its executable (tests/CMakeLists.txt).
        if re.match(r'(tools/(core|dispatch)|ws_client/outbound)(/|$)', d): d = d.split('/')[0]
        elif re.match(r'frame(/|$)', d): d = ''
        top = '/'.join(d.split('/')[:2]) if d.startswith(('tools/', 'ws_client/')) else d.split('/')[0]
        kind = 'e2e' if rel.endswith('_e2e_test.cpp') else 'slow' if rel.endswith('_slow_test.cpp') else 'unit'
        return 'tests:' + (top or 'agent') + ':' + kind
    return rel
ap = argparse.ArgumentParser()
ap.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'))
root = ap.parse_args().root
files = []
for base in ('src', 'native', 'tests'):
    for d, _, fs in os.walk(os.path.join(root, base)):
        files += [os.path.join(d, f) for f in fs if f.endswith(('.cpp', '.c', '.h'))]
info = {os.path.relpath(p, root): decls(p) for p in files}
shared = collections.defaultdict(set)
bytarget = collections.defaultdict(list)
for rel, ds in info.items():
    for n, ns, local in ds:
        if rel.endswith('.h') or not local: shared[n].add((ns, rel))
    if rel.endswith(('.cpp', '.c')): bytarget[target(rel)].append(rel)
bad = 0
for t, rels in bytarget.items():
    for rel in rels:
        for n, ns, local in info[rel]:
            if not local: continue
            for ns2, other in shared.get(n, ()):
                if other == rel: continue
                if other.endswith(('.cpp', '.c')) and other not in rels: continue
                if other.startswith('tests/') and not rel.startswith('tests/'): continue  # test headers stay in tests
                if ns2 == ns[:len(ns2)]:
                    print(f'{rel}: file-local {"::".join(ns + (n,))} hides {"::".join(ns2 + (n,))} of {other}'); bad += 1
        mine = {(n, ns) for n, ns, local in info[rel] if local}
        for other in rels:
            if other <= rel: continue
            for n, ns, local in info[other]:
                if local and (n, ns) in mine:
                    print(f'{rel}: file-local {"::".join(ns + (n,))} also file-local in {other}'); bad += 1
if bad:
    print(f'{bad} file-local name(s) a unity batch could mix up; rename them', file=sys.stderr)
    sys.exit(1)

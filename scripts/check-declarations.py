#!/usr/bin/env python3
"""Checks that no file declares by hand what a floor it may not see defines.

The include rules (scripts/check-includes.py) keep a file from including a floor it may not see, but a
declaration written out instead of included compiles alone and links just as well: every floor of the
agent core is in one library. This check reads the declarations of every file of src/ and
native/screen_capture/ and refuses:

  1. a namespace opened in a file whose floor may not see the floor the namespace belongs to. The
     namespace follows the folder (docs/architecture.md), and NAMESPACES names the floors named
     otherwise; a floor owns the namespaces inside its own that no other floor owns. A namespace of no
     floor (std, boost, nlohmann, ...) is anyone's: a file may specialize its templates there.
  2. a name declared without its definition where a floor the file may not see defines it, in any
     namespace: that catches it in the namespaces two floors share (`tools`: the tool basics and the
     tool table; `ws_client`: the session face and the session) and in the global one (the capture
     bridge's C functions). The seam's functions are defined by the simulated Mac, its stand-ins: what
     the seam declares counts as the seam's.
  3. what would hide a declaration from the two: a macro that opens a namespace, sets a language
     linkage or names a symbol; a symbol named by hand (asm, the alias, weakref and symver attributes,
     _Pragma); `#pragma weak` and `#pragma redefine_extname`.

Declarations are read as the compiler meets them after comments, strings and preprocessor lines are
set aside (both branches of an #if count): at namespace scope, as friends in classes, and at block
scope in function bodies (an `extern` one, or one in a function's form, `T name(Type, Type);`). A name
is judged whole: a floor that defines one overload of a name may declare another. A symbol looked up at
run time (dlsym) is not seen.

Usage: scripts/check-declarations.py [--root DIR] [FILE...]
       scripts/check-declarations.py --self-test
  Reads every file of src/ and native/ but documentation, and prints one line for each refused
  declaration of the FILEs given (default: all of them); exits 1 when there is any. --self-test plants
  hand-written declarations, and allowed ones, in a scratch tree and fails unless each is judged right.
"""

import argparse
import importlib.util
import pathlib
import re
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def _load_include_check():
    """scripts/check-includes.py as a module: the floors, and how the preprocessor reads a file."""
    spec = importlib.util.spec_from_file_location("check_includes", HERE / "check-includes.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ci = _load_include_check()

# A floor's namespaces follow its folder (src/tools/cua/state/ is tools::cua::state, native/screen_capture/
# is screen_capture), each with the namespaces inside it that no other floor owns (the longest owned
# prefix decides). These floors are named otherwise, as their headers say; `tools` and `ws_client` are
# each shared by two floors.
NAMESPACES = {
    "build settings": [],
    "util": ["util", "logging", "runtime"],
    "shell": ["config", "keychain", "enroll", "launch_agent", "updater", "state_watcher"],
    "tool basics": ["tools"],
    "tool table": ["tools"],
    "session face": ["ws_client"],
    "program": ["app", "cli"],
}
# Floors that define what a lower floor declares: the simulated Mac implements the seam.
IMPLEMENTS = {"sim": "seam"}

TOKEN = re.compile(r"""
    (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<num>\.?\d(?:[eEpP][+-]|[\w.'])*)
  | (?P<id>[A-Za-z_$][\w$]*)
  | (?P<op>\#\#|::|->\*?|\.\.\.|<=>|<<=|>>=|<<|>>|<=|>=|==|!=|&&|\|\||\+\+|--|[-+*/%^&|!=<>]=?|[{}()\[\];,.:?~\#@\\])
""", re.X)
DIRECTIVE = re.compile(r"[ \t\f\v]*(?:#|%:)[ \t\f\v]*(\w*)(.*)", re.S)

CLASS_KEYS = {"struct", "class", "union", "enum"}
# Words that open a statement that declares nothing at block scope.
STATEMENT_WORDS = {
    "return", "co_return", "co_yield", "co_await", "throw", "delete", "goto", "case", "default", "else", "do",
    "if", "for", "while", "switch", "new", "using", "typedef", "static_assert", "break", "continue", "sizeof",
    "namespace", "template", "public", "private", "protected", "friend", "static", "thread_local", "operator",
}
# Words that may stand in a type, before a declared name.
TYPE_WORDS = {
    "const", "volatile", "unsigned", "signed", "short", "long", "int", "char", "bool", "float", "double", "void",
    "auto", "inline", "constexpr", "consteval", "struct", "class", "enum", "union", "typename", "char8_t",
    "char16_t", "char32_t", "wchar_t", "decltype", "noexcept",
}
KEYWORDS = STATEMENT_WORDS | TYPE_WORDS | {"this", "nullptr", "true", "false", "requires", "concept", "mutable",
                                           "explicit", "virtual", "override", "final", "extern", "register"}
HIDDEN_SYMBOL = {"alias", "__alias__", "weakref", "__weakref__", "symver", "__symver__"}
ASM = {"asm", "__asm", "__asm__"}


class Tok:
    __slots__ = ("text", "kind", "line")

    def __init__(self, text, kind, line):
        self.text, self.kind, self.line = text, kind, line

    def __repr__(self):
        return self.text


def tokens_of(text, line):
    return [Tok(m.group(0), m.lastgroup, line) for m in TOKEN.finditer(text)]


def read(text):
    """The file's tokens outside preprocessor lines (comments dropped), and its directives as
    (line, name, tokens of the rest)."""
    code, where = ci.code_of(text)
    toks, directives, start = [], [], 0
    for logical in code.split("\n"):
        line = where[start] if start < len(where) else 1
        m = DIRECTIVE.match(logical)
        if m:
            directives.append((line, m.group(1), tokens_of(m.group(2), line)))
        else:
            pos = start
            for t in TOKEN.finditer(logical):
                toks.append(Tok(t.group(0), t.lastgroup, where[pos + t.start()] if where else 1))
        start += len(logical) + 1
    return toks, directives


def skip_group(toks, i, open_, close):
    """The index after the group that opens at toks[i]."""
    depth = 0
    while i < len(toks):
        if toks[i].text == open_:
            depth += 1
        elif toks[i].text == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def skip_angles(toks, i):
    """The index after the template argument list that opens at toks[i] (`<`)."""
    depth, paren = 0, 0
    while i < len(toks):
        x = toks[i].text
        if x in "([{":
            paren += 1
        elif x in ")]}":
            paren -= 1
        elif paren == 0 and x == "<":
            depth += 1
        elif paren == 0 and x in (">", ">>"):
            depth -= len(x)
            if depth <= 0:
                return i + 1
        i += 1
    return i


def plain(head):
    """The head without attributes, `template <...>` prefixes, a language linkage and access labels."""
    out, i = [], 0
    while i < len(head):
        x = head[i].text
        if x == "[" and i + 1 < len(head) and head[i + 1].text == "[":
            i = skip_group(head, i, "[", "]")
        elif x in ("__attribute__", "alignas", "__declspec") and i + 1 < len(head) and head[i + 1].text == "(":
            i = skip_group(head, i + 1, "(", ")")
        elif x == "template" and i + 1 < len(head) and head[i + 1].text == "<":
            i = skip_angles(head, i + 1)
        elif x == "extern" and i + 1 < len(head) and head[i + 1].kind == "str":
            i += 2
        elif x in ("public", "private", "protected") and i + 1 < len(head) and head[i + 1].text == ":":
            i += 2
        else:
            out.append(head[i])
            i += 1
    return out


def id_before(head, end):
    """The qualified name that ends just before head[end]: (components, global?) or None."""
    k, parts = end - 1, []
    while k >= 0:
        if head[k].text in (">", ">>"):  # template arguments of a qualifier: Foo<int>::bar
            depth = 0
            while k >= 0:
                if head[k].text in (">", ">>"):
                    depth += len(head[k].text)
                elif head[k].text == "<":
                    depth -= 1
                    if depth == 0:
                        break
                k -= 1
            k -= 1
            continue
        if head[k].kind != "id" or (head[k].text in KEYWORDS and head[k].text != "operator"):
            break
        name = head[k].text
        if k > 0 and head[k - 1].text == "~":
            name, k = "~" + name, k - 1
        parts.insert(0, name)
        if k > 0 and head[k - 1].text == "::":
            k -= 2
            if k < 0 or head[k].kind != "id" and head[k].text not in (">", ">>"):
                return parts, True
            continue
        break
    return (parts, False) if parts else None


def declared(head):
    """What a declaration's head declares: (components, global?, function?) or None."""
    head = plain(head)
    if not head or head[0].text in ("using", "namespace", "static_assert", "template", "typedef", "friend"):
        if head and head[0].text == "typedef":
            for k in range(len(head) - 2):  # typedef R (*name)(...);
                if head[k].text == "(" and head[k + 1].text == "*" and head[k + 2].kind == "id":
                    return [head[k + 2].text], False, False
            named = id_before(head, len(head))
            return (named[0], named[1], False) if named else None
        if head and head[0].text == "using" and len(head) > 2 and head[2].text == "=":
            return [head[1].text], False, False
        return None
    paren = angle = 0
    for k, t in enumerate(head):
        x = t.text
        if x == "operator" and paren == 0 and angle == 0:
            j = k + 1
            if j < len(head) and head[j].text == "(":
                j += 2
            while j < len(head) and head[j].text != "(":
                j += 1
            named = id_before(head, k)
            parts = (named[0] if named else []) + ["operator" + "".join(h.text for h in head[k + 1:j])]
            return parts, bool(named and named[1]), True
        if paren == 0 and angle == 0:
            if x == "(":
                named = id_before(head, k)
                if named:
                    return named[0], named[1], True
                close = skip_group(head, k, "(", ")")
                inner = [h for h in head[k + 1:close - 1] if h.kind == "id"]
                return ([inner[-1].text], False, False) if inner else None
            if x in ("=", "{", "[", ";", ":"):
                named = id_before(head, k)
                return (named[0], named[1], False) if named else None
            if x == "<" and k > 0 and head[k - 1].kind == "id" and head[k - 1].text != "operator":
                angle += 1
                continue
        if x in "([":
            paren += 1
        elif x in ")]":
            paren -= 1
        elif x in (">", ">>") and angle > 0 and paren == 0:
            angle = max(0, angle - len(x))
    named = id_before(head, len(head))
    return (named[0], named[1], False) if named else None


class Reader:
    """Reads one file's namespaces and declarations."""

    def __init__(self, rel, toks):
        self.rel, self.toks = rel, toks
        self.opened = []  # (line, path)
        self.decls = []  # (line, path, components, global?, definition?)

    def record(self, line, path, named, definition):
        if named:
            self.decls.append((line, path, named[0], named[1], definition))

    def scope(self, i, path, in_class):
        """Reads declarations from toks[i] to the `}` closing this scope; the index after it."""
        toks, head, paren, settled = self.toks, [], 0, False
        while i < len(toks):
            t = toks[i]
            x = t.text
            if paren == 0 and x == "}":
                return i + 1
            if x in "([":
                paren += 1
            elif x in ")]":
                paren = max(0, paren - 1)
            if paren > 0 or x not in ";{":
                head.append(t)
                i += 1
                continue
            if x == ";":
                if head and not settled:
                    self.declaration(head, path, in_class, definition=None)
                head, settled = [], False
                i += 1
                continue
            # A `{` at this scope's depth: what opens here?
            p = plain(head)
            words = [h.text for h in p]
            if settled:
                i = self.block(i, path)
                continue
            if words[:1] == ["namespace"] or words[:2] == ["inline", "namespace"]:
                names = [w for w in words if w not in ("namespace", "inline", "::")]
                inner = path + (tuple(names) if names else (f"<anon:{self.rel}>",))
                self.opened.append((t.line, inner))
                i = self.scope(i + 1, inner, False)
                head = []
                continue
            if len(head) == 2 and head[0].text == "extern" and head[1].kind == "str":
                i = self.scope(i + 1, path, in_class)  # a linkage block: the same scope
                head = []
                continue
            if self.initializer_brace(head):
                head.append(t)
                end = skip_group(toks, i, "{", "}")
                self.block(i, path)
                head.extend(toks[i + 1:end])
                i = end
                continue
            lead = [w for w in words if w not in ("friend", "typedef")]
            friend = "friend" in words
            if lead and lead[0] in CLASS_KEYS:
                named, _ = self.class_name(p)
                if not in_class or friend:
                    self.record(t.line, path, named, True)
                if lead[0] == "enum":
                    i = skip_group(toks, i, "{", "}")
                else:
                    i = self.scope(i + 1, path, True)
                settled = True
                continue
            what = declared(head)
            if what and what[2]:  # a function's body
                if not in_class or friend:
                    self.record(t.line, path, what, True)
                i = self.block(i, path)
                head = []
                continue
            # A variable's braced initializer.
            if not in_class:
                self.record(t.line, path, what, True)
            i = self.block(i, path)
            settled = True
        return i

    @staticmethod
    def initializer_brace(head):
        """A `{` that belongs to a constructor's member initializer (`: a_{x}, b_(y) {`)."""
        paren = 0
        start = None
        for k, h in enumerate(head):
            if h.text in "([":
                paren += 1
            elif h.text in ")]":
                paren -= 1
            elif paren == 0 and h.text == ":" and k > 0 and head[k - 1].text == ")":
                start = k
        if start is None:
            return False
        return head[-1].kind == "id" or head[-1].text in (">", ">>")

    @staticmethod
    def class_name(p):
        """The name a class head names (`struct X final : Base`, `enum class E : int`), and the index
        after it."""
        for k, h in enumerate(p):
            if h.text in CLASS_KEYS:
                end = k + 1
                while end < len(p) and p[end].text in ("class", "struct"):
                    end += 1
                while end < len(p) and (p[end].kind == "id" and p[end].text != "final" or p[end].text == "::"):
                    end += 1
                    if end < len(p) and p[end].text == "<":
                        end = skip_angles(p, end)
                named = id_before(p, end)
                return ((named[0], named[1], False) if named else None), end
        return None, len(p)

    def declaration(self, head, path, in_class, definition):
        words = [h.text for h in plain(head)]
        friend = "friend" in words
        if in_class and not friend:
            return
        if friend:
            head = [h for h in head if h.text != "friend"]
        p = plain(head)
        if p and p[0].text in CLASS_KEYS:
            named, end = self.class_name(p)
            if end == len(p) or p[end].text == ":" and p[0].text == "enum":  # class X; enum class E : int;
                self.record(head[0].line, path, named, False)
                return
        what = declared(head)
        if not what:
            return
        words = [h.text for h in head]
        is_definition = not what[2] and "extern" not in words
        if what[2] and len(words) >= 2 and words[-2] == "=" and words[-1] in ("default", "delete"):
            is_definition = True
        if friend and not what[1] and len(what[0]) > 1:
            return  # a friend named by qualification: declared elsewhere
        self.record(head[0].line, path, what, is_definition)

    def block(self, i, path):
        """Reads a braced block that opens at toks[i] (a body or an initializer) for declarations made
        at block scope; the index after it."""
        toks, stmt, parens = self.toks, [], [0]
        depth = 0
        while i < len(toks):
            x = toks[i].text
            if x == "{":
                depth += 1
                parens.append(0)
                stmt = []
            elif x == "}":
                depth -= 1
                parens.pop()
                stmt = []
                if depth == 0:
                    return i + 1
            elif x == ";" and parens[-1] == 0:
                self.block_statement(stmt, path)
                stmt = []
            else:
                if x in "([":
                    parens[-1] += 1
                elif x in ")]":
                    parens[-1] = max(0, parens[-1] - 1)
                stmt.append(toks[i])
            i += 1
        return i

    def block_statement(self, stmt, path):
        if not stmt:
            return
        first = stmt[0].text
        if first == "extern":
            what = declared(stmt)
            self.record(stmt[0].line, path, what, False)
            return
        if first in STATEMENT_WORDS or stmt[0].kind != "id":
            return
        # T name(Type, Type) [noexcept]: a function's form.
        k = 0
        angle = 0
        while k < len(stmt):
            x = stmt[k].text
            if x == "<":
                angle += 1
            elif x in (">", ">>"):
                angle -= len(x)
            elif x == "(" and angle <= 0:
                break
            elif x in ("=", ".", "->", "{", "?", "+", "-", "/", "%", "|", "^", "!", "~") and angle <= 0:
                return
            k += 1
        if k >= len(stmt) or k < 2 or stmt[k - 1].kind != "id" or stmt[k - 1].text in KEYWORDS:
            return
        before = stmt[k - 2].text
        if stmt[k - 2].kind != "id" and before not in (">", ">>", "*", "&", "&&"):
            return
        if stmt[k - 2].kind == "id" and before in STATEMENT_WORDS:
            return
        end = skip_group(stmt, k, "(", ")")
        tail = [h.text for h in stmt[end:]]
        if any(w not in ("noexcept", "const", "throw", "(", ")") for w in tail):
            return
        params = stmt[k + 1:end - 1]
        if any(h.kind in ("str", "chr", "num") and not self.in_brackets(params, n) for n, h in enumerate(params)):
            return
        if any(h.kind == "op" and h.text not in ("::", "<", ">", ">>", ",", "*", "&", "&&", "...", "[", "]")
               for h in params):
            return
        self.record(stmt[k - 1].line, path, ([stmt[k - 1].text], False, True), False)

    @staticmethod
    def in_brackets(params, n):
        depth = 0
        for h in params[:n]:
            if h.text == "[":
                depth += 1
            elif h.text == "]":
                depth -= 1
        return depth > 0


def hidden(rel, toks, directives):
    """Rule 3: what would hide a declaration from the check."""
    found = []
    for line, name, rest in directives:
        if name == "define":
            body = rest[1:]
            if body and body[0].text == "(" and rest[0].kind == "id":
                body = body[skip_group(body, 0, "(", ")"):]
            if any(h.text == "##" for h in body):  # a word made by pasting counts as written
                body = tokens_of(" ".join(re.sub(r"\s*##\s*", "", " ".join(h.text for h in body)).split()), line)
            words = {h.text for h in body}
            linkage = any(a.text == "extern" and b.kind == "str" for a, b in zip(body, body[1:]))
            if words & ({"namespace", "_Pragma"} | ASM | HIDDEN_SYMBOL) or linkage:
                found.append((line, "a macro that opens a namespace, sets a language linkage or names a symbol: "
                                    "write it out, so that the check can judge it"))
        elif name == "pragma" and rest and rest[0].text in ("weak", "redefine_extname"):
            found.append((line, f"#pragma {rest[0].text} names a symbol by hand"))
    for k, t in enumerate(toks):
        if t.text in ASM or t.text == "_Pragma":
            found.append((t.line, f"{t.text} names a symbol by hand: declare what it needs through its header"))
        elif t.text in ("__attribute__", "[") and k + 1 < len(toks) and toks[k + 1].text in ("(", "["):
            end = skip_group(toks, k + 1, toks[k + 1].text, ")" if toks[k + 1].text == "(" else "]")
            if any(h.text in HIDDEN_SYMBOL for h in toks[k + 1:end]):
                found.append((t.line, "an alias, weakref or symver attribute names a symbol by hand"))
    return found


def floors_text(names, rows):
    """'the handlers floor (rank 6)', 'the tool basics and tool table floors (ranks 5, 10)'."""
    if len(names) == 1:
        return f"the {names[0]} floor (rank {rows[names[0]][0]})"
    return f"the {' and '.join(names)} floors (ranks {', '.join(str(rows[n][0]) for n in names)})"


def namespaces_of(floor, folder):
    """The namespaces a floor owns: NAMESPACES' entry, else its folder's."""
    if floor in NAMESPACES:
        return NAMESPACES[floor]
    return [re.sub(r"^(src|native)/", "", folder).strip("/").replace("/", "::")]


def owners(path, rows):
    """The floors that own the namespace `path` (a tuple of names), by its longest owned prefix."""
    best, found = -1, []
    for floor, (_, folder, _) in rows.items():
        for space in namespaces_of(floor, folder):
            parts = tuple(space.split("::"))
            if path[:len(parts)] == parts:
                if len(parts) > best:
                    best, found = len(parts), [floor]
                elif len(parts) == best:
                    found.append(floor)
    return found


def resolve(path, parts, rooted, known):
    """(namespace, name) of a declared qualified name seen in namespace `path`."""
    if len(parts) == 1:
        return path, parts[0]
    bases = [()] if rooted else [path[:k] for k in range(len(path), -1, -1)]
    for base in bases:
        if base + (parts[0],) in known:
            space, rest = base + (parts[0],), parts[1:]
            while len(rest) > 1 and space + (rest[0],) in known:
                space, rest = space + (rest[0],), rest[1:]
            return space, rest[0]
    return path, parts[0]


def check(root, files=None, quiet=False, floors=None):
    floors = floors or ci.FLOORS
    rows = ci.table(floors)
    every = [rel for rel in ci.checked_files(root) if not rel.startswith("tests/")]
    readers = {}
    for rel in every:
        if ci.floor_of(rel, rows) is None:
            continue  # the include check refuses a folder with no floor
        toks, directives = read((root / rel).read_text(encoding="utf-8", errors="replace"))
        r = Reader(rel, toks)
        i = 0
        while i < len(toks):
            i = r.scope(i, (), False)
        r.hidden = hidden(rel, toks, directives)
        readers[rel] = r
    known = set()
    for r in readers.values():
        for _, path in r.opened:
            known.update(path[:k] for k in range(1, len(path) + 1))

    # Every name's declarations, resolved: (namespace, name) -> [(floor, definition?)].
    names = {}
    resolved = {}
    for rel, r in readers.items():
        floor = ci.floor_of(rel, rows)
        for line, path, parts, rooted, definition in r.decls:
            key = resolve(path, parts, rooted, known)
            resolved.setdefault(rel, []).append((line, key, definition))
            names.setdefault(key, []).append((floor, definition))

    def homes(key):
        found = {f for f, d in names[key] if d}
        for impl, base in IMPLEMENTS.items():
            if impl in found and any(f == base and not d for f, d in names[key]):
                found = (found - {impl}) | {base}
        return found

    def sees(floor, other):
        return other == floor or other in rows[floor][2]

    bad = 0

    def report(message):
        nonlocal bad
        bad += 1
        if not quiet:
            print(message)

    for rel in files if files is not None else sorted(readers):
        r = readers.get(rel)
        if r is None:
            continue
        floor = ci.floor_of(rel, rows)
        for line, message in r.hidden:
            report(f"{rel}:{line}: {message}")
        for line, path in r.opened:
            if any(name.startswith("<anon") for name in path):
                continue
            own = owners(path, rows)
            if own and not any(sees(floor, o) for o in own):
                report(f"{rel}:{line}: opens namespace {'::'.join(path)}, of {floors_text(own, rows)}: "
                       f"{floor} (rank {rows[floor][0]}) declares only in its own namespaces and in those of the "
                       f"floors it sees ({', '.join(sorted(rows[floor][2])) or 'none'})")
        for line, key, definition in resolved.get(rel, []):
            if definition or any(name.startswith("<anon") for name in key[0]):
                continue
            home = homes(key)
            if floor in home:
                continue
            unseen = sorted(h for h in home if not sees(floor, h))
            if unseen:
                report(f"{rel}:{line}: declares {'::'.join(key[0] + (key[1],))} by hand, which "
                       f"{floors_text(unseen, rows)} defines: {floor} (rank {rows[floor][0]}) may not see it "
                       "(a floor uses only what the headers of the floors it sees declare)")
    return bad


# ------------------------------------------------------------------------------------------ self-test

def src(*lines):
    """A file's text, one line an argument."""
    return "\n".join(lines) + "\n"


# A small tree: the functions that planted files declare by hand, declared and defined where they live.
TREE = {
    "src/tools/handlers/args.h":
        src("namespace tools::handlers {", "std::string missing_arg_text(std::string_view key);", "}"),
    "src/tools/handlers/args.cpp":
        src('#include "tools/handlers/args.h"', "namespace tools::handlers {",
            "std::string missing_arg_text(std::string_view key) { return std::string(key); }", "}"),
    "src/tools/core/types.h":
        src("namespace tools {", "using json = int;", "struct ToolContext {", "  int n = 0;", "};",
            "ToolResult failed(std::string text);", "}  // namespace tools"),
    "src/tools/core/types.cpp":
        src('#include "tools/core/types.h"', "namespace tools {",
            "ToolResult failed(std::string text) { return {}; }", "}"),
    "src/tools/dispatch/dispatch.h":
        src("namespace tools {", "ToolResult dispatch_at_once(const json& args, const ToolContext& ctx);", "}"),
    "src/tools/dispatch/dispatch.cpp":
        src('#include "tools/dispatch/dispatch.h"', "namespace tools {", "namespace {", "constexpr int kRows = 3;",
            "}", "ToolResult dispatch_at_once(const json& args, const ToolContext& ctx) {", '  return failed("x");',
            "}", "}  // namespace tools"),
    "src/ws_client/outbound/outbound.h":
        src("namespace ws_client {", "class Outbound;", "void send_text(Outbound& o);", "}"),
    "src/ws_client/outbound/outbound.cpp":
        src("namespace ws_client {", "class Outbound {", " public:", "  int n;", "};",
            "void send_text(Outbound& o) { o.n = 1; }", "}"),
    "src/ws_client/session.h":
        src("namespace ws_client {", "void run_one_session_with(int n);", "}"),
    "src/ws_client/session.cpp":
        src("namespace ws_client {", "void run_one_session_with(int n) { send_text(*new Outbound); }", "}"),
    "native/screen_capture/screen_capture.h":
        src("#ifdef __cplusplus", 'extern "C" {', "#endif", "int32_t mac_front_pid(void);", "#ifdef __cplusplus",
            "}", "#endif"),
    "native/screen_capture/apps.cpp":
        src('extern "C" int32_t mac_front_pid(void) { return 1; }'),
    "src/platform/capture.h":
        src("namespace platform::capture {", "struct Stream;", "int start_capture(Stream& s);", "}"),
    "src/platform/sim/capture.cpp":
        src("namespace platform::capture {", "struct Stream {", "  int id;", "};",
            "int start_capture(Stream& s) { return s.id; }", "int sim_only_hook() { return 1; }", "}"),
    "src/util/http.h":
        src("namespace util::http {", "class Client {", " public:", "  int send();", "};", "}"),
    "src/util/http.cpp":
        src("namespace util::http {", "int Client::send() { return 0; }", "}"),
}

# Planted files: (path, caught?, text). Each is written into a copy of TREE (replacing a file of the
# same path) and checked alone.
PLANTED = [
    # The case that passed every check: a tool type declaring a handler's function and calling it.
    ("src/tools/core/sandbox.cpp", True,
     src("namespace tools::handlers {", "std::string missing_arg_text(std::string_view key);", "}",
         "namespace tools::sandbox {", 'void f() { tools::handlers::missing_arg_text("k"); }', "}")),
    ("src/tools/core/sandbox.h", True,
     src("#pragma once", "namespace tools::handlers {", "std::string missing_arg_text(std::string_view);", "}")),
    ("src/tools/core/sandbox.cpp", True,
     src("namespace tools {", "namespace handlers {", "std::string missing_arg_text(std::string_view);", "}", "}")),
    ("src/tools/core/sandbox.cpp", True,
     src("namespace [[maybe_unused]] tools::handlers {", "struct Walk;", "}")),
    ("src/tools/core/sandbox.cpp", True,
     src("inline namespace tools::handlers {", "int x;", "}")),
    ("src/tools/cua/ax.cpp", True,
     src("namespace tools::cua::state {", "int helper() { return 1; }", "}")),
    ("src/codex_service/store.cpp", True,
     src("namespace tools {", "struct ToolContext;", "}")),
    # A namespace two floors share: the name decides.
    ("src/tools/handlers/shell.cpp", True,
     src("namespace tools {", "ToolResult dispatch_at_once(const json& args, const ToolContext& c);", "}")),
    ("src/tools/core/sandbox.h", True,
     src("namespace tools {", "ToolResult dispatch_at_once(const json&, const ToolContext&) noexcept;", "}")),
    ("src/tools/handlers/shell.cpp", True,
     src("namespace tools {", "struct Door {",
         "  friend ToolResult dispatch_at_once(const json& a, const ToolContext& c);", "};", "}")),
    ("src/tools/handlers/shell.cpp", True,
     src("namespace tools {", "void f(const json& a) {",
         "  ToolResult dispatch_at_once(const json&, const ToolContext&);", "  dispatch_at_once(a, {});", "}", "}")),
    ("src/tools/handlers/shell.cpp", True,
     src("namespace tools {", "int f() {", "  if (true) {",
         "    extern ToolResult dispatch_at_once(const json&, const ToolContext&);", "  }", "  return 0;", "}", "}")),
    ("src/ws_client/upload/upload.cpp", True,
     src("namespace ws_client {", "void run_one_session_with(int n);", "}")),
    ("src/ws_client/outbound/outbound.cpp", True,
     src("namespace ws_client {", "class Outbound {};", "void run_one_session_with(int);", "}")),
    # The bridge's C functions, from a floor that may not see the bridge.
    ("src/util/text.cpp", True,
     src('extern "C" int32_t mac_front_pid(void);', "namespace util {", "int f() { return mac_front_pid(); }", "}")),
    ("src/config.cpp", True,
     src('extern "C" {', "int32_t mac_front_pid();", "}")),
    # What the seam's stand-ins define beyond the seam is theirs alone.
    ("src/tools/cua/ax.cpp", True,
     src("namespace platform::capture {", "int sim_only_hook();", "}")),
    # Hidden from the reading.
    ("src/tools/core/types.cpp", True,
     src("#define OPEN namespace tools::handlers {", "OPEN std::string missing_arg_text(std::string_view); }")),
    ("src/tools/core/types.cpp", True,
     src('#define C_LINKAGE extern "C"', "C_LINKAGE int mac_front_pid();")),
    ("src/tools/core/types.cpp", True,
     src("#define KEYWORD names ## pace", "KEYWORD tools::handlers { int x; }")),
    ("src/tools/core/types.cpp", True,
     src("namespace tools {",
         'std::string text(std::string_view) asm("_ZN5tools8handlers16missing_arg_textB5cxx11ESt17basic_'
         'string_viewIcSt11char_traitsIcEE");',
         "}")),
    ("src/tools/core/types.cpp", True,
     src("namespace tools {", 'static int g() __attribute__((weakref("_ZN5tools16dispatch_at_onceE")));', "}")),
    ("src/tools/core/types.cpp", True,
     src("namespace tools {", '[[gnu::alias("x")]] int g();', "}")),
    ("src/tools/core/types.cpp", True,
     src("#pragma weak dispatch_at_once")),
    ("src/tools/core/types.cpp", True,
     src("#pragma redefine_extname a b")),
    ("src/tools/core/types.cpp", True,
     src('_Pragma("weak x")')),
    # Allowed: specializations in namespaces of no floor, forward declarations of what a floor sees, the
    # seam's stand-ins, a floor declaring what a lower one defines, and look-alikes that declare nothing.
    ("src/tools/core/types.h", False,
     src("namespace tools {", "struct ToolContext {};", "}", "template <>", "struct std::hash<tools::ToolContext> {",
         "  size_t operator()(const tools::ToolContext&) const { return 0; }", "};")),
    ("src/tools/core/types.h", False,
     src("namespace std {", "template <>", "struct hash<tools::ToolContext> {",
         "  size_t operator()(const tools::ToolContext&) const noexcept;", "};", "}")),
    ("src/tools/core/types.h", False,
     src("namespace nlohmann {", "template <>", "struct adl_serializer<tools::ToolContext> {",
         "  static void to_json(json& j, const tools::ToolContext& c);", "};", "}  // namespace nlohmann")),
    ("src/platform/sim/video.cpp", False,
     src('#include "platform/video.h"', "", 'extern "C" {', "#include <x264.h>", "}")),
    ("src/ws_client/xai_auth/xai_auth.h", False,
     src("namespace util::http {", "class Client;", "}", "namespace ws_client::xai_auth {",
         "int sign_in(util::http::Client& c);", "}")),
    ("src/tools/handlers/files.cpp", False,
     src("namespace tools::handlers {", "struct Walk;", "int walk(Walk& w);", "}")),
    ("src/tools/handlers/shell.cpp", False,
     src("namespace tools {", "struct ToolContext;", "ToolResult failed(std::string text);", "}")),
    ("src/tools/dispatch/dispatch.cpp", False,
     src("namespace tools::handlers {", "std::string missing_arg_text(std::string_view key);", "}")),
    ("src/tools/dispatch/table.cpp", False,
     src("namespace tools {", "ToolResult dispatch_at_once(const json&, const ToolContext&);", "}")),
    ("src/ws_client/run.cpp", False,
     src("namespace ws_client {", "void run_one_session_with(int n);", "void send_text(Outbound& o);", "}")),
    ("src/tools/cua/ax.cpp", False,
     src('#include "platform/capture.h"', "namespace platform::capture {", "int start_capture(Stream& s);", "}")),
    ("src/tools/core/sandbox.cpp", False,
     src("namespace tools {", "namespace {", "int dispatch_at_once() { return 1; }", "}", "void f() {",
         "  int run_one = dispatch_at_once();", "  dispatch_at_once();", "  ToolContext c{};",
         "  c.n = dispatch_at_once() + 1;", "  return;", "}", "}")),
    ("src/tools/core/sandbox.cpp", False,
     src("// namespace tools::handlers { void x(); }", "namespace tools::sandbox {",
         'const char* a = "namespace tools::handlers {";',
         'const char* b = R"(namespace tools::handlers { int asm; })";', '/* extern "C" int mac_front_pid(); */',
         "}")),
    ("src/tools/core/sandbox.cpp", False,
     src("#define VORNIK_ROWS 3", "#define TWICE(x) ((x) * 2)", "namespace tools::sandbox {",
         "int n = TWICE(VORNIK_ROWS);", "}")),
    ("src/tools/core/sandbox.cpp", False,
     src("namespace tools::sandbox {", "struct Jail {", "  Jail(int a, int b) : a_{a}, b_(b) {}",
         "  int failed() const { return a_; }", "  int a_, b_;", "};",
         "bool operator==(const Jail& a, const Jail& b) { return a.a_ == b.a_; }", "}")),
]


# With a floor added to the table (rank 7, seeing the handlers), which owns the namespace of its folder
# with nothing written here: (path, caught?, text), in TREE with the floor's own function defined.
EXTRA_FLOOR = ("extra", 7, "src/tools/extra/", ci.TOOL_BASE | {"tool basics", "handlers"})
EXTRA_TREE = {"src/tools/extra/extra.cpp": src("namespace tools::extra {", "int count() { return 1; }", "}")}
PLANTED_EXTRA = [
    ("src/tools/handlers/shell.cpp", True, src("namespace tools::extra {", "int count();", "}")),
    ("src/tools/extra/extra.h", False, src("namespace tools::extra {", "int count();", "}")),
    ("src/tools/extra/extra.h", False,
     src("namespace tools::handlers {", "std::string missing_arg_text(std::string_view);", "}")),
]


def scratch_tree(root, files):
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)


def self_test():
    failed = 0
    cases = [(rel, caught, text, ci.FLOORS, TREE) for rel, caught, text in PLANTED]
    cases += [(rel, caught, text, ci.FLOORS + [EXTRA_FLOOR], TREE | EXTRA_TREE) for rel, caught, text in PLANTED_EXTRA]
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp) / "tree"
        scratch_tree(base, TREE)
        if check(base, quiet=True):
            failed += 1
            print("self-test: the planted tree itself was refused:", file=sys.stderr)
            check(base)
        for n, (rel, caught, text, floors, tree) in enumerate(cases):
            root = pathlib.Path(tmp) / str(n)
            scratch_tree(root, tree | {rel: text})
            if bool(check(root, [rel], quiet=True, floors=floors)) != caught:
                failed += 1
                added = " (with a floor added)" if floors is not ci.FLOORS else ""
                print(f"self-test: {rel}{added} was {'passed' if caught else 'refused'}:\n{text}", file=sys.stderr)
                if not caught:
                    check(root, [rel], floors=floors)
    if failed:
        return 1
    print(f"check-declarations self-test: the tree and {len(cases)} planted files judged right")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=".", help="repository root (default: .)")
    ap.add_argument("--self-test", action="store_true", help="check the rules on planted declarations")
    ap.add_argument("files", nargs="*", help="files relative to the root (default: src/ and native/)")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    bad = check(pathlib.Path(a.root), a.files or None)
    if bad:
        print(f"check-declarations: {bad} declaration(s) of a floor the file may not see", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

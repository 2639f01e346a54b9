#!/usr/bin/env python3
"""Checks that each source folder includes only the floors below it.

Every folder of src/ and native/screen_capture/ is one floor with a rank (the files directly in src/
are the shell; each subfolder is a floor of its own, whatever its parent's rank). The rule:

  A file may include a file of its own folder, or of a floor of LOWER rank that its floor's row
  names. Folders of one rank are siblings and never include each other.

So every include between folders points strictly down, and no circle between folders can form. The
table is held to the same rule: a row naming a floor of its own rank or above is an error. A file in a
folder without a row, or an include of a file in such a folder, is refused, so a new folder gets its
rank before it gets code. An include is judged by the file it resolves to, in either form: "quoted"
(beside the including file, then below src/, native/, tests/) or <angled> (below src/, native/,
tests/; a name found in none of them is a system or library header).

Includes are read as the preprocessor reads them: lines joined at a backslash-newline, comments
dropped (an include after a comment on its line counts, one inside a comment does not), `%:` for `#`.
An include that names no file (`#include SOME_MACRO`) is refused: the check could not judge it.

Usage: scripts/check-includes.py [--root DIR] [FILE...]
       scripts/check-includes.py --self-test
  Checks every file under src/, native/ and tests/platform/ but documentation (*.md), whatever its
  suffix (.h, .hpp, .ipp, .inc, ...: the build may include any of them), or only the FILEs given;
  prints one line per violation and exits 1 when there is any. --self-test plants includes in a
  scratch tree, in both forms and in the disguises above, and fails unless each is judged right.
"""

import argparse
import pathlib
import re
import sys
import tempfile

TOOL_BASE = {"util", "seam", "bridge", "Codex service"}
CUA = {"tool basics", "cua", "cua state"}

# The floors, lowest first: name, rank, folder (or the one generated header), the floors it stands on.
FLOORS = [
    ("util", 0, "src/util/", set()),
    ("build settings", 0, "build_config.h", set()),
    ("seam", 1, "src/platform/", {"util"}),
    ("sim", 2, "src/platform/sim/", {"util", "seam"}),
    ("bridge", 3, "native/screen_capture/", {"util", "seam"}),
    # The agent core. The Codex service (probe, session store, poller) knows nothing of tools or the
    # session; the shell (config, keychain, enroll, daemon, updater, state watcher) sees only util, the
    # seam and the build settings.
    ("Codex service", 4, "src/codex_service/", {"util"}),
    ("shell", 4, "src/", {"util", "seam", "build settings"}),
    # The wire records carry the Codex status. The tools' types, sandbox and glob matching are the floor
    # every tool stands on.
    ("wire", 5, "src/frame/", {"util", "build settings", "Codex service"}),
    ("tool basics", 5, "src/tools/core/", TOOL_BASE),
    # A tool never sees the table, the session or the shell: it gets all it needs through its context.
    ("handlers", 6, "src/tools/handlers/", TOOL_BASE | {"tool basics"}),
    ("cua", 6, "src/tools/cua/", TOOL_BASE | {"tool basics"}),  # computer use's shared pieces
    ("Codex tools", 7, "src/tools/codex/", TOOL_BASE | {"tool basics", "handlers"}),
    ("cua state", 7, "src/tools/cua/state/", TOOL_BASE | {"tool basics", "cua"}),
    ("cua web", 8, "src/tools/cua/web/", TOOL_BASE | CUA),
    ("cua remote", 8, "src/tools/cua/remote/", TOOL_BASE | CUA),
    ("cua entries", 9, "src/tools/cua/dispatch/", TOOL_BASE | CUA | {"handlers", "cua web", "cua remote"}),
    # The one table of tools sees every tool.
    ("tool table", 10, "src/tools/dispatch/",
     TOOL_BASE | CUA | {"handlers", "Codex tools", "cua web", "cua remote", "cua entries"}),
    # Upload and sign-in reach the session only through its outbound interface.
    ("session face", 11, "src/ws_client/outbound/", {"util", "build settings", "wire"}),
    ("upload", 12, "src/ws_client/upload/",
     {"util", "seam", "build settings", "wire", "tool basics", "handlers", "session face"}),
    ("sign-in", 12, "src/ws_client/xai_auth/",
     {"util", "seam", "build settings", "wire", "tool basics", "handlers", "session face"}),
    # The session and the program see the whole core below them, the simulated Mac only through the seam.
    ("session", 13, "src/ws_client/", "core below"),
    ("program", 14, "src/main/", "core below"),
]

# Test folders an include may resolve to (by prefix), and what the checked test folders may see.
TEST_KINDS = [("tests/support/", "test support"), ("tests/tools/", "tool fixtures")]
TEST_RULES = [
    # The simulator's own tests look inside it and may borrow the tools' world fixtures.
    ("tests/platform/sim/", {"util", "seam", "sim", "tool fixtures", "test support"}),
    # The seam's contract tests see only the seam and the world fixture.
    ("tests/platform/", {"seam", "test support"}),
]

DIRECTIVE = re.compile(r"[ \t\f\v]*(?:#|%:)[ \t\f\v]*(include_next|include|import)(?![\w$])[ \t\f\v]*(.*)")
HEADER_NAME = re.compile(r'"([^"]+)"|<([^>]+)>')
SEARCH = ("src", "native", "tests")
CHECKED = ("src", "native", "tests/platform")
NOT_CODE = (".md",)  # what no build includes


def code_of(text):
    """The text as the preprocessor's directives see it: backslash-newlines joined, each comment one
    space, raw string literals blanked; with, for each character, the line it stood on."""
    chars, lines, line, i, n = [], [], 1, 0, len(text)
    while i < n:  # join the lines (a backslash, blanks g++ tolerates, a newline)
        if text[i] == "\\":
            j = i + 1
            while j < n and text[j] in " \t":
                j += 1
            if text.startswith("\r\n", j) or text.startswith("\n", j):
                line += 1
                i = j + (2 if text[j] == "\r" else 1)
                continue
        chars.append(text[i])
        lines.append(line)
        if text[i] == "\n":
            line += 1
        i += 1
    s, out, where, i, n = "".join(chars), [], [], 0, len(chars)

    def put(c, k):
        out.append(c)
        where.append(lines[min(k, n - 1)] if n else 1)

    while i < n:
        c = s[i]
        if s.startswith("//", i):
            while i < n and s[i] != "\n":
                i += 1
            put(" ", i - 1)
        elif s.startswith("/*", i):
            end = s.find("*/", i + 2)
            put(" ", i)  # one space, newlines and all: the line still starts where the comment did
            i = n if end < 0 else end + 2
        elif c in "\"'":
            prefix = re.search(r"[\w$]*$", s[max(0, i - 16):i]).group(0)
            raw = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', s[i - len(prefix):]) if c == '"' else None
            if raw and len(raw.group(0)) - 1 - len(raw.group(1)) - 1 == len(prefix):
                end = s.find(")" + raw.group(1) + '"', i)
                end = n if end < 0 else end + len(raw.group(1)) + 2
                for k in range(i, end):  # blank the literal, keep its newlines
                    put("\n" if s[k] == "\n" else " ", k)
                i = end
            elif c == "'" and prefix[:1].isdigit():  # a digit separator: 1'000
                put(c, i)
                i += 1
            else:
                put(c, i)
                i += 1
                while i < n and s[i] != c and s[i] != "\n":
                    if s[i] == "\\" and i + 1 < n and s[i + 1] != "\n":
                        put(s[i], i)
                        i += 1
                    put(s[i], i)
                    i += 1
                if i < n and s[i] == c:
                    put(c, i)
                    i += 1
        else:
            put(c, i)
            i += 1
    return "".join(out), where


def includes(text):
    """(line, written, quoted) for each include of the text; written is None for an include that names
    no file (a macro)."""
    code, where = code_of(text)
    found, start = [], 0
    for logical in code.split("\n"):
        m = DIRECTIVE.match(logical)
        if m:
            name = HEADER_NAME.match(m.group(2))
            line = where[start + m.start(1)] if where else 1
            if name:
                found.append((line, name.group(1) or name.group(2), name.group(1) is not None))
            else:
                found.append((line, None, False))
        start += len(logical) + 1
    return found


def checked_files(root):
    """Every file the check reads: all of src/, native/ and tests/platform/ but documentation."""
    return sorted(
        p.relative_to(root).as_posix()
        for base in CHECKED
        for p in (root / base).rglob("*")
        if p.is_file() and p.suffix not in NOT_CODE)


def table(floors):
    """name -> (rank, folder, the floors it may see), with "core below" spelled out."""
    rows = {}
    for name, rank, folder, sees in floors:
        if sees == "core below":
            sees = {n for n, r, _, _ in floors if r < rank and n != "sim"}
        rows[name] = (rank, folder, set(sees))
    return rows


def table_errors(floors):
    rows, errors = table(floors), []
    for name, (rank, folder, sees) in rows.items():
        for seen in sorted(sees):
            if seen not in rows:
                errors.append(f"floor {name}: sees {seen}, which is no floor")
            elif rows[seen][0] >= rank:
                errors.append(f"floor {name} (rank {rank}) sees {seen} (rank {rows[seen][0]}): "
                              "a floor sees only lower ranks")
    folders = [f for _, f, _ in rows.values()]
    errors += [f"folder {f} has two floors" for f in sorted(set(folders)) if folders.count(f) > 1]
    return errors


def resolve(written, quoted, includer, root):
    """The file an include names, relative to the root; None for a system or library header."""
    if written == "build_config.h":  # generated into the build tree
        return written
    places = [(root / includer).parent / written] if quoted else []
    places += [root / base / written for base in SEARCH]
    top = root.resolve()
    for place in places:
        if place.is_file():
            try:
                return place.resolve().relative_to(top).as_posix()
            except ValueError:
                return None
    return None


def floor_of(rel, rows):
    """The floor name of a file, a test kind, or None when its folder has no floor."""
    if rel == "build_config.h":
        return "build settings"
    folder = rel.rsplit("/", 1)[0] + "/"
    for name, (_, f, _) in rows.items():
        if f == folder:
            return name
    for prefix, kind in TEST_KINDS:
        if rel.startswith(prefix):
            return kind
    return None


def check(root, files, quiet=False, floors=FLOORS):
    rows, bad = table(floors), 0

    def report(message):
        nonlocal bad
        bad += 1
        if not quiet:
            print(message)

    for rel in files:
        folder = rel.rsplit("/", 1)[0] + "/"
        own = floor_of(rel, rows)
        if rel.startswith("tests/"):
            rule = next((sees for prefix, sees in TEST_RULES if rel.startswith(prefix)), None)
            if rule is None:
                continue
            own, rank, sees = None, None, rule
        elif own is None:
            report(f"{rel}: {folder} has no floor: give it a rank in scripts/check-includes.py")
            continue
        else:
            rank, _, sees = rows[own]
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for n, written, quoted in includes(text):
            if written is None:
                report(f"{rel}:{n}: includes through a macro: write the file's name, so that its floor can be judged")
                continue
            target = resolve(written, quoted, rel, root)
            if target is None or target.rsplit("/", 1)[0] + "/" == folder:
                continue
            kind = floor_of(target, rows)
            if kind is None:
                report(f'{rel}:{n}: includes "{written}", which lies in a folder with no floor')
            elif own is not None and kind in rows and rows[kind][0] >= rank:
                report(f'{rel}:{n}: includes "{written}" ({kind}, rank {rows[kind][0]}) from {own} '
                       f'(rank {rank}): a floor includes only lower ranks')
            elif kind not in sees:
                report(f'{rel}:{n}: includes "{written}" ({kind}); {folder} may include: '
                       f'{", ".join(sorted(sees))}')
    return bad


# Planted includes: (file, include, caught?). Each is planted in both forms, "quoted" and <angled>,
# with the included file beside it in the scratch tree; an include written <so> only is a system
# header and is not planted.
SELF_TEST = [
    # The five holes of the old rules, which allowed whole categories at once.
    ("src/tools/core/types.h", "tools/codex/handlers.h", True),  # a circle through the tools
    ("src/tools/types.h", "tools/codex/handlers.h", True),  # the old place: a folder with no floor
    ("src/tools/handlers/files.cpp", "tools/codex/handlers.h", True),
    ("src/ws_client/outbound/outbound.h", "ws_client/upload/upload.h", True),  # a circle via upload
    ("src/ws_client/outbound/outbound.h", "../upload/upload.h", True),  # the same, relative
    ("src/config.cpp", "main/body.h", True),  # the program stands above the shell
    ("src/tools/handlers/files.cpp", "tools/dispatch/dispatch.h", True),  # also <tools/dispatch/...>
    # Reaching up or sideways.
    ("src/codex_service/store.cpp", "tools/core/types.h", True),
    ("src/codex_service/probe.h", "ws_client/session.h", True),
    ("src/tools/handlers/shell.cpp", "ws_client/outbound/outbound.h", True),
    ("src/tools/handlers/shell.cpp", "tools/cua/ax.h", True),
    ("src/tools/cua/ax.cpp", "tools/handlers/args.h", True),
    ("src/tools/codex/list.cpp", "tools/dispatch/dispatch.h", True),
    ("src/tools/cua/look.cpp", "config.h", True),
    ("src/tools/core/sandbox.cpp", "tools/handlers/args.h", True),
    ("src/ws_client/upload/upload.cpp", "ws_client/session.h", True),
    ("src/ws_client/upload/upload.cpp", "ws_client/xai_auth/xai_auth.h", True),
    ("src/ws_client/xai_auth/xai_auth.cpp", "ws_client/upload/upload.h", True),
    ("src/ws_client/session.cpp", "main/body.h", True),
    ("src/ws_client/session.cpp", "platform/sim/sim_world.h", True),
    ("src/frame/frame.cpp", "tools/core/types.h", True),
    ("src/config.cpp", "frame/frame.h", True),
    ("src/util/text.cpp", "codex_service/store.h", True),
    ("src/platform/sim/world.cpp", "tools/core/types.h", True),
    ("tests/platform/seam_test.cpp", "util/text.h", True),
    ("src/tools/cua/keys.cpp", "tools/cua/state/state.h", True),
    ("src/tools/cua/state/act.cpp", "tools/cua/web/web.h", True),
    ("src/tools/cua/web/read.cpp", "tools/cua/dispatch/dispatch.h", True),
    ("src/tools/cua/remote/session.cpp", "tools/cua/web/web.h", True),
    ("src/tools/extra/extra.cpp", "util/text.h", True),  # a new folder without a rank
    ("src/ws_client/session.cpp", "tools/extra/extra.h", True),
    # Allowed.
    ("src/codex_service/store.cpp", "util/text.h", False),
    ("src/tools/codex/list.cpp", "codex_service/store.h", False),
    ("src/tools/codex/list.cpp", "tools/handlers/args.h", False),
    ("src/tools/handlers/files.cpp", "tools/core/sandbox.h", False),
    ("src/tools/handlers/files.cpp", "<vector>", False),
    ("src/tools/dispatch/dispatch.cpp", "tools/codex/handlers.h", False),
    ("src/ws_client/upload/upload.cpp", "ws_client/outbound/outbound.h", False),
    ("src/ws_client/inbound.cpp", "ws_client/upload/upload.h", False),
    ("src/ws_client/run.cpp", "config.h", False),
    ("src/main/main.cpp", "main/body.h", False),
    ("src/main/body.cpp", "daemon.h", False),
    ("src/main/body.cpp", "ws_client/ws_client.h", False),
    ("src/frame/frame.h", "codex_service/probe.h", False),
    ("src/config.cpp", "build_config.h", False),
    ("src/tools/cua/web/act.cpp", "tools/cua/state/act.h", False),
    ("src/tools/cua/dispatch/web.cpp", "tools/cua/web/web.h", False),
    ("native/screen_capture/bridge.cpp", "platform/capture.h", False),
    ("tests/platform/sim/world_test.cpp", "support/sim_mac.h", False),
]

# The same include in disguise: (text with {inc} for the include's name, caught when the include is
# forbidden?). The preprocessor reads each of these as written here; an include the check cannot judge
# (a macro) is refused even when it would name an allowed file.
DISGUISES = [
    ("/* x */ #include {inc}\n", True),
    ("/* a\n   b */ #include {inc}\n", True),  # a comment over two lines still opens the directive's line
    ("#include \\\n{inc}\n", True),
    ("#include \\  \n{inc}\n", True),  # blanks between the backslash and the newline
    ("# \\\ninclude {inc}\n", True),
    ("#inc\\\nlude {inc}\n", True),
    ("%:include {inc}\n", True),
    ("  #  include_next {inc}\n", True),
    ("#import {inc}\n", True),
    ('const char* s = "/*";\n#include {inc}\n', True),  # a comment opener inside a string
    ("int n = 1'000; /* ' */\n#include {inc}\n", True),  # a digit separator is no quote
    ("/*\n#include {inc}\n*/\n", False),
    ("// #include {inc}\n", False),
    ("// a comment ending in a backslash \\\n#include {inc}\n", False),
    ('auto s = R"x(\n#include {inc}\n)x";\n', False),
]
MACRO_INCLUDES = ["#define HEADER {inc}\n#include HEADER\n", "#include /* */ HEADER\n"]
# Every suffix a build might include is read, and an include is judged by what it names whatever its
# suffix; documentation is not read.
SUFFIXES = [".h", ".hpp", ".hh", ".hxx", ".cc", ".cxx", ".c", ".cpp", ".ipp", ".inc", ".inl", ".tpp", ""]

# Tables that break their own rule: a floor that sees a sibling, and one that sees a floor above it.
BAD_TABLES = [
    [("a", 0, "src/a/", {"b"}), ("b", 0, "src/b/", set())],
    [("a", 0, "src/a/", set()), ("b", 1, "src/b/", {"a", "c"}), ("c", 2, "src/c/", {"b"})],
]


def plant(root, rel, written, angled):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#include <{written}>\n" if angled else f'#include "{written}"\n')
    if written.startswith("."):
        target = path.parent / written
    else:
        base = "native" if written.startswith("screen_capture/") else \
            "tests" if written.startswith("support/") else "src"
        target = root / base / written
    if written != "build_config.h":
        target.parent.mkdir(parents=True, exist_ok=True)
        target.touch()


def self_test():
    failed = runs = 0
    if table_errors(FLOORS):
        print("self-test: the floors table breaks its own rule", file=sys.stderr)
        failed += 1
    for bad in BAD_TABLES:
        if not table_errors(bad):
            print(f"self-test: a table breaking the rule was passed: {bad}", file=sys.stderr)
            failed += 1
    with tempfile.TemporaryDirectory() as tmp:
        for n, (rel, written, caught) in enumerate(SELF_TEST):
            system = written.startswith("<")
            forms = [True] if system else [False] if written.startswith(".") else [False, True]
            for angled in forms:
                root = pathlib.Path(tmp) / f"{n}{'a' if angled else 'q'}"
                if system:
                    (root / rel).parent.mkdir(parents=True, exist_ok=True)
                    (root / rel).write_text(f"#include {written}\n")
                else:
                    plant(root, rel, written, angled)
                runs += 1
                if bool(check(root, [rel], quiet=True)) != caught:
                    failed += 1
                    shown = written if system else f"<{written}>" if angled else f'"{written}"'
                    print(f"self-test: {rel} including {shown} was {'passed' if caught else 'refused'}",
                          file=sys.stderr)
        # Disguises: a tool type reaching up to the handlers' readers (forbidden) or down to util (allowed).
        for n, (text, caught) in enumerate(DISGUISES + [(t, True) for t in MACRO_INCLUDES]):
            for written, forbidden in (("tools/handlers/args.h", True), ("util/text.h", False)):
                for angled in (False, True):
                    root = pathlib.Path(tmp) / f"d{n}{forbidden:d}{angled:d}"
                    plant(root, "src/tools/core/types.cpp", written, angled)
                    inc = f"<{written}>" if angled else f'"{written}"'
                    (root / "src/tools/core/types.cpp").write_text(text.replace("{inc}", inc))
                    expect = caught and (forbidden or text in MACRO_INCLUDES)
                    runs += 1
                    if bool(check(root, ["src/tools/core/types.cpp"], quiet=True)) != expect:
                        failed += 1
                        print(f"self-test: {text!r} with {inc} was {'passed' if expect else 'refused'}",
                              file=sys.stderr)
        # Suffixes: the file that includes, and the file included, under any suffix; the tree walk finds it.
        for n, suffix in enumerate(SUFFIXES):
            for includer, written in ((f"src/tools/core/types{suffix}", "tools/handlers/args.h"),
                                      ("src/tools/core/types.cpp", f"tools/handlers/args{suffix}")):
                root = pathlib.Path(tmp) / f"s{n}{includer == 'src/tools/core/types.cpp':d}"
                plant(root, includer, written, False)
                runs += 1
                if not check(root, checked_files(root), quiet=True):
                    failed += 1
                    print(f"self-test: {includer} including {written} was passed", file=sys.stderr)
        root = pathlib.Path(tmp) / "doc"
        plant(root, "src/tools/core/README.md", "tools/handlers/args.h", False)
        runs += 1
        if check(root, checked_files(root), quiet=True):
            failed += 1
            print("self-test: an include written in documentation was refused", file=sys.stderr)
    if failed:
        return 1
    print(f"check-includes self-test: {runs} planted includes and {len(BAD_TABLES)} broken tables judged right")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=".", help="repository root (default: .)")
    ap.add_argument("--self-test", action="store_true", help="check the rules on planted includes")
    ap.add_argument("files", nargs="*", help="files relative to the root (default: src/, native/, tests/platform/)")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    errors = table_errors(FLOORS)
    for e in errors:
        print(f"check-includes: {e}", file=sys.stderr)
    if errors:
        return 1
    root = pathlib.Path(a.root)
    files = a.files or checked_files(root)
    bad = check(root, files)
    if bad:
        print(f"check-includes: {bad} include(s) reach above their floor", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that each source folder includes only what its floor may see.

The floors, lowest first: util -> simulated Mac -> capture bridge -> agent core. Inside the core:
the Codex service (codex_service/) -> the tools (tools/, the Codex tools in tools/codex/) -> the one tool table
(tools/dispatch) -> upload and sign-in (ws_client/upload/, ws_client/xai_auth/, which reach the session
only through its outbound interface) -> the session (ws_client/) and the program (main). The wire
records (frame.h) and the shell around the session (config, keychain, enroll, daemon, updater, state
watcher) sit beside them with rules of their own. A lower floor never includes a higher one; the core
reaches the simulated Mac only through the seam headers in src/platform/.

Usage: scripts/check-includes.py [--root DIR] [FILE...]
       scripts/check-includes.py --self-test
  Checks every .h/.c/.cpp file under src/, native/ and tests/platform/ (or only the FILEs given),
  prints one line per violation and exits 1 when there is any. --self-test plants includes that reach
  up in a scratch tree and fails unless each one is caught (and the allowed ones are not).
"""

import argparse
import pathlib
import re
import sys
import tempfile

# What an include names, by the path it is written as (first match wins).
KINDS = [
    ("util/", "util"),
    ("platform/sim/", "sim"),
    ("platform/", "seam"),
    ("screen_capture/", "bridge"),
    ("support/", "test support"),
    ("build_config.h", "build settings"),
    ("codex_service/", "codex service"),
    ("tools/dispatch.h", "tool table"),
    # Computer use stands on floors of its own: the shared pieces (tools/cua/*.h) -> state/ -> web/,
    # remote/ -> dispatch/ (the gated entries).
    ("tools/cua/state/", "cua state"),
    ("tools/cua/web/", "cua web"),
    ("tools/cua/remote/", "cua remote"),
    ("tools/cua/dispatch/", "cua entries"),
    ("tools/", "tools"),
    ("ws_client/outbound.h", "session face"),
    ("ws_client/upload/", "upload"),
    ("ws_client/xai_auth/", "sign-in"),
    ("ws_client/", "session"),
    ("frame.h", "wire"),
    ("", "shell"),  # config.h, keychain.h, enroll.h, daemon.h, updater.h, state_watcher.h, main/...
]

CUA = {"cua state", "cua web", "cua remote", "cua entries"}
CORE = {"util", "seam", "bridge", "build settings", "codex service", "tools", "tool table", "session face",
        "upload", "sign-in", "session", "wire", "shell"} | CUA
TOOL = {"util", "seam", "bridge", "codex service", "tools"}

# Folder -> the kinds of header it may include (most specific folder first).
RULES = [
    ("src/util/", {"util"}),
    ("src/platform/sim/", {"util", "seam", "sim"}),
    ("src/platform/", {"util", "seam"}),
    ("native/screen_capture/", {"util", "seam", "bridge"}),
    # The Codex service (probe, session store, poller) knows nothing of tools or the session.
    ("src/codex_service/", {"util", "codex service"}),
    # The one table of tools sees every tool.
    ("src/tools/dispatch.", TOOL | CUA | {"tool table"}),
    # Computer use, floor by floor: the gated entries see everything below them; web and remote see the
    # state; the state sees the shared pieces, which see none of the floors above.
    ("src/tools/cua/dispatch/", TOOL | CUA),
    ("src/tools/cua/web/", TOOL | {"cua state", "cua web"}),
    ("src/tools/cua/remote/", TOOL | {"cua state", "cua remote"}),
    ("src/tools/cua/state/", TOOL | {"cua state"}),
    # A tool never sees the table, the session or the shell: it gets all it needs through its context.
    ("src/tools/", TOOL),
    # Upload and sign-in talk to the session only through its outbound interface.
    ("src/ws_client/upload/", {"util", "seam", "build settings", "tools", "wire", "session face", "upload"}),
    ("src/ws_client/xai_auth/", {"util", "seam", "build settings", "tools", "wire", "session face", "sign-in"}),
    ("src/ws_client/", CORE),
    ("src/main", CORE),  # main.cpp and main/
    ("src/frame.", {"util", "build settings", "codex service", "wire"}),
    # The shell: config, keychain, enroll, daemon, updater, state watcher.
    ("src/", {"util", "seam", "build settings", "shell"}),
    # The simulator's own tests look inside it and may borrow the tools' world fixtures.
    ("tests/platform/sim/", {"util", "seam", "sim", "tools", "test support"}),
    # The seam's contract tests see only the seam and the world fixture.
    ("tests/platform/", {"seam", "test support"}),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOTS = ("src", "native", "tests")
CHECKED = ("src", "native", "tests/platform")


def kind_of(written, includer, root):
    # A quoted include found beside the including file means that file.
    beside = (root / includer).parent / written
    if beside.is_file():
        for base in ROOTS:
            try:
                written = beside.resolve().relative_to((root / base).resolve()).as_posix()
                break
            except ValueError:
                pass
    for prefix, kind in KINDS:
        if written.startswith(prefix):
            return kind
    return "shell"


def allowed_for(rel):
    for folder, kinds in RULES:
        if rel.startswith(folder):
            return folder, kinds
    return None, None


def check(root, files, quiet=False):
    bad = 0
    for rel in files:
        folder, kinds = allowed_for(rel)
        if folder is None:
            continue
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for n, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind = kind_of(m.group(1), rel, root)
            if kind not in kinds:
                bad += 1
                if not quiet:
                        print(f'{rel}:{n}: includes "{m.group(1)}" ({kind}); {folder} may include: '
                          f'{", ".join(sorted(kinds))}')
    return bad


# Planted includes: (file, include, caught?). Each reaches up a floor, or is one a floor may make.
SELF_TEST = [
    ("src/codex_service/store.cpp", "tools/types.h", True),
    ("src/codex_service/probe.h", "ws_client/session.h", True),
    ("src/tools/handlers/shell.cpp", "ws_client/outbound.h", True),
    ("src/tools/codex/list.cpp", "tools/dispatch.h", True),
    ("src/tools/cua/look.cpp", "config.h", True),
    ("src/ws_client/upload/upload.cpp", "ws_client/session.h", True),
    ("src/ws_client/upload/upload.cpp", "ws_client/xai_auth/xai_auth.h", True),
    ("src/ws_client/xai_auth/xai_auth.cpp", "ws_client/upload/upload.h", True),
    ("src/frame.cpp", "tools/types.h", True),
    ("src/config.cpp", "frame.h", True),
    ("src/util/text.cpp", "codex_service/store.h", True),
    ("src/platform/sim/world.cpp", "tools/types.h", True),
    ("tests/platform/seam_test.cpp", "util/text.h", True),
    ("src/tools/cua/keys.cpp", "tools/cua/state/state.h", True),
    ("src/tools/cua/state/act.cpp", "tools/cua/web/web.h", True),
    ("src/tools/cua/web/read.cpp", "tools/cua/dispatch/dispatch.h", True),
    ("src/tools/cua/remote/session.cpp", "tools/cua/web/web.h", True),
    ("src/codex_service/store.cpp", "util/text.h", False),
    ("src/tools/codex/list.cpp", "codex_service/store.h", False),
    ("src/tools/dispatch.cpp", "tools/codex/handlers.h", False),
    ("src/ws_client/upload/upload.cpp", "ws_client/outbound.h", False),
    ("src/ws_client/inbound.cpp", "ws_client/upload/upload.h", False),
    ("src/main.cpp", "daemon.h", False),
    ("src/frame.h", "codex_service/probe.h", False),
    ("src/tools/cua/web/act.cpp", "tools/cua/state/act.h", False),
    ("src/tools/cua/dispatch/web.cpp", "tools/cua/web/web.h", False),
]


def self_test():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for n, (rel, written, caught) in enumerate(SELF_TEST):
            path = root / f"{n}" / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f'#include "{written}"\n')
            found = check(root / f"{n}", [rel], quiet=True)
            if bool(found) != caught:
                failed += 1
                print(f'self-test: {rel} including "{written}" was {"passed" if caught else "refused"}',
                      file=sys.stderr)
    if failed:
        return 1
    print(f"check-includes self-test: {len(SELF_TEST)} planted includes judged right")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=".", help="repository root (default: .)")
    ap.add_argument("--self-test", action="store_true", help="check the rules on planted includes")
    ap.add_argument("files", nargs="*", help="files relative to the root (default: src/, native/, tests/platform/)")
    a = ap.parse_args()
    if a.self_test:
        return self_test()
    root = pathlib.Path(a.root)
    files = a.files or sorted(
        p.relative_to(root).as_posix()
        for base in CHECKED
        for p in (root / base).rglob("*")
        if p.suffix in (".h", ".c", ".cpp") and p.is_file())
    bad = check(root, files)
    if bad:
        print(f"check-includes: {bad} include(s) reach above their floor", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

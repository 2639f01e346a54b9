#!/usr/bin/env python3
"""Checks that each source folder includes only what its layer may see.

The layers, lowest first: util -> simulated Mac -> capture bridge -> agent core.
A lower layer never includes a higher one; the agent core reaches the
simulated Mac only through the seam headers in src/platform/.

Usage: scripts/check-includes.py [--root DIR] [FILE...]
  Checks every .h/.c/.cpp file under src/, native/ and tests/platform/ (or
  only the FILEs given), prints one line per violation and exits 1 when there is any.
"""

import argparse
import pathlib
import re
import sys

# What an include names, by the path it is written as (first match wins).
KINDS = [
    ("util/", "util"),
    ("platform/sim/", "sim"),
    ("platform/", "seam"),
    ("screen_capture/", "bridge"),
    ("support/", "test support"),
    ("", "core"),  # every other project header: tools/, ws_client/, frame.h, ...
]

# Folder -> the kinds of header it may include (most specific folder first).
RULES = [
    ("src/util/", {"util"}),
    ("src/platform/sim/", {"util", "seam", "sim"}),
    ("src/platform/", {"util", "seam"}),
    ("native/screen_capture/", {"util", "seam", "bridge"}),
    ("src/", {"util", "seam", "bridge", "core"}),
    # The simulator's own tests look inside it and may borrow the tools' world fixtures.
    ("tests/platform/sim/", {"util", "seam", "sim", "core", "test support"}),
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
    return "core"


def allowed_for(rel):
    for folder, kinds in RULES:
        if rel.startswith(folder):
            return folder, kinds
    return None, None


def check(root, files):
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
                print(f'{rel}:{n}: includes "{m.group(1)}" ({kind}); {folder} may include: '
                      f'{", ".join(sorted(kinds))}')
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=".", help="repository root (default: .)")
    ap.add_argument("files", nargs="*", help="files relative to the root (default: src/, native/, tests/platform/)")
    a = ap.parse_args()
    root = pathlib.Path(a.root)
    files = a.files or sorted(
        p.relative_to(root).as_posix()
        for base in CHECKED
        for p in (root / base).rglob("*")
        if p.suffix in (".h", ".c", ".cpp") and p.is_file())
    bad = check(root, files)
    if bad:
        print(f"check-includes: {bad} include(s) reach above their layer", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

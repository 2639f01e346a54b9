#!/usr/bin/env python3
"""Compiles the agent's files one at a time, each with nothing but what it includes itself.

The build compiles a folder's files as one translation unit and precompiles the standard library, Asio
and nlohmann-json, so a file that forgot an include still builds when a batch-mate or the precompiled
header supplies it, and the include check, which judges the includes a file writes, never sees the
header it uses. Here every chosen source file of src/ and native/ is compiled alone (g++
-fsyntax-only) with the flags compile_commands.json gives it in a tree configured without batches and
without the precompiled header, and every chosen header as a file that includes only that header.

Chosen: the files changed since the merge base with the main branch ($VORNIK_BASE, else origin/main,
else main), uncommitted and new files included; on the main branch itself (HEAD is the base, or no
base is known), the files its last commit changed against its first parent (for a merge, all it
brought in). A changed header that no longer includes a file it included adds the files that include
it, directly or through other headers: they may have used what it stopped bringing. Every file with
--all, or when there is no history to compare with (no git, or a clone of one commit): 192 files,
about 15 minutes of one core.

Usage: scripts/check-alone.py [--all] [--base REF] [--build DIR] [--jobs N] [FILE...]
  FILEs (relative to the repository root) are checked instead of the chosen ones. Exits 1 when a
  file does not compile alone, after printing the compiler's errors for it.
"""

import argparse
import concurrent.futures
import importlib.util
import json
import os
import pathlib
import shlex
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = (".c", ".cc", ".cpp", ".cxx")
HEADERS = (".h", ".hh", ".hpp", ".hxx")  # fragments (.ipp, .inc, ...) are checked through their includers
TREES = ("src", "native")


def include_check():
    """scripts/check-includes.py as a module: it reads includes the way the preprocessor does."""
    spec = importlib.util.spec_from_file_location("check_includes", ROOT / "scripts/check-includes.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def git(*args):
    done = subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True)
    return done.stdout.split("\n") if done.returncode == 0 else None


def changed_files(base_ref):
    """(files changed, the commit compared with, why), or (None, None, why) to check every file."""
    if git("rev-parse", "--git-dir") is None:
        return None, None, "not a git checkout"
    head = git("rev-parse", "HEAD")[0]
    refs = [base_ref] if base_ref else [r for r in (os.environ.get("VORNIK_BASE"), "origin/main", "main") if r]
    since, why = None, None
    for ref in refs:
        base = git("merge-base", "HEAD", ref)
        if base and base[0] and base[0] != head:
            since, why = base[0], f"changed since the merge base with {ref}"
            break
    if since is None:
        parent = git("rev-parse", "--verify", "-q", "HEAD^1")
        if not parent or not parent[0]:
            return None, None, "no history to compare with"
        since, why = parent[0], "changed by the last commit"
    changed = git("diff", "--name-only", "--diff-filter=d", since)
    new = git("ls-files", "--others", "--exclude-standard")
    return {f for f in changed + new if f}, since, f"{why} ({since[:12]})"


def dropped_includes(rel, since, check):
    """Whether the file includes less than it did at `since`."""
    old = subprocess.run(["git", "show", f"{since}:{rel}"], cwd=ROOT, capture_output=True, text=True)
    if old.returncode != 0:
        return False
    now = (ROOT / rel).read_text(encoding="utf-8", errors="replace")
    return bool({w for _, w, _ in check.includes(old.stdout)} - {w for _, w, _ in check.includes(now)})


def project_files():
    return sorted(p.relative_to(ROOT).as_posix() for t in TREES for p in (ROOT / t).rglob("*")
                  if p.is_file() and p.suffix not in (".md",))


def with_includers(chosen, files, check):
    """The chosen files and every file that includes one of them, directly or through others."""
    included_by = {}
    for rel in files:
        text = (ROOT / rel).read_text(encoding="utf-8", errors="replace")
        for _, written, quoted in check.includes(text):
            target = written and check.resolve(written, quoted, rel, ROOT)
            if target:
                included_by.setdefault(target, set()).add(rel)
    todo, seen = list(chosen), set(chosen)
    while todo:
        for includer in included_by.get(todo.pop(), ()):
            if includer not in seen:
                seen.add(includer)
                todo.append(includer)
    return seen


def configure(build):
    """A tree without batches or the precompiled header; its compile_commands.json, by file."""
    started = time.monotonic()
    subprocess.run(["cmake", "--preset", "ci-plain", "-B", str(build), "-DVORNIK_UNITY=OFF", "-DVORNIK_PCH=OFF"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    entries = json.loads((build / "compile_commands.json").read_text())
    return {pathlib.Path(e["file"]).resolve(): e for e in entries}, time.monotonic() - started


def alone(entry):
    """The entry's compiler arguments with its output, dependency files and precompiled header left out."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ") or (a == "-include" and "cmake_pch" in args[i + 1]):
            skip = True
        elif a not in ("-c", "-MD", "-MMD", "-Winvalid-pch") and pathlib.Path(entry["directory"], a) != \
                pathlib.Path(entry["file"]):
            out.append(a)
    return out + ["-fsyntax-only"]


def flags_for(rel, commands):
    """The entry a file compiles with: its own, else a source's of its folder or the nearest one above."""
    path = (ROOT / rel).resolve()
    if path in commands:
        return commands[path]
    folder = path.parent
    while ROOT in folder.parents:
        for p, e in sorted(commands.items()):
            if p.parent == folder and p.suffix in SOURCES:
                return e
        folder = folder.parent
    return None


def compile_alone(rel, entry):
    args = alone(entry)
    stdin = None
    if rel.endswith(HEADERS):  # a translation unit that includes only the header
        args += ["-x", "c++", "-"]
        stdin = f'#include "{(ROOT / rel).resolve()}"\n'
    else:
        args.append(str((ROOT / rel).resolve()))
    done = subprocess.run(args, cwd=entry["directory"], input=stdin, capture_output=True, text=True)
    return rel, done.returncode, done.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--all", action="store_true", help="check every file of src/ and native/")
    ap.add_argument("--base", help="the branch to compare with (default: $VORNIK_BASE, origin/main, main)")
    ap.add_argument("--build", default=str(ROOT / "build-alone"), help="the scratch build tree")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS") or os.cpu_count() or 2))
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()

    check = include_check()
    files = project_files()
    if a.files:
        chosen, since, why = set(a.files), None, "named"
    elif a.all:
        chosen, since, why = None, None, "--all"
    else:
        chosen, since, why = changed_files(a.base)
    if chosen is None:
        todo = set(files)
    else:
        chosen = {f for f in chosen if f in files}
        dropped = {f for f in chosen if since and not f.endswith(SOURCES) and dropped_includes(f, since, check)}
        todo = chosen | with_includers(dropped, files, check)
    todo = sorted(f for f in todo if f.endswith(SOURCES + HEADERS))
    print(f"check-alone: {len(todo)} file(s), {why}")
    if not todo:
        return 0

    commands, took = configure(pathlib.Path(a.build))
    started = time.monotonic()
    jobs, failed = [], 0
    with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
        for rel in todo:
            entry = flags_for(rel, commands)
            if entry is None:
                print(f"{rel}: no compile command for it or its folder; is it part of a target?")
                failed += 1
                continue
            jobs.append(pool.submit(compile_alone, rel, entry))
        for job in jobs:
            rel, code, errors = job.result()
            if code != 0:
                failed += 1
                print(f"{rel}: does not compile alone: it uses what it does not include\n{errors}")
    print(f"check-alone: {len(todo)} file(s) compiled alone in {time.monotonic() - started:.0f} s "
          f"(configure {took:.0f} s), {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

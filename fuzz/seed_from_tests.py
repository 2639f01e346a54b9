#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<harness>/ from the string literals of the tests.

Run from the repository root after tests change; files are named by content hash, so running it
again only adds. Crash inputs kept as regression seeds (crash-*) are never touched."""
import hashlib
import json
import pathlib
import re

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 == len(s):
            out.append(c)
            i += 1
            continue
        n = s[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]+", s[i + 2:])
            out.append(chr(int(m.group(0), 16) & 0xFF) if m else "x")
            i += 2 + (len(m.group(0)) if m else 0)
        elif n == "u" and re.match(r"[0-9a-fA-F]{4}", s[i + 2:i + 6]):
            out.append(chr(int(s[i + 2:i + 6], 16)))
            i += 6
        else:
            out.append(ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def literals(*files):
    for f in files:
        text = pathlib.Path(f).read_text(errors="replace")
        for m in LITERAL.finditer(text):
            yield m.group(2) if m.group(2) is not None else unescape(m.group(3))


def is_json(s):
    try:
        json.loads(s)
        return True
    except ValueError:
        return False


def write(harness, seeds):
    d = pathlib.Path("fuzz/corpus") / harness
    d.mkdir(parents=True, exist_ok=True)
    n = 0
    for s in dict.fromkeys(seeds):
        data = s.encode("utf-8", "surrogateescape") if isinstance(s, str) else s
        if not data or len(data) > 4096:
            continue
        (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
        n += 1
    print(f"{harness}: {n} seeds")


T = "tests/"
write("frame_reader", [s for s in literals(T + "frame/frame_test.cpp", T + "ws_client/session_test.cpp") if s.lstrip().startswith("{")])
write("json_record", [s for s in literals(T + "ws_client/xai_auth/xai_auth_test.cpp", T + "util/http_test.cpp") if s.lstrip()[:1] in "{["])
glob = list(literals(T + "tools/core/glob_match_test.cpp"))
write("glob_match", glob + [a + "\n" + b for a, b in zip(glob, glob[1:])])
write("url", [s for s in literals(T + "util/url_test.cpp", T + "tools/handlers/web_test.cpp") if ":" in s])
write("key_chord", [s for s in literals(T + "tools/cua/keys_test.cpp") if len(s) < 64])
write("mac_args", [s for s in literals(*pathlib.Path(T + "tools/cua").glob("*_test.cpp")) if s.lstrip()[:1] in "{[" and is_json(s)])
lines = [s for s in literals(T + "tools/codex/history_test.cpp", T + "support/codex_fixture.cpp", T + "tools/codex/handlers_test.cpp")
         if s.startswith("{") and is_json(s)]
write("codex_rollout", lines + ["\n".join(lines[i:i + 8]) + "\n" for i in range(0, len(lines), 8)])
# The bounded reader's harness takes its limits from the first byte: none to speak of, tight, and roomy.
bounded = [s for s in literals(T + "util/json_test.cpp") if s.lstrip()[:1] in '{["0123456789']
write("json_bounded", [bytes([b]) + s.encode("utf-8", "surrogateescape") for s in bounded for b in (0x07, 0x1A, 0xFF)])

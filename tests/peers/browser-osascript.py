#!/usr/bin/python3
"""Stands in for /usr/bin/osascript in front of the four browsers.

Started exactly as the agent starts osascript: `-e SCRIPT ARGUMENT`. The
script must be, byte for byte, one of the ten AppleScript texts the browser
tools send (page-script wrapper, tab list, open here, open in a new tab, front
tab, bring a tab to the front) for one of "Google Chrome", "Microsoft Edge",
"Brave Browser" (Chromium dialect) or "Safari" (Safari dialect), with a tab
reference the dialect knows; anything else is a syntax error (status 1), as
osascript reports one.

Both dialects answer through one real headless Chromium over the DevTools
protocol: the tabs are its page targets, page scripts run in them with
Runtime.evaluate, URLs load with Page.navigate. Only AppleScript's window and
tab bookkeeping (ids, positions, the front window, the active tab) is kept
here, in a state file; Safari answers with tab positions, the others with tab
ids.

Configuration: the simulated Mac's world (the file named by VORNIK_SIM_MAC),
section "browser":
  devtools      the browser's DevTools address (ws://127.0.0.1:PORT/devtools/browser/ID)
  state         the bookkeeping file (default: the world file + ".browser-state.json")
  log           a file to which every call appends one JSON line {"kind", "app", "arg"}
  javascript    false: JavaScript from Apple events is switched off in the browser
  automation    "denied": the Automation permission is refused (-1743)
  hang          true (or a number of seconds): no answer for 120 s (or that long); the
                caller's limit kills this process first
  stderr        a text written on standard error before a normal answer (a warning)
  bring         false: asked to bring a tab to the front, the browser answers as usual but leaves
                its windows and tabs as they are
  deliver       true: before each script runs, the input posted since the last one (read from the
                simulated Mac's event log, "events": {"log": …}) is delivered as --deliver does: as
                the system delivers it while the agent goes on

`--deliver JSON` (tests only): delivers input, as the system delivers posted events to the
browser, to the tab in front (the front window's active tab) as trusted input:
[{"click": [x, y]} | {"key": CODE}, ...], points in screen coordinates as the page reports
them (window.screenX …), keys as virtual key codes (36 Return, 48 Tab, 76 keypad Enter, 0 "a",
51 Backspace).

`--setup JSON` (tests only): closes every tab and opens the windows given,
{"windows": [["url", ...], ...]}, the first window in front, each window's first
tab active, "about:blank" for an empty tab; opens every tab at once, then waits
until every page has loaded (status 1 when one has not after 90 s).
"""
import base64
import fcntl
import json
import os
import re
import socket
import struct
import sys
import time

CHROMIUM_APPS = ("Google Chrome", "Microsoft Edge", "Brave Browser")

# The eight texts, "{app}" and "{tab}" being the slots.
JS_SAFARI = """on run argv
tell application "Safari"
if (count of windows) is 0 then return "{\\"error\\":\\"no_window\\"}"
return do JavaScript (item 1 of argv) in {tab}
end tell
end run"""

JS_CHROMIUM = """on run argv
tell application "{app}"
if (count of windows) is 0 then return "{\\"error\\":\\"no_window\\"}"
return execute {tab} javascript (item 1 of argv)
end tell
end run"""

TABS = """on run argv
set sep to (character id 9)
tell application "{app}"
set out to ""
repeat with w in windows
set a to {active}
set t to 0
repeat with tb in tabs of w
set t to t + 1
set out to out & (id of w) & sep & {tabfield} & sep & (t = a) & sep & ({titleprop} of tb) & sep & (URL of tb) & linefeed
end repeat
end repeat
return out
end tell
end run"""

OPEN_HERE_SAFARI = """on run argv
tell application "Safari"
if (count of windows) is 0 then make new document
set URL of {tab} to (item 1 of argv)
return ""
end tell
end run"""

OPEN_HERE_CHROMIUM = """on run argv
set sep to (character id 9)
tell application "{app}"
if (count of windows) is 0 then make new window
set tb to {tab}
set URL of tb to (item 1 of argv)
return ""
end tell
end run"""

OPEN_NEW_SAFARI = """on run argv
set sep to (character id 9)
tell application "Safari"
if (count of windows) is 0 then make new document
set w to front window
tell w
set nt to (make new tab at end of tabs with properties {URL:(item 1 of argv)})
set current tab to nt
end tell
return ((id of w) as text) & sep & ((index of nt) as text)
end tell
end run"""

OPEN_NEW_CHROMIUM = """on run argv
set sep to (character id 9)
tell application "{app}"
if (count of windows) is 0 then make new window
set w to front window
set nt to make new tab at end of tabs of w with properties {URL:(item 1 of argv)}
return ((id of w) as text) & sep & ((id of nt) as text)
end tell
end run"""

FRONT = """on run argv
set sep to (character id 9)
tell application "{app}"
set w to front window
set tb to {front}
return ((id of w) as text) & sep & ({number} as text)
end tell
end run"""

BRING_SAFARI = """on run argv
tell application "Safari"
set w to {window}
set current tab of w to {tab}
set index of w to 1
return ""
end tell
end run"""

BRING_CHROMIUM = """on run argv
tell application "{app}"
set w to {window}
set tid to id of {tab}
set i to 0
repeat with tb in tabs of w
set i to i + 1
if id of tb is tid then set active tab index of w to i
end repeat
set index of w to 1
return ""
end tell
end run"""

TAB_SLOT = "\x00TAB\x00"
WINDOW_SLOT = "\x00WINDOW\x00"

# Names the document a tab shows: a reload of the same address is another one.
DOCUMENT = "location.href + ' ' + performance.timeOrigin"


def fill(text, **slots):
    for k, v in slots.items():
        text = text.replace("{" + k + "}", v)
    return text


def catalogue():
    """(kind, app, safari, regex) for every script the browser tools may send."""
    out = []

    def add(kind, app, safari, text):
        front = "current tab of front window" if safari else "active tab of front window"
        refs = r"tab id \d+ of window id \d+|tab \d+ of window id \d+|tab \d+ of window \d+|" + re.escape(front)
        pattern = "(?P<tab>" + refs + ")"
        rx = re.escape(text).replace(re.escape(TAB_SLOT), pattern)
        rx = rx.replace(re.escape(WINDOW_SLOT), r"(?P<window>window id \d+|window \d+)")
        out.append((kind, app, safari, re.compile(rx)))

    add("js", "Safari", True, fill(JS_SAFARI, tab=TAB_SLOT))
    add("tabs", "Safari", True, fill(TABS, app="Safari", active="index of current tab of w", tabfield="t",
                                     titleprop="name"))
    add("open_here", "Safari", True, fill(OPEN_HERE_SAFARI, tab=TAB_SLOT))
    add("open_new", "Safari", True, OPEN_NEW_SAFARI)
    add("front", "Safari", True, fill(FRONT, app="Safari", front="current tab of w", number="(index of tb)"))
    add("bring", "Safari", True, fill(BRING_SAFARI, window=WINDOW_SLOT, tab=TAB_SLOT))
    for app in CHROMIUM_APPS:
        add("js", app, False, fill(JS_CHROMIUM, app=app, tab=TAB_SLOT))
        add("tabs", app, False, fill(TABS, app=app, active="active tab index of w", tabfield="(id of tb)",
                                     titleprop="title"))
        add("open_here", app, False, fill(OPEN_HERE_CHROMIUM, app=app, tab=TAB_SLOT))
        add("open_new", app, False, fill(OPEN_NEW_CHROMIUM, app=app))
        add("front", app, False, fill(FRONT, app=app, front="active tab of w", number="(id of tb)"))
        add("bring", app, False, fill(BRING_CHROMIUM, app=app, window=WINDOW_SLOT, tab=TAB_SLOT))
    return out


class ScriptError(Exception):
    """An AppleScript execution error: its text goes to standard error."""


class WebSocket:
    """A minimal RFC 6455 client for one DevTools connection: text messages,
    client frames masked, pings answered. Small on purpose: this program
    starts once per osascript call."""

    def __init__(self, address):
        m = re.fullmatch(r"ws://([^:/]+):(\d+)(/.*)", address)
        if not m:
            raise RuntimeError("bad DevTools address " + address)
        self.sock = socket.create_connection((m[1], int(m[2])))
        self.buf = bytearray()
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {m[3]} HTTP/1.1\r\nHost: {m[1]}:{m[2]}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        end = self.buf.index(b"\r\n\r\n")
        status = bytes(self.buf[:end]).split(b"\r\n")[0]
        del self.buf[:end + 4]
        if b" 101 " not in status:
            raise RuntimeError("DevTools refused the connection: " + status.decode("latin-1"))

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise RuntimeError("DevTools closed the connection")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _frame(self, opcode, data):
        n = len(data)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, n)
        mask = os.urandom(4)
        key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        body = (int.from_bytes(data, "big") ^ key).to_bytes(n, "big") if n else b""
        self.sock.sendall(head + mask + body)

    def send(self, text):
        self._frame(0x1, text.encode("utf-8", "surrogatepass"))

    def recv(self):
        parts = []
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
                data = (int.from_bytes(data, "big") ^ key).to_bytes(n, "big") if n else b""
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise RuntimeError("DevTools closed the connection")
            if opcode == 0x9:
                self._frame(0xA, data)
                continue
            if opcode == 0xA:
                continue
            parts.append(data)
            if b0 & 0x80:
                return b"".join(parts).decode("utf-8", "surrogatepass")

    def close(self):
        try:
            self._frame(0x8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.sock.close()


class Cdp:
    def __init__(self, address):
        self.address = address
        self.ws = None
        self.next_id = 0

    def __enter__(self):
        self.ws = WebSocket(self.address)
        return self

    def __exit__(self, *exc):
        self.ws.close()

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", "DevTools error"))
                return reply.get("result", {})

    def batch(self, calls):
        """Sends every (method, params) call at once, then reads the answers: one round trip for many
        calls. The results, in the calls' order."""
        ids = []
        for method, params in calls:
            self.next_id += 1
            ids.append(self.next_id)
            self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        replies = {}
        while len(replies) < len(ids):
            reply = json.loads(self.ws.recv())
            if reply.get("id") in ids:
                if "error" in reply:
                    raise RuntimeError(reply["error"].get("message", "DevTools error"))
                replies[reply["id"]] = reply.get("result", {})
        return [replies[i] for i in ids]

    def pages(self):
        infos = (self.call("Target.getTargets"))["targetInfos"]
        return {t["targetId"]: t for t in infos if t.get("type") == "page"}

    def attach(self, target):
        return (self.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]

    def evaluate(self, target, expression, limit=20.0):
        """The expression's value; None for an exception. Waits out a navigation."""
        deadline = time.monotonic() + limit
        while True:
            session = self.attach(target)
            try:
                r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                         "awaitPromise": False}, session)
                if "exceptionDetails" in r:
                    return None
                return r.get("result", {}).get("value")
            except RuntimeError as e:
                gone = "context" in str(e).lower() or "navigated" in str(e).lower()
                if not gone or time.monotonic() > deadline:
                    raise
            finally:
                try:
                    self.call("Target.detachFromTarget", {"sessionId": session})
                except Exception:
                    pass
            time.sleep(0.05)


def as_text(value):
    """How osascript prints a returned value."""
    if value is None:
        return "missing value"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    if isinstance(value, (int, float, str)):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


class Browser:
    """AppleScript's view of the windows and tabs: windows front first, each
    with its tabs (id and DevTools target) and the 1-based active position."""

    def __init__(self, cdp, state):
        self.cdp = cdp
        self.state = state

    @property
    def windows(self):
        return self.state["windows"]

    def reconcile(self):
        pages = self.cdp.pages()
        for w in self.windows:
            w["tabs"] = [t for t in w["tabs"] if t["target"] in pages]
            w["active"] = min(max(w.get("active", 1), 1), max(len(w["tabs"]), 1))
        self.state["windows"] = [w for w in self.windows if w["tabs"]]
        return pages

    def new_window(self):
        w = {"id": self.state["next_window"], "active": 1, "tabs": []}
        self.state["next_window"] += 1
        self.windows.insert(0, w)
        return w

    def new_tab(self, w, url):
        target = (self.cdp.call("Target.createTarget", {"url": url}))["targetId"]
        if url != "about:blank":
            self.committed(target, None)
        return self.add_tab(w, target)

    def add_tab(self, w, target):
        t = {"id": self.state["next_tab"], "target": target}
        self.state["next_tab"] += 1
        w["tabs"].append(t)
        return t

    def committed(self, target, before):
        """Waits (at most 30 s: a busy machine) until the tab shows another
        document than `before` (None: than its first blank one): AppleScript
        answers once the tab shows the new address."""
        def moved():
            now = self.cdp.evaluate(target, DOCUMENT)
            return bool(now) and now != before and not (before is None and now.startswith("about:blank "))

        wait_for(moved, time.monotonic() + 30)

    def resolve(self, app, ref):
        """The (window, tab) a reference names."""
        def missing():
            return ScriptError(f"execution error: {app} got an error: Can’t get {ref}. Invalid index. (-1719)")

        m = re.fullmatch(r"tab id (\d+) of window id (\d+)", ref)
        if m:
            w = next((w for w in self.windows if w["id"] == int(m[2])), None)
            t = w and next((t for t in w["tabs"] if t["id"] == int(m[1])), None)
            if not t:
                raise missing()
            return w, t
        m = re.fullmatch(r"tab (\d+) of window id (\d+)", ref)
        if m:
            w = next((w for w in self.windows if w["id"] == int(m[2])), None)
            k = int(m[1])
            if not w or not 1 <= k <= len(w["tabs"]):
                raise missing()
            return w, w["tabs"][k - 1]
        m = re.fullmatch(r"tab (\d+) of window (\d+)", ref)
        if m:
            i, k = int(m[2]), int(m[1])
            if not 1 <= i <= len(self.windows) or not 1 <= k <= len(self.windows[i - 1]["tabs"]):
                raise missing()
            w = self.windows[i - 1]
            return w, w["tabs"][k - 1]
        if not self.windows:
            raise missing()
        w = self.windows[0]
        return w, w["tabs"][w["active"] - 1]

    def resolve_window(self, app, ref):
        """The window a reference names."""
        m = re.fullmatch(r"window id (\d+)", ref)
        w = None
        if m:
            w = next((w for w in self.windows if w["id"] == int(m[1])), None)
        else:
            i = int(re.fullmatch(r"window (\d+)", ref)[1])
            w = self.windows[i - 1] if 1 <= i <= len(self.windows) else None
        if not w:
            raise ScriptError(f"execution error: {app} got an error: Can’t get {ref}. Invalid index. (-1719)")
        return w


def run_script(kind, app, safari, ref, arg, cfg, br, window_ref=None):
    pages = br.reconcile()
    if kind == "js":
        if not br.windows:
            return '{"error":"no_window"}'
        w, t = br.resolve(app, ref)
        return as_text(br.cdp.evaluate(t["target"], arg))
    if kind == "tabs":
        out = ""
        for w in br.windows:
            for pos, t in enumerate(w["tabs"], 1):
                info = pages[t["target"]]
                field = str(pos) if safari else str(t["id"])
                active = "true" if pos == w["active"] else "false"
                out += "\t".join([str(w["id"]), field, active, info.get("title", ""), info.get("url", "")]) + "\n"
        return out
    if kind == "open_here":
        if not br.windows:
            w = br.new_window()
            br.new_tab(w, "about:blank")
        w, t = br.resolve(app, ref)
        before = br.cdp.evaluate(t["target"], DOCUMENT)
        session = br.cdp.attach(t["target"])
        br.cdp.call("Page.navigate", {"url": arg}, session)
        br.committed(t["target"], before)
        return ""
    if kind == "open_new":
        w = br.windows[0] if br.windows else br.new_window()
        t = br.new_tab(w, arg)
        w["active"] = len(w["tabs"])
        br.cdp.call("Target.activateTarget", {"targetId": t["target"]})
        return f"{w['id']}\t{len(w['tabs']) if safari else t['id']}"
    if kind == "bring":
        w = br.resolve_window(app, window_ref)
        tw, t = br.resolve(app, ref)
        if tw is not w:
            if safari:  # the current tab of a window is one of its own tabs
                raise ScriptError(f"execution error: Safari got an error: Can’t set current tab of {window_ref} to "
                                  f"{ref}. (-10006)")
            t = None  # Chromium looks for the tab in this window only
        if cfg.get("bring") is False:
            return ""
        if t:
            w["active"] = w["tabs"].index(t) + 1
        br.windows.remove(w)
        br.windows.insert(0, w)
        front = w["tabs"][w["active"] - 1]["target"]
        br.cdp.call("Target.activateTarget", {"targetId": front})
        return ""
    if kind == "front":
        if not br.windows:
            raise ScriptError(f"execution error: {app} got an error: Can’t get window 1. Invalid index. (-1719)")
        w = br.windows[0]
        return f"{w['id']}\t{w['active'] if safari else w['tabs'][w['active'] - 1]['id']}"
    raise AssertionError(kind)


def load_world():
    path = os.environ.get("VORNIK_SIM_MAC", "")
    with open(path, encoding="utf-8") as f:
        world = json.load(f)
    cfg = world.get("browser") or {}
    cfg.setdefault("state", path + ".browser-state.json")
    cfg["events_log"] = (world.get("events") or {}).get("log")
    return cfg


class Locked:
    """The bookkeeping file, held under an exclusive lock for one call."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.lock = open(self.path + ".lock", "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(self.path, encoding="utf-8") as f:
                self.state = json.load(f)
        except (OSError, ValueError):
            self.state = {}
        self.state.setdefault("windows", [])
        self.state.setdefault("next_window", 3712)
        self.state.setdefault("next_tab", 101)
        return self

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.path)

    def __exit__(self, *exc):
        self.lock.close()


def answer(kind, app, safari, ref, arg, cfg, window_ref=None):
    with Locked(cfg["state"]) as book:
        with Cdp(cfg["devtools"]) as cdp:
            br = Browser(cdp, book.state)
            try:
                posted = posted_since(cfg, book.state)
                if posted and cfg.get("deliver"):
                    br.reconcile()
                    if br.windows:
                        dispatch_input(cdp, br, posted)
                return run_script(kind, app, safari, ref, arg, cfg, br, window_ref)
            finally:
                book.save()


def setup(windows, cfg):
    with Locked(cfg["state"]) as book:
        with Cdp(cfg["devtools"]) as cdp:
            pages = cdp.pages()
            anchor = book.state.get("anchor")
            if anchor not in pages:
                anchor = next(iter(pages), None) or (cdp.call("Target.createTarget", {"url": "about:blank"}))[
                    "targetId"]
            cdp.batch([("Target.closeTarget", {"targetId": t}) for t in pages if t != anchor])
            book.state.update({"anchor": anchor, "windows": []})
            br = Browser(cdp, book.state)
            # Every tab opens in one batch of calls; then one wait for all of their pages (about:blank
            # needs none).
            windows = list(reversed(windows))  # each new window goes in front: the first given ends there
            opened = iter(cdp.batch([("Target.createTarget", {"url": url}) for urls in windows for url in urls]))
            loading = []
            for urls in windows:
                w = br.new_window()
                for url in urls:
                    t = br.add_tab(w, next(opened)["targetId"])
                    if url != "about:blank":
                        loading.append(t["target"])

            def loaded(target):
                ready = cdp.evaluate(target, "location.href + ' ' + document.readyState")
                return bool(ready) and ready.endswith(" complete") and not ready.startswith("about:blank ")

            def all_loaded():
                loading[:] = [t for t in loading if not loaded(t)]
                return not loading

            if not wait_for(all_loaded, time.monotonic() + SETUP_LIMIT_S):
                fail(f"--setup: {len(loading)} page(s) still loading after {SETUP_LIMIT_S} s")
            book.save()


# The keys --deliver knows: virtual key code → DevTools key event fields.
KEYS = {
    36: {"key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13, "text": "\r"},
    76: {"key": "Enter", "code": "NumpadEnter", "windowsVirtualKeyCode": 13, "text": "\r", "location": 3},
    48: {"key": "Tab", "code": "Tab", "windowsVirtualKeyCode": 9},
    0: {"key": "a", "code": "KeyA", "windowsVirtualKeyCode": 65, "text": "a"},
    51: {"key": "Backspace", "code": "Backspace", "windowsVirtualKeyCode": 8},
}


def dispatch_input(cdp, br, events):
    """Delivers clicks and keys to the front window's active tab as trusted input."""
    w = br.windows[0]
    target = w["tabs"][w["active"] - 1]["target"]
    # Where the page's viewport starts on the screen, as the agent's point came from it.
    left, top = json.loads(cdp.evaluate(
        target, "JSON.stringify([window.screenX + (window.outerWidth - window.innerWidth) / 2, "
                "window.screenY + window.outerHeight - window.innerHeight])"))
    session = cdp.attach(target)
    for e in events:
        if "click" in e:
            x, y = e["click"][0] - left, e["click"][1] - top
            for kind in ("mousePressed", "mouseReleased"):
                cdp.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                      "clickCount": 1}, session)
        else:
            fields = KEYS[e["key"]]
            cdp.call("Input.dispatchKeyEvent", {"type": "keyDown", **fields}, session)
            up = {k: v for k, v in fields.items() if k != "text"}
            cdp.call("Input.dispatchKeyEvent", {"type": "keyUp", **up}, session)


def posted_since(cfg, state):
    """The clicks (left mouse-downs at the HID tap) and keys (key-downs posted to a process that
    --deliver knows) the simulated Mac logged since the last call; every call moves past them,
    delivered or not."""
    try:
        with open(cfg.get("events_log") or "", encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    seen = state.get("posted_seen", 0)
    state["posted_seen"] = len(lines)
    events = []
    for line in lines[seen if seen <= len(lines) else 0:]:
        e = json.loads(line)
        if e.get("to") == "hid" and e.get("type") == "leftMouseDown":
            events.append({"click": [e["x"], e["y"]]})
        elif e.get("to") != "hid" and e.get("type") == "keyDown" and e.get("key") in KEYS:
            events.append({"key": e["key"]})
    return events


def deliver(events, cfg):
    with Locked(cfg["state"]) as book:
        with Cdp(cfg["devtools"]) as cdp:
            br = Browser(cdp, book.state)
            br.reconcile()
            if not br.windows:
                fail("--deliver: no window")
            dispatch_input(cdp, br, events)
            book.save()


# How long --setup waits for its pages: generous, for a machine running the whole suite at once.
SETUP_LIMIT_S = 90


def wait_for(check, deadline):
    """Asks `check` until it holds or the monotonic `deadline` passes. The
    DevTools answers are the only view of the page's state, so this polls."""
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.02)
    return False


def fail(text, status=1):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()
    sys.exit(status)


def main():
    args = sys.argv[1:]
    cfg = load_world()
    if args[:1] == ["--setup"] and len(args) == 2:
        setup(json.loads(args[1])["windows"], cfg)
        return
    if args[:1] == ["--deliver"] and len(args) == 2:
        deliver(json.loads(args[1]), cfg)
        return
    if len(args) != 3 or args[0] != "-e":
        fail("usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]")
    script, arg = args[1], args[2]
    hit = None
    for kind, app, safari, rx in catalogue():
        m = rx.fullmatch(script)
        if m:
            hit = (kind, app, safari, m.groupdict().get("tab"), m.groupdict().get("window"))
            break
    if cfg.get("log"):
        with open(cfg["log"], "a", encoding="utf-8") as f:
            f.write(json.dumps({"kind": hit and hit[0], "app": hit and hit[1], "arg": arg}) + "\n")
    if not hit:
        fail(f"{len(script)}:{len(script)}: syntax error: Expected end of line but found unknown token. (-2741)")
    kind, app, safari, ref, window_ref = hit
    if cfg.get("hang"):
        # Long enough for any caller's limit; bounded so that no test leaves it behind for long.
        time.sleep(120 if cfg["hang"] is True else float(cfg["hang"]))
    if cfg.get("automation") == "denied":
        fail(f"execution error: Not authorized to send Apple events to {app}. (-1743)")
    if kind == "js" and cfg.get("javascript") is False:
        if safari:
            fail("execution error: Safari got an error: You must enable the 'Allow JavaScript from Apple Events' "
                 "option in Safari's Develop menu to use 'do JavaScript'. (8)")
        fail(f"execution error: {app} got an error: Executing JavaScript through AppleScript is turned off. To turn "
             "it on, from the menu bar, go to View > Developer > Allow JavaScript from Apple Events. (12)")
    try:
        out = answer(kind, app, safari, ref, arg, cfg, window_ref)
    except ScriptError as e:
        fail(str(e))
    if cfg.get("stderr"):
        sys.stderr.write(cfg["stderr"] + "\n")
    sys.stdout.buffer.write((out + "\n").encode("utf-8", "surrogatepass"))


if __name__ == "__main__":
    main()

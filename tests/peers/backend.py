#!/usr/bin/python3
"""The project's loopback backend: a WebSocket server on 127.0.0.1 that records
every connection, header and frame, and sends whatever it is told to.

Control (default): one JSON object per line.
  stdout  {"event":"listening","port":N}
          {"event":"connected","conn":I,"path":P,"headers":[[name,value],...]}
          {"event":"text","conn":I,"data":TEXT}
          {"event":"binary","conn":I,"b64":B64}
          {"event":"pong","conn":I,"data":TEXT}        (answer to a "ping" command)
          {"event":"closed","conn":I,"code":C,"reason":R}
          Every event also carries "t", the backend's monotonic clock in seconds.
  stdin   {"cmd":"send","text":TEXT}   {"cmd":"binary","b64":B64}
          {"cmd":"send_repeated","head":H,"unit":U,"count":N,"tail":T}
                                       (one text: H, then U N times, then T)
          {"cmd":"ping","data":TEXT}   {"cmd":"close","code":C,"reason":R}
          {"cmd":"reset"}              (drop the TCP connection without a close frame)
          {"cmd":"raw","b64":B64}      (these bytes as they are, then silence: nothing
                                        more is read and the connection is never closed;
                                        reported first as {"event":"raw","conn":I})
          Commands act on the newest connection.

--demo: prints the conversation for people instead, sends a few tool calls
after the agent has registered (files listed and read and a shell command in
--workspace, a look at the simulated Mac), checks every answer and exits 0
once all are answered as expected; 1 when an answer is wrong, or when the
agent has not registered or answered within --limit seconds.
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys
import time

import websockets


def emit(obj):
    obj["t"] = time.monotonic()
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Backend:
    def __init__(self, demo, workspace=None):
        self.demo = demo
        self.conns = []
        self.demo_done = asyncio.Event()
        self.registered = asyncio.Event()
        self.workspace = workspace
        self.pending = {}
        self.failures = []

    async def handler(self, ws, path):
        index = len(self.conns)
        self.conns.append(ws)
        headers = [[k, v] for k, v in ws.request_headers.raw_items()]
        if self.demo:
            print(f"backend: agent connected on {path}")
            for k, v in headers:
                if k.lower() == "authorization":
                    print(f"backend:   {k}: {v}")
            demo = asyncio.ensure_future(self.run_demo(ws))
        else:
            emit({"event": "connected", "conn": index, "path": path, "headers": headers})
        try:
            async for message in ws:
                if self.demo:
                    print(f"  agent -> backend  {message}", flush=True)
                    self.on_demo_message(message)
                elif isinstance(message, str):
                    emit({"event": "text", "conn": index, "data": message})
                else:
                    emit({"event": "binary", "conn": index, "b64": base64.b64encode(message).decode()})
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.demo:
                demo.cancel()
            else:
                emit({"event": "closed", "conn": index, "code": ws.close_code, "reason": ws.close_reason})

    # ------------------------------------------------------------------ demo

    def demo_calls(self):
        """The calls the demo sends, each with a check of its answer's frame."""
        root = self.workspace

        def call(rid, tool, args, **extra):
            return dict({"type": "tool_call", "request_id": rid, "thread_id": "demo", "tool": tool,
                         "args": args}, **extra)

        def ok(check):
            return lambda f: f.get("type") == "tool_result" and f.get("ok") is True and check(f["result"])

        in_root = {"permission_mode": "sandboxed", "workspace_root": root}
        return [
            ({"type": "ping", "ts": 1}, lambda f: f.get("type") == "pong" and f.get("ts") == 1),
            (call("demo-echo", "echo", {"hello": "world", "n": [1, 2, 3]}),
             ok(lambda r: r.get("echo", {}).get("hello") == "world")),
            (call("demo-list", "list_dir", {"path": "."}, **in_root),
             ok(lambda r: "notes.md" in [e.get("name") for e in r.get("entries", [])])),
            (call("demo-read", "read_file", {"path": "notes.md"}, **in_root),
             ok(lambda r: r.get("content", "").startswith("# Shopping"))),
            # A shell command outside the sandbox's shell gate: the user's own "yolo" mode.
            (call("demo-shell", "shell_exec", {"cmd": "grep -c '^- ' notes.md && ls"},
                  permission_mode="yolo", workspace_root=root),
             ok(lambda r: r.get("exit_code") == 0 and r.get("stdout", "").startswith("3\n"))),
            (call("demo-apps", "mac:apps", {}),
             ok(lambda r: "Notes" in [a.get("name") for a in r.get("running", [])])),
            (call("demo-look", "mac:app_state", {"app": "Notes", "screenshot": False, "_granted": ["computer_use"]}),
             ok(lambda r: "Buy milk" in r.get("state", ""))),
            (call("demo-unknown", "no_such_tool", {}),
             lambda f: f.get("type") == "tool_result" and f.get("ok") is False and "no_such_tool" in f.get("error", "")),
        ]

    def on_demo_message(self, message):
        try:
            frame = json.loads(message)
        except ValueError:
            return
        if frame.get("type") == "register":
            self.registered.set()
            return
        key = frame.get("request_id", "ping") if frame.get("type") != "pong" else "ping"
        check = self.pending.pop(key, None)
        if check is None:
            return
        passed = check(frame)
        print(f"backend: {key}: {'as expected' if passed else 'NOT AS EXPECTED'}", flush=True)
        if not passed:
            self.failures.append(key)
        if not self.pending:
            self.demo_done.set()

    async def run_demo(self, ws):
        await self.registered.wait()
        print("backend: the agent registered", flush=True)
        calls = self.demo_calls()
        self.pending = {c.get("request_id", "ping"): check for c, check in calls}
        for c, _ in calls:
            text = json.dumps(c, separators=(",", ":"), ensure_ascii=False)
            print(f"  backend -> agent  {text}", flush=True)
            await ws.send(text)
        await self.demo_done.wait()
        print("backend: every call answered; closing", flush=True)
        await ws.close(1000, "demo over")

    # --------------------------------------------------------------- control

    async def control(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            cmd = json.loads(line)
            if not self.conns:
                continue
            ws = self.conns[-1]
            try:
                await self.apply(ws, cmd)
            except websockets.ConnectionClosed:
                pass

    async def apply(self, ws, cmd):
        kind = cmd["cmd"]
        if kind == "send":
            await ws.send(cmd["text"])
        elif kind == "send_repeated":
            await ws.send(cmd["head"] + cmd["unit"] * cmd["count"] + cmd["tail"])
        elif kind == "binary":
            await ws.send(base64.b64decode(cmd["b64"]))
        elif kind == "ping":
            waiter = await ws.ping(cmd["data"])
            index = self.conns.index(ws)

            async def report():
                await waiter
                emit({"event": "pong", "conn": index, "data": cmd["data"]})

            asyncio.ensure_future(report())
        elif kind == "close":
            await ws.close(cmd.get("code", 1000), cmd.get("reason", ""))
        elif kind == "reset":
            ws.transport.abort()
        elif kind == "raw":
            emit({"event": "raw", "conn": self.conns.index(ws)})
            ws.transport.pause_reading()
            ws.transport.write(base64.b64decode(cmd["b64"]))


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--workspace", default="/tmp", help="the demo's workspace root, holding notes.md")
    ap.add_argument("--limit", type=float, default=60, help="seconds the demo waits for the agent")
    args = ap.parse_args()

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    backend = Backend(args.demo, args.workspace)
    # No size limit and no keep-alive pings of our own: the agent decides.
    server = await websockets.serve(backend.handler, args.host, args.port, ssl=tls, max_size=None,
                                    ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    if args.demo:
        print(f"backend: listening on {'wss' if tls else 'ws'}://{args.host}:{port}", flush=True)
        try:
            await asyncio.wait_for(backend.demo_done.wait(), args.limit)
        except asyncio.TimeoutError:
            what = "answered " + ", ".join(sorted(backend.pending)) if backend.registered.is_set() else "registered"
            print(f"backend: FAILED: the agent has not {what} within {args.limit:g} s", flush=True)
            return 1
        await asyncio.sleep(0.2)  # the close handshake
        if backend.failures:
            print(f"backend: FAILED: unexpected answers to {', '.join(backend.failures)}", flush=True)
            return 1
        print("backend: the demo ran as expected", flush=True)
        return 0
    emit({"event": "listening", "port": port})
    await backend.control()
    server.close()


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        pass

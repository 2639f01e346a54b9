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
  stdin   {"cmd":"send","text":TEXT}   {"cmd":"binary","b64":B64}
          {"cmd":"ping","data":TEXT}   {"cmd":"close","code":C,"reason":R}
          {"cmd":"reset"}              (drop the TCP connection without a close frame)
          Commands act on the newest connection.

--demo: prints the conversation for people instead, sends a few tool calls
after the agent has registered, and exits when they are answered.
"""

import argparse
import asyncio
import base64
import json
import ssl
import sys

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Backend:
    def __init__(self, demo):
        self.demo = demo
        self.conns = []
        self.demo_done = asyncio.Event()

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

    def on_demo_message(self, message):
        try:
            frame = json.loads(message)
        except ValueError:
            return
        if frame.get("type") == "tool_result" or frame.get("type") == "pong":
            self.answers.add(frame.get("request_id", "pong"))
            if self.answers >= {"demo-1", "demo-2", "pong"}:
                self.demo_done.set()

    async def run_demo(self, ws):
        self.answers = set()
        await asyncio.sleep(2.5)  # the agent reads nothing while it settles after registering
        calls = [
            {"type": "ping", "ts": 1},
            {"type": "tool_call", "request_id": "demo-1", "thread_id": "demo", "tool": "echo",
             "args": {"hello": "world", "n": [1, 2, 3]}},
            {"type": "tool_call", "request_id": "demo-2", "thread_id": "demo", "tool": "no_such_tool", "args": {}},
        ]
        for c in calls:
            text = json.dumps(c, separators=(",", ":"))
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


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--demo", action="store_true")
    args = ap.parse_args()

    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    backend = Backend(args.demo)
    # No size limit and no keep-alive pings of our own: the agent decides.
    server = await websockets.serve(backend.handler, args.host, args.port, ssl=tls, max_size=None,
                                    ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    if args.demo:
        print(f"backend: listening on {'wss' if tls else 'ws'}://{args.host}:{port}", flush=True)
        await backend.demo_done.wait()
        await asyncio.sleep(0.2)
        return
    emit({"event": "listening", "port": port})
    await backend.control()
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass

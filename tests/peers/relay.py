#!/usr/bin/python3
"""A remote-control relay on loopback that plays the phone.

Usage: relay.py --log FILE [--cert PEM --key PEM] [--frames N] [--script S] [--done FILE]

Binds 127.0.0.1 on port 0 (wss with --cert/--key, else ws) and prints
"PORT <n>" on its first line. Per connection it appends JSON lines to the
log: {"ev": "open", "path", "headers": [[name, value]…]}, then every message
as {"ev": "text", "data"} or {"ev": "binary", "b64"}, what it sends as
{"ev": "sent", "data"}, and {"ev": "closed", "code"} at the end. After the
hello and 3 binary messages it sends join; once N binary messages came after
the join it sends {"t": "ping", "id": "p1"}, and answers the pong with
{"t": "stop"}.

--script picks a hostile relay instead, each starting after the hello:
  deep   a ping whose id nests 30,000 arrays deep (short enough for the
         agent's text limit, so its parser sees it), then {"t": "ping", "id":
         "after"}; the pong with that id is answered with stop.
  close  once --marker exists, a close frame written raw, then nothing more is
         read and TCP stays open; logs {"ev": "marker_gone", "after_s"} when
         the agent removed the marker, or {"ev": "marker_kept"} after 12 s
         (past the agent's 10 s send limit, which would end it otherwise).
  flood  after a first round of a 1 MB text, a 1 MB binary message and a
         ping, stops reading and sends up to 600 messages: pings with 60 KB
         ids (under the agent's text limit; their pongs fill the socket, so
         the agent's loop waits in a write and the pings after them wait in
         its inbox), every tenth a binary message of 16 MB. Logs the agent's peak
         resident memory {"ev": "hwm", "at": "start"|"end", "kib"} before
         the pings and once the connection has failed (the agent dropped it).
  jsonflood  texts that are valid JSON and cost many times their size once
         parsed: after a first round of one text of --text-limit bytes and a
         ping, 8 texts of 15 MB `[{},{},…]`, each followed by 16 texts of
         `[{},…]` at --text-limit bytes, then {"t": "ping", "id": "after"};
         its pong is answered with stop. Logs the agent's peak and resident
         memory {"ev": "hwm"|"rss", "at": "start"|"end", "kib"} before the
         flood, the peak once the pong came, and the resident memory once
         --marker has gone (the session ended).
  hold   streams until --marker exists, then sends {"t": "stop"}; logs every
         binary message as {"ev": "binary", "bytes"} (no payload), until the
         agent closes.
With --done, a hostile script makes that file once it has logged its last
record, for a test that keeps the agent running until then.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import time

import websockets


def socket_owner(relay_port, agent_port):
    """The process that holds the agent's end of this loopback connection."""
    inode = None
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            cols = row.split()
            local, remote = cols[1], cols[2]
            if int(local.split(":")[1], 16) == agent_port and int(remote.split(":")[1], 16) == relay_port:
                inode = cols[9]
    want = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == want:
                    return int(pid)
        except OSError:
            continue
    return None


def status_kib(pid, field="VmHWM"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, TypeError):
        pass
    return None


def empty_objects(size):
    """`[{},{},…]` of at most `size` bytes: valid JSON, three bytes a value."""
    n = max(1, (size - 1) // 3)
    return "[" + ",".join(["{}"] * n) + "]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--frames", type=int, default=5)
    ap.add_argument("--script", choices=["phone", "deep", "close", "flood", "jsonflood", "hold"], default="phone")
    ap.add_argument("--marker")
    ap.add_argument("--text-limit", type=int, default=64 * 1024)
    ap.add_argument("--done", help="a file made once a hostile script has logged its last record")
    args = ap.parse_args()

    def log(rec):
        with open(args.log, "a") as f:
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    async def handler(ws, path=None):
        log({"ev": "open", "path": path or ws.path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
        if args.script != "phone":
            await hostile(ws)
            if args.done:
                open(args.done, "w").close()
            return
        hello = False
        joined = False
        before_join = 0
        after_join = 0

        async def send(text):
            log({"ev": "sent", "data": text})
            await ws.send(text)

        try:
            async for msg in ws:
                if isinstance(msg, bytes):
                    log({"ev": "binary", "b64": base64.b64encode(msg).decode()})
                    if joined:
                        after_join += 1
                        if after_join == args.frames:
                            await send(json.dumps({"t": "ping", "id": "p1"}))
                    elif hello:
                        before_join += 1
                        if before_join == 3:
                            joined = True
                            await send(json.dumps({"t": "join"}))
                    continue
                log({"ev": "text", "data": msg})
                try:
                    t = json.loads(msg).get("t")
                except (ValueError, AttributeError):
                    continue
                if t == "hello":
                    hello = True
                elif t == "pong":
                    await send(json.dumps({"t": "stop"}))
        except websockets.ConnectionClosed:
            pass
        log({"ev": "closed", "code": ws.close_code})

    async def hostile(ws):
        first = await ws.recv()
        log({"ev": "text", "data": first})
        if args.script == "deep":
            depth = 30_000
            await ws.send('{"t":"ping","id":' + "[" * depth + "]" * depth + "}")
            log({"ev": "sent", "data": "deep ping"})
            await ws.send(json.dumps({"t": "ping", "id": "after"}))
            try:
                async for msg in ws:
                    if isinstance(msg, bytes):
                        continue
                    log({"ev": "text", "data": msg})
                    if json.loads(msg).get("id") == "after":
                        await ws.send(json.dumps({"t": "stop"}))
            except websockets.ConnectionClosed:
                pass
            log({"ev": "closed", "code": ws.close_code})
        elif args.script == "close":
            while not os.path.exists(args.marker):
                await asyncio.sleep(0.02)
            ws.transport.write(b"\x88\x00")  # a close frame, unmasked, without a status code
            ws.transport.pause_reading()
            t0 = time.monotonic()
            log({"ev": "sent", "data": "close frame"})
            while os.path.exists(args.marker):
                if time.monotonic() - t0 > 12:
                    log({"ev": "marker_kept"})
                    return
                await asyncio.sleep(0.02)
            log({"ev": "marker_gone", "after_s": time.monotonic() - t0})
            if args.done:
                open(args.done, "w").close()
            await asyncio.sleep(30)  # TCP stays open until the relay is stopped
        elif args.script == "flood":
            # A round of every kind first, so that the peak before the flood
            # already holds what handling them costs apart from read-ahead.
            await ws.send("x" * 1_000_000)
            await ws.send(b"\0" * 1_000_000)
            await ws.send(json.dumps({"t": "ping", "id": "warm:" + "p" * 60_000}))
            while True:
                msg = await ws.recv()
                if isinstance(msg, str) and msg.startswith('{"id":"warm:'):
                    break
            pid = socket_owner(ws.local_address[1], ws.remote_address[1])
            log({"ev": "hwm", "at": "start", "kib": status_kib(pid)})
            ws.transport.pause_reading()
            try:
                binary = b"\0" * 16_000_000
                for i in range(600):
                    if i % 10 == 9:
                        await ws.send(binary)
                    else:
                        await ws.send(json.dumps({"t": "ping", "id": f"{i}:" + "p" * 60_000}))
                    log({"ev": "sent", "data": f"flood {i}"})
                await asyncio.wait_for(ws.wait_closed(), 30)
            except (websockets.ConnectionClosed, ConnectionError, asyncio.TimeoutError) as e:
                log({"ev": "failed", "data": type(e).__name__})
            log({"ev": "hwm", "at": "end", "kib": status_kib(pid)})
        elif args.script == "hold":

            async def stop_when_told():
                while not os.path.exists(args.marker):
                    await asyncio.sleep(0.02)
                text = json.dumps({"t": "stop"})
                log({"ev": "sent", "data": text})
                await ws.send(text)

            told = asyncio.ensure_future(stop_when_told())
            try:
                async for msg in ws:
                    if isinstance(msg, bytes):
                        log({"ev": "binary", "bytes": len(msg)})
                    else:
                        log({"ev": "text", "data": msg})
            except websockets.ConnectionClosed:
                pass
            told.cancel()
            log({"ev": "closed", "code": ws.close_code})
        elif args.script == "jsonflood":

            async def pong(ping_id):
                while True:
                    msg = await ws.recv()
                    if isinstance(msg, str):
                        log({"ev": "text", "data": msg})
                        if json.loads(msg).get("id") == ping_id:
                            return

            near = empty_objects(args.text_limit)
            await ws.send(near)
            await ws.send(json.dumps({"t": "ping", "id": "warm"}))
            await pong("warm")
            pid = socket_owner(ws.local_address[1], ws.remote_address[1])
            log({"ev": "hwm", "at": "start", "kib": status_kib(pid)})
            log({"ev": "rss", "at": "start", "kib": status_kib(pid, "VmRSS")})
            big = empty_objects(15_000_000)
            for i in range(8):
                await ws.send(big)
                for _ in range(16):
                    await ws.send(near)
                log({"ev": "sent", "data": f"flood {i}"})
            await ws.send(json.dumps({"t": "ping", "id": "after"}))
            await pong("after")
            log({"ev": "hwm", "at": "end", "kib": status_kib(pid)})
            await ws.send(json.dumps({"t": "stop"}))
            try:
                async for msg in ws:
                    if isinstance(msg, str):
                        log({"ev": "text", "data": msg})
            except websockets.ConnectionClosed:
                pass
            t0 = time.monotonic()
            while os.path.exists(args.marker) and time.monotonic() - t0 < 60:
                await asyncio.sleep(0.02)
            # What the agent still holds once the session is over.
            log({"ev": "rss", "at": "end", "kib": status_kib(pid, "VmRSS"), "marker_gone": not os.path.exists(args.marker)})

    async def serve():
        tls = None
        if args.cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.cert, args.key)
        async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, max_size=None) as server:
            port = server.sockets[0].getsockname()[1]
            print(f"PORT {port}", flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())

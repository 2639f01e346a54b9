#!/usr/bin/python3
"""A remote-control relay on loopback that plays the phone.

Usage: relay.py --log FILE [--cert PEM --key PEM] [--frames N]

Binds 127.0.0.1 on port 0 (wss with --cert/--key, else ws) and prints
"PORT <n>" on its first line. Per connection it appends JSON lines to the
log: {"ev": "open", "path", "headers": [[name, value]…]}, then every message
as {"ev": "text", "data"} or {"ev": "binary", "b64"}, what it sends as
{"ev": "sent", "data"}, and {"ev": "closed", "code"} at the end. After the
hello and 3 binary messages it sends join; once N binary messages came after
the join it sends {"t": "ping", "id": "p1"}, and answers the pong with
{"t": "stop"}.
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys

import websockets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--frames", type=int, default=5)
    args = ap.parse_args()

    def log(rec):
        with open(args.log, "a") as f:
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    async def handler(ws, path=None):
        log({"ev": "open", "path": path or ws.path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()]})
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

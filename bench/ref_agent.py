#!/usr/bin/python3
"""Reference agent for the echo benchmark: registers, then answers every
"echo" tool call and JSON ping. Debian's python3-websockets, nothing else."""
import asyncio
import json
import sys

import websockets


async def main(url, token):
    async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token},
                                  max_size=None, ping_interval=None, compression=None) as ws:
        await ws.send(json.dumps({"type": "register", "device_id": "ref", "version": "0.2.31",
                                  "capabilities": ["fs"], "platform": {"os": "macos", "arch": "x86_64", "version": ""}},
                                 separators=(",", ":")))
        async for text in ws:
            frame = json.loads(text)
            if frame.get("type") == "ping":
                await ws.send(json.dumps({"ts": frame.get("ts"), "type": "pong"}, separators=(",", ":")))
            elif frame.get("type") == "tool_call" and frame.get("tool") == "echo":
                await ws.send(json.dumps({"type": "tool_result", "request_id": frame["request_id"], "ok": True,
                                          "result": {"echo": frame.get("args")}}, separators=(",", ":")))


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2]))
    except (websockets.ConnectionClosed, KeyboardInterrupt):
        pass

#!/usr/bin/env python3
"""A scripted loopback HTTP(S) server for tests.

Usage: http_peer.py --routes FILE --log FILE [--cert PEM --key PEM]

Binds 127.0.0.1 on port 0 and prints "PORT <n>" on its first line. For every
request it re-reads the routes file (a JSON object keyed by path, "*" as the
fallback) and appends one JSON line to the log: method, path, version, headers
(list of [name, value] in arrival order), body, time and, over TLS, "alpn": the
protocol agreed through ALPN (null when the client offered none). The TLS side
offers "h2" first, so a client that offers h2 gets it. A route holds:
  status      reply status (200)
  body        reply text ("")
  body_file   reply bytes from this file instead
  fill        {"byte": "a", "count": n}: n copies of one byte instead
  headers     extra reply headers
  location    sets Location (for redirects)
  chunked     send the body chunked, without Content-Length
  length      announce this Content-Length instead of the real one
  delay_ms    wait before replying
  hang_ms     after the body, keep the connection open this long before closing
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    opts = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "time": time.time(),
            }
            if opts.cert:
                entry["alpn"] = self.connection.selected_alpn_protocol()
            with log_lock, open(opts.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
            try:
                with open(opts.routes) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path.split("?")[0], routes.get("*", {"status": 404, "body": "no route"}))
            if route.get("delay_ms"):
                time.sleep(route["delay_ms"] / 1000)
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    data = f.read()
            elif "fill" in route:
                data = None
            else:
                data = route.get("body", "").encode()
            size = route["fill"]["count"] if "fill" in route else len(data)
            self.send_response(route.get("status", 200))
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            if "location" in route:
                self.send_header("Location", route["location"])
            chunked = route.get("chunked", False)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(route.get("length", size)))
            self.end_headers()
            if self.command == "HEAD":
                return
            try:
                self.write_body(route, data, size, chunked)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True

        def write_body(self, route, data, size, chunked):
            def pieces():
                if data is not None:
                    yield data
                    return
                block = route["fill"]["byte"].encode() * (1 << 20)
                left = size
                while left > 0:
                    k = min(left, len(block))
                    yield block[:k]
                    left -= k

            for p in pieces():
                if not p:
                    continue
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(p) + p + b"\r\n")
                else:
                    self.wfile.write(p)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            if route.get("hang_ms"):
                self.wfile.flush()
                time.sleep(route["hang_ms"] / 1000)
            if "length" in route:
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # clients that hang up are expected
    if opts.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts.cert, opts.key)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

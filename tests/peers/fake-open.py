#!/usr/bin/python3
"""A stand-in for macOS `open` that plays the browser of an OAuth sign-in.

Usage: fake-open.py --script FILE URL

Appends URL as one line to the script's "log" file, then returns at once like
`open` does, while a detached child acts as the browser on the redirect
address named by the URL's redirect_uri. The script (JSON) holds:
  log      file that gets one line per run (the URL)
  answers  file that gets one JSON line per step: {"step": i, "response": TEXT}
  exit     exit status of `open` itself (0)
  steps    list, run in order:
    {"get": "/path?query"}      one GET request, the answer recorded
    {"callback": [[k, v], ...]}  GET /callback with these parameters in order;
                                 "$state" is the URL's state, "$state%" the same
                                 with every byte percent-encoded; values are sent
                                 as given (encode them yourself)
    {"silent": MS}               connect, send nothing, hold the connection MS ms
                                 in the background
    {"raw": TEXT}                send TEXT as the request, answer recorded
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse


def record(path, step, response):
    with open(path, "a") as f:
        f.write(json.dumps({"step": step, "response": response}) + "\n")


def exchange(host, port, data):
    with socket.create_connection((host, port), timeout=30) as s:
        s.sendall(data)
        chunks = []
        while True:
            c = s.recv(65536)
            if not c:
                break
            chunks.append(c)
    return b"".join(chunks).decode("utf-8", "replace")


def browse(script, url):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    redirect = urllib.parse.urlsplit(query["redirect_uri"][0])
    host, port = redirect.hostname, redirect.port
    state = query["state"][0]
    held = []
    for i, step in enumerate(script.get("steps", [])):
        if "silent" in step:
            s = socket.create_connection((host, port))
            held.append(s)
            t = threading.Timer(step["silent"] / 1000, s.close)
            t.start()
            time.sleep(0.1)  # queued before the next connection
            continue
        if "get" in step:
            target = step["get"]
        elif "callback" in step:
            parts = []
            for k, v in step["callback"]:
                if v == "$state":
                    v = state
                elif v == "$state%":
                    v = "".join("%%%02X" % b for b in state.encode())
                parts.append(k + "=" + v if v is not None else k)
            target = "/callback?" + "&".join(parts)
        else:
            target = None
        if target is not None:
            data = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target, host, port)).encode()
        else:
            data = step["raw"].encode()
        try:
            response = exchange(host, port, data)
        except OSError as e:
            response = "error: %s" % e
        record(script["answers"], i, response)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("url")
    opts = ap.parse_args()
    with open(opts.script) as f:
        script = json.load(f)
    with open(script["log"], "a") as f:
        f.write(opts.url + "\n")
    if script.get("steps") and os.fork() == 0:
        os.setsid()
        try:
            browse(script, opts.url)
        finally:
            os._exit(0)
    return script.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Holds a lease on a file, as a file server (Samba, an NFS server) does on a
file its client caches: a read lease ("read"), broken by any open for
writing, or a write lease ("write"), broken by any open at all.

    lease_holder.py PATH read|write [--let-go|--keep]

Prints "held" once the lease is taken. When the kernel asks for the lease
(an open that conflicts with it), prints "asked"; with --let-go (the default)
it then writes down what its client had cached, as a file server does before
it gives a lease up (a write lease only: a line "flushed" appended), gives the
lease up, prints "let go" and waits to be killed; with --keep it never answers,
and the kernel takes the lease back by itself after its lease-break time.
"""
import fcntl
import os
import signal
import sys


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    path, kind = sys.argv[1], sys.argv[2]
    let_go = "--keep" not in sys.argv[3:]
    asked = []
    signal.signal(signal.SIGIO, lambda *_: asked.append(True))
    # A read lease takes a descriptor open for reading only; a write lease's
    # holder writes through its own, as another open would break its lease.
    fd = os.open(path, os.O_RDONLY if kind == "read" else os.O_RDWR | os.O_APPEND)
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK if kind == "read" else fcntl.F_WRLCK)
    say("held")
    while not asked:
        signal.pause()
    say("asked")
    if let_go:
        if kind == "write":
            os.write(fd, b"flushed\n")
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        say("let go")
    while True:  # until killed
        signal.pause()


if __name__ == "__main__":
    main()

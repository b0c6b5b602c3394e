#!/usr/bin/env python3
"""Opens N keep-alive connections to host:port, sends one request on each, then holds them idle.

Prints "ready" once every connection has had its answer, then sleeps until stdin closes or it is killed.
"""
import selectors
import socket
import sys


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    request = f"GET /json HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    socks = []
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.setblocking(False)
        s.send(request)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    pending = set(socks)
    while pending:
        for key, _ in sel.select(timeout=30):
            data = key.fileobj.recv(65536)
            if not data:
                raise SystemExit("a connection was closed by the server")
            if b"\r\n\r\n" in data:
                pending.discard(key.fileobj)
                sel.unregister(key.fileobj)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

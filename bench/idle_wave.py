#!/usr/bin/env python3
"""Opens idle TCP connections to 127.0.0.1:<port> and holds them: a descriptor wave.

Usage: idle_wave.py <port> <connections>

Connects without blocking (a listener that no longer accepts leaves the rest waiting in the
kernel), waits up to 10 s for the handshakes, prints one line "ready <established> <pending>"
and holds every socket, sending nothing, until it is killed.
"""
import select
import socket
import sys
import time


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        sockets.append(s)
    poller = select.poll()
    waiting = {}
    for s in sockets:
        poller.register(s, select.POLLOUT)
        waiting[s.fileno()] = s
    deadline = time.monotonic() + 10
    established = 0
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            s = waiting.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                established += 1
    print(f"ready {established} {len(waiting)}", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()

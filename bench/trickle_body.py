#!/usr/bin/env python3
"""Request bodies that trickle: the partial-body attack on a relay at 127.0.0.1:<port>.

Usage: trickle_body.py <port> <connections> <burst-bytes> <every-seconds> <cap-seconds>

Each connection sends the head of a POST /addClient whose content-length is 16,000,000, then
<burst-bytes> of its body at once, then one more byte every <every-seconds>. Prints, when every
connection was closed by the relay or <cap-seconds> have passed since the bursts: the connections
closed, the median and the longest time from the end of its burst to its close, and how many
are still open.
"""
import select
import socket
import sys
import time


def main():
    port, count, burst = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    every, cap = float(sys.argv[4]), float(sys.argv[5])
    head = (b"POST /addClient HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/json\r\nContent-Length: 16000000\r\n\r\n")
    chunk = b"x" * burst
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head + chunk)
        sockets.append(s)
    burst_end = time.monotonic()
    open_ = {s.fileno(): s for s in sockets}
    closed_after = []
    next_byte = burst_end + every
    poller = select.poll()
    for s in sockets:
        poller.register(s, select.POLLIN)
    while open_ and time.monotonic() - burst_end < cap:
        for fd, _ in poller.poll(100):
            s = open_.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            closed_after.append(time.monotonic() - burst_end)
        if time.monotonic() >= next_byte:
            for fd, s in list(open_.items()):
                try:
                    s.send(b"x")
                except OSError:
                    pass
            next_byte += every
    closed_after.sort()
    median = closed_after[len(closed_after) // 2] if closed_after else float("nan")
    longest = closed_after[-1] if closed_after else float("nan")
    print(f"closed {len(closed_after)} of {count}: median {median:.1f} s, longest {longest:.1f} s"
          f" after the burst; still open after {cap:.0f} s: {len(open_)}", flush=True)


if __name__ == "__main__":
    main()

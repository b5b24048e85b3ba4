#!/usr/bin/env python3
"""Time from SIGTERM to exit of the relay, without and with a fan-out under way.

Usage: python3 bench/stop-timing.py [RELAY_BINARY] [--runs N] [--hold SECONDS]

Each run starts the relay on a free port. "idle": SIGTERM as soon as it listens. "fan-out":
one receiver that holds the notification for --hold seconds; SIGTERM is sent the moment the
receiver has the request, so the stop waits for the rest of the hold; the figure above the hold
is the relay's own cost. Prints the medians (and the minimum and maximum) of the runs, and the
exit status of each kind (0 expected).
"""
import http.server
import os
import signal
import socketserver
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

args = sys.argv[1:]
relay = "build/release/bin/notification-relay"
runs, hold = 15, 1.0
while args:
    a = args.pop(0)
    if a == "--runs":
        runs = int(args.pop(0))
    elif a == "--hold":
        hold = float(args.pop(0))
    else:
        relay = a

received = threading.Event()


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["content-length"]))
        received.set()
        time.sleep(hold)
        body = b"{}"
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def start_relay():
    env = {k: v for k, v in os.environ.items() if not k.startswith("VRX_")}
    env["VRX_MESSAGE_PROXY_LISTEN_PORT"] = "0"
    p = subprocess.Popen([relay], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    for line in p.stdout:
        if "Proxy listening on http://0.0.0.0:" in line:
            return p, int(line.rsplit(":", 1)[1])
    raise RuntimeError("the relay did not start")


def post(port, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode(),
                                 headers={"content-type": "application/json"})
    return urllib.request.urlopen(req, timeout=60).read()


def stop(p):
    start = time.monotonic()
    p.send_signal(signal.SIGTERM)
    status = p.wait()
    took = time.monotonic() - start
    p.stdout.close()
    return took, status


def idle_run():
    p, _ = start_relay()
    return stop(p)


def fanout_run(receiver_port):
    p, port = start_relay()
    post(port, "/addClient", '{"ip":"127.0.0.1","port":"%d","method":"http","endpoint":"/r"}'
         % receiver_port)
    received.clear()
    answer = {}
    sender = threading.Thread(target=lambda: answer.update(body=post(port, "/notify",
                                                                     '{"title":"t","body":"b"}')))
    sender.start()
    received.wait(10)
    took, status = stop(p)
    sender.join()
    if b'"ok":true' not in answer.get("body", b""):
        raise RuntimeError("the sender lost its answer: %r" % answer)
    return took, status


def report(name, results):
    ms = [t * 1000 for t, _ in results]
    statuses = sorted({s for _, s in results})
    print(f"{name:8} runs={len(ms)} median={statistics.median(ms):8.1f} ms "
          f"min={min(ms):8.1f} max={max(ms):8.1f} exit={statuses}")


server = Server(("127.0.0.1", 0), Receiver)
threading.Thread(target=server.serve_forever, daemon=True).start()
idle, fanout = [], []
for _ in range(runs):  # the two kinds alternate, so both see the same load
    idle.append(idle_run())
    fanout.append(fanout_run(server.server_address[1]))
report("idle", idle)
report("fan-out", fanout)
print(f"fan-out above the {hold:.1f} s hold: median "
      f"{(statistics.median(t for t, _ in fanout) - hold) * 1000:.1f} ms")

#!/usr/bin/python3
"""Contract test: docs/openapi.yaml against a live relay.

Every response example in the document is matched with a request: the request body example of the
same name, or one of the requests below for what a body cannot express (an oversized body, a bad
target, another path). The request goes to a relay started from the built binary on a free port;
the answer's status, content type and body must be the documented ones, the body valid against the
documented schema (JSON Schema 2020-12), and an error answer's "detail" the documented one, numbers
aside. The examples of an internal failure cannot be caused from outside and are skipped with the
reason. The /notify fan-out runs against three receivers on loopback (one delivers, one refuses, one
port refuses connections), so the three result record shapes and the payload that the receivers get
are checked too.

The answers of the opt-in settings come from relays started with them (STAGED), sent the
operation's first body example: a registry bound of 1 already reached, a shared registry at a port
where nothing listens, a bound of 1 notification in flight already taken by a notification that a
loopback receiver holds, and a relay that is delivering a notification (held by that receiver) and
gets it back as another relay would forward it; that relay also delivers to itself, so the 508 in
its own result record is checked when the receiver lets go. A relay whose receivers may only be
on 127.0.0.1 refuses the first body example's receiver address.

Usage: openapi_contract_test.py RELAY_BINARY OPENAPI_YAML
"""

import hashlib
import json
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jsonschema
import yaml

MAX_BODY = 16 * 1024 * 1024
NOT_PRODUCIBLE = {
    "internal": "a handler failure cannot be caused from outside",
    "frontFailure": "a fault in the front cannot be caused from outside",
}
STAGED = ("registryFull", "registryUnavailable", "flood", "loop", "tokenMissing", "tokenUnknown",
          "wrongRole", "outsideReceiverNetworks")
# The tokens of the relay with tokens on: one that may only send, one that may only read.
SEND_TOKEN = "vrx_contract-send"
READ_TOKEN = "vrx_contract-read"
RELAY_AGENT = "notification-relay/0.1.0"


_HELD_PORTS = []


def refused_port():
    """A loopback port that refuses connections: bound by this process and never listening, held
    until the test ends, so that no other process can take it in the meantime."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD_PORTS.append(s)
    return s.getsockname()[1]


class Relay:
    """The relay binary on a port that the system picks; its console read on a thread."""

    def __init__(self, binary, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VRX_")}
        env["VRX_MESSAGE_PROXY_LISTEN_PORT"] = "0"
        env.update(settings)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_for("Proxy listening on http://0.0.0.0:").rsplit(":", 1)[1])

    def wait_for(self, text):
        """The next console line that holds `text`."""
        while True:
            line = self.lines.get(timeout=60)
            if line is None:
                raise RuntimeError(f"the relay ended before it logged {text!r}")
            if text in line:
                return line

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())


def exchange(port, method, target, body=b"", headers=(), declared_length=None):
    """Sends one request on a new connection and reads one answer (raw HTTP/1.1)."""
    head = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    head += [f"{k}: {v}" for k, v in headers]
    chunked = any(k.lower() == "transfer-encoding" for k, _ in headers)
    if not chunked and (body or method in ("POST", "PUT") or declared_length is not None):
        head.append(f"Content-Length: {declared_length if declared_length is not None else len(body)}")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError(f"connection closed before the answer head: {data!r}")
            data += chunk
        raw_head, rest = data.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
        length = 0 if method == "HEAD" else int(fields.get("content-length", "0"))
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed inside the answer body")
            rest += chunk
        return Answer(status, fields, rest[:length])


class Receivers:
    """Loopback receivers: /ok answers 200 with a JSON object, /boom 500 with plain text, /held
    200 like /ok once the test lets go (each arrival there is counted in `arrivals`)."""

    def __init__(self):
        received = self.received = []
        arrivals, let_go = self.arrivals, self.let_go = threading.Semaphore(0), threading.Event()

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                received.append((self.path, dict(self.headers.items()), body))
                if self.path == "/held":
                    arrivals.release()
                    let_go.wait(120)
                if self.path in ("/ok", "/held"):
                    self._answer(200, "application/json", b'{"seen":true}')
                else:
                    self._answer(500, "text/plain", b"boom")

            def _answer(self, status, ctype, body):
                self.send_response(status)
                self.send_header("content-type", ctype)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.refusing_port = refused_port()

    def stop(self):
        self.let_go.set()
        self.server.shutdown()
        self.server.server_close()


class Contract:
    def __init__(self, doc):
        self.doc = doc
        self.passed, self.failed, self.skipped = 0, 0, 0

    def validator(self, schema):
        # A root that holds the document's components, so that "#/components/…" references resolve.
        root = {"allOf": [schema], "components": self.doc["components"]}
        jsonschema.Draft202012Validator.check_schema(root)
        return jsonschema.Draft202012Validator(root)

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            target = self.doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            node = target
        return node

    def result(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"     {p}")
        else:
            self.passed += 1
            print(f"ok   {name}")

    def skip(self, name, why):
        self.skipped += 1
        print(f"SKIP {name}: cannot be produced by a live relay ({why})")

    def check(self, name, answer, status, mtype, media, example=None):
        """Problems of `answer` against the documented `status`, media type and schema, and
        against the documented error `example`'s detail, numbers aside."""
        problems = []
        if answer.status != int(status):
            problems.append(f"status {answer.status}, documented {status}")
            return problems
        got_type = (answer.header("content-type") or "").split(";")[0].strip()
        if got_type != mtype:
            problems.append(f"content-type {answer.header('content-type')!r}, documented {mtype}")
        try:
            text = answer.body.decode("utf-8")
            instance = json.loads(text) if mtype == "application/json" else text
        except ValueError as e:
            return problems + [f"body {answer.body[:200]!r} does not read as {mtype}: {e}"]
        return problems + self.body_problems(instance, media, example)

    def body_problems(self, instance, media, example=None):
        problems = []
        for error in self.validator(media["schema"]).iter_errors(instance):
            problems.append(f"schema: {error.message} at {list(error.absolute_path)}")
        if isinstance(example, dict) and set(example) == {"detail"} and isinstance(instance, dict):
            got, documented = (re.sub(r"\d+", "N", str(d.get("detail"))) for d in (instance, example))
            if got != documented:
                problems.append(f"detail {instance.get('detail')!r}, documented {example['detail']!r}")
        return problems


def request_for(name, method, path, operation, contract):
    """The request (method, target, body, headers, declared length) for the example `name`."""
    concrete = path.replace("{anyOtherPath}", "elsewhere/deeper")
    body_examples = (operation.get("requestBody", {}).get("content", {})
                     .get("application/json", {}).get("examples", {}))
    body_name = next(iter(body_examples), None) if name in STAGED else name
    if body_name in body_examples:
        value = contract.deref(body_examples[body_name])["value"]
        headers = [("Content-Type", "application/json")]
        if name == "loop":
            # As another relay forwards a notification that a relay had forwarded before.
            value = dict(value, meta={"user_agent": RELAY_AGENT})
            headers.append(("User-Agent", RELAY_AGENT))
        headers += token_headers(name, path)
        body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
        return method, concrete, body, headers, None
    if name == "tooLarge":
        # The relay refuses a body over the limit from its declared length, before reading it.
        return method, concrete, b"{}", [("Content-Type", "application/json")], MAX_BODY + 1
    if name == "badChunk":
        # A chunk size that is not hexadecimal, in a body that the route reads.
        return (method, concrete, b"zz\r\n{}\r\n0\r\n\r\n",
                [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")], None)
    if name == "badTarget":
        return method, concrete + "?x=%FF", b"", [], None
    if name in ("notFound", "health") or name in STAGED:
        return method, concrete, b"", token_headers(name, path), None
    return None


def token_headers(name, path):
    """The Authorization header of the tokens examples: an unknown token, or a listed one without
    the route's role (the read token for a POST route, the send token for /health)."""
    if name == "tokenUnknown":
        return [("Authorization", "Bearer vrx_not-listed")]
    if name == "wrongRole":
        return [("Authorization", "Bearer " + (SEND_TOKEN if path == "/health" else READ_TOKEN))]
    return []


def header_problems(contract, name, answer, response):
    """The documented headers that the answer carries must fit their schema; a refused flood
    must say when to try again."""
    problems = []
    for header, described in response.get("headers", {}).items():
        value = answer.header(header)
        if value is None:
            if (name == "flood" and header.lower() == "retry-after") or (
                    name.startswith("token") and header.lower() == "www-authenticate"):
                problems.append(f"no {header} header")
            continue
        typed = int(value) if value.isdigit() else value
        if not contract.validator(contract.deref(described)["schema"]).is_valid(typed):
            problems.append(f"{header} {value!r} does not fit its schema")
    return problems


def run_examples(contract, relays):
    """Every documented answer example; `relays` names the relay for each path, or for an example
    that needs one set up for it."""
    for path, item in contract.doc["paths"].items():
        for method, operation in item.items():
            if method == "parameters" or method == "head":
                continue
            for status, response in operation["responses"].items():
                response = contract.deref(response)
                for mtype, media in response.get("content", {}).items():
                    for name, example in media.get("examples", {}).items():
                        label = f"{method.upper()} {path} {status} {mtype} {name}"
                        if name in NOT_PRODUCIBLE:
                            contract.skip(label, NOT_PRODUCIBLE[name])
                            continue
                        request = request_for(name, method.upper(), path, operation, contract)
                        if request is None:
                            contract.result(label, ["no request produces this example"])
                            continue
                        relay = relays.get(name) or relays.get(path) or relays["other"]
                        m, target, body, headers, declared = request
                        answer = exchange(relay.port, m, target, body, headers, declared)
                        value = contract.deref(example).get("value")
                        problems = contract.check(label, answer, status, mtype, media, value)
                        contract.result(label, problems + header_problems(contract, name, answer, response))


def run_head_and_methods(contract, relay):
    get = exchange(relay.port, "GET", "/health")
    head = exchange(relay.port, "HEAD", "/health")
    documented = contract.doc["paths"]["/health"]["head"]["responses"]["200"]["headers"]
    problems = []
    if head.status != 200:
        problems.append(f"status {head.status}")
    for name in documented:
        if head.header(name) != get.header(name):
            problems.append(f"{name} {head.header(name)!r}, GET gives {get.header(name)!r}")
    if head.body:
        problems.append("HEAD answer has a body")
    contract.result("HEAD /health 200 (head of GET /health)", problems)

    not_found = contract.deref({"$ref": "#/components/responses/NotFound"})["content"]["text/plain"]
    for method, target in [("POST", "/health"), ("GET", "/notify"), ("HEAD", "/notify"),
                           ("PUT", "/notify"), ("OPTIONS", "/notify"), ("GET", "/Health"),
                           ("GET", "/health/")]:
        answer = exchange(relay.port, method, target)
        label = f"{method} {target} 404 text/plain"
        if method == "HEAD":
            ok = answer.status == 404 and not answer.body
            contract.result(label, [] if ok else [f"status {answer.status}"])
        else:
            contract.result(label, contract.check(label, answer, "404", "text/plain", not_found))


def register(relay, port, endpoint):
    body = json.dumps({"ip": "127.0.0.1", "port": str(port), "method": "http",
                       "endpoint": endpoint}).encode()
    answer = exchange(relay.port, "POST", "/addClient", body, [("Content-Type", "application/json")])
    if answer.status != 200:
        raise RuntimeError(f"registering {endpoint}: {answer.status} {answer.body!r}")


def notify(contract, relay):
    """Posts the documented notification example, as a sender does."""
    op = contract.doc["paths"]["/notify"]["post"]
    value = op["requestBody"]["content"]["application/json"]["examples"]["notify"]["value"]
    return exchange(relay.port, "POST", "/notify", json.dumps(value).encode(),
                    [("Content-Type", "application/json"), ("User-Agent", "contract-test")])


def run_fanout(contract, relay, receivers):
    for endpoint, port in (("/ok", receivers.port), ("/boom", receivers.port),
                           ("/refused", receivers.refusing_port)):
        register(relay, port, endpoint)
    op = contract.doc["paths"]["/notify"]["post"]
    answer = notify(contract, relay)
    media = op["responses"]["200"]["content"]["application/json"]
    label = "POST /notify 200 delivered, refused and failed records"
    problems = contract.check(label, answer, "200", "application/json", media)
    if not problems:
        records = json.loads(answer.body)
        shapes = ["Delivered", "Refused", "Failed"]
        for record, shape in zip(records, shapes):
            if contract.validator({"$ref": f"#/components/schemas/{shape}"}).is_valid(record):
                continue
            problems.append(f"record {record} is not the {shape} shape")
        if len(records) != 3:
            problems.append(f"{len(records)} records for 3 receivers")
    contract.result(label, problems)

    webhook = contract.doc["webhooks"]["delivery"]["post"]["requestBody"]["content"]
    payload_schema = webhook["application/json"]["schema"]
    delivered = [r for r in receivers.received if r[0] == "/ok"]
    problems = []
    if len(delivered) != 1:
        problems.append(f"{len(delivered)} deliveries to /ok")
    else:
        _, headers, body = delivered[0]
        ctype = {k.lower(): v for k, v in headers.items()}.get("content-type")
        if ctype != "application/json":
            problems.append(f"content-type {ctype!r}")
        payload = json.loads(body)
        for error in contract.validator(payload_schema).iter_errors(payload):
            problems.append(f"schema: {error.message} at {list(error.absolute_path)}")
        if payload.get("meta", {}).get("user_agent") != "contract-test":
            problems.append(f"meta {payload.get('meta')}")
    contract.result("webhook delivery: the payload a receiver gets", problems)


def stage(contract, binary, receivers, pool, relays):
    """Starts the relays for the STAGED examples into `relays`, by example name, and returns the
    sender's answers (futures) of the notifications that the loopback receiver holds."""
    relays["registryFull"] = Relay(binary, VRX_MAX_RECEIVERS="1")
    relays["registryUnavailable"] = Relay(binary,
                                          VRX_REGISTRY_URL=f"redis://127.0.0.1:{refused_port()}")
    relays["flood"] = Relay(binary, VRX_MAX_NOTIFICATIONS_IN_FLIGHT="1")
    relays["loop"] = Relay(binary)
    relays["outsideReceiverNetworks"] = Relay(binary, VRX_RECEIVER_NETWORKS="127.0.0.1/32")
    tokens = tempfile.NamedTemporaryFile("w", prefix="relay-tokens-", delete=False)
    with tokens:
        for roles, token in (("send", SEND_TOKEN), ("read", READ_TOKEN)):
            tokens.write(f"{roles} sha256:{hashlib.sha256(token.encode()).hexdigest()}\n")
    os.chmod(tokens.name, 0o600)  # NamedTemporaryFile makes it so; the relay insists
    try:
        relays["tokenMissing"] = Relay(binary, VRX_TOKENS_FILE=tokens.name, VRX_ALLOW_REMOVE="1")
    finally:
        os.unlink(tokens.name)
    relays["tokenUnknown"] = relays["wrongRole"] = relays["tokenMissing"]
    register(relays["registryFull"], receivers.port, "/ok")
    relays["registryUnavailable"].wait_for("Registry: no connection to Redis")
    register(relays["flood"], receivers.port, "/held")
    # The loop relay delivers to the held receiver first, then to itself.
    register(relays["loop"], receivers.port, "/held")
    register(relays["loop"], relays["loop"].port, "/notify")
    held = {name: pool.submit(notify, contract, relays[name]) for name in ("flood", "loop")}
    for _ in held:
        if not receivers.arrivals.acquire(timeout=60):
            raise RuntimeError("a held notification did not reach the receiver")
    return held


def run_held(contract, held, loop_url):
    """Once the receiver lets go: the held notifications are delivered, and the loop relay's
    delivery to itself is recorded with the documented 508 answer."""
    responses = contract.doc["paths"]["/notify"]["post"]["responses"]
    records_media = responses["200"]["content"]["application/json"]
    loop_media = responses["508"]["content"]["application/json"]
    for name, future in held.items():
        label = f"POST /notify 200 held during {name}, answered once the receiver lets go"
        answer = future.result(timeout=120)
        problems = contract.check(label, answer, "200", "application/json", records_media)
        records = json.loads(answer.body) if not problems else []
        delivered, *rest = records or [{}]
        if delivered.get("ok") is not True:
            problems.append(f"first record {delivered}")
        if name == "loop":
            if len(rest) != 1 or rest[0].get("forwarded_to") != loop_url:
                problems.append(f"records after the held one: {rest}")
            elif rest[0].get("receiver_http") != 508:
                problems.append(f"the relay's delivery to itself: {rest[0]}")
            else:
                # The record's detail is the text of the relay's own 508 answer.
                example = loop_media["examples"]["loop"]["value"]
                problems += contract.body_problems(json.loads(rest[0]["detail"]), loop_media,
                                                   example)
        elif rest:
            problems.append(f"{len(records)} records for 1 receiver")
        contract.result(label, problems)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, document = sys.argv[1], sys.argv[2]
    with open(document, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    contract = Contract(doc)
    # The registry relay offers /removeClient too; the fan-out relay shows the default.
    registry_relay = Relay(binary, VRX_ALLOW_REMOVE="1")
    fanout_relay, receivers = Relay(binary), Receivers()
    pool = ThreadPoolExecutor(max_workers=2)
    staged = {}
    try:
        # The registration examples name addresses off this machine: the relay that takes them
        # is never sent a notification. The fan-out relay knows only the loopback receivers.
        run_fanout(contract, fanout_relay, receivers)
        held = stage(contract, binary, receivers, pool, staged)
        run_examples(contract, {"/notify": fanout_relay, "other": registry_relay, **staged})
        receivers.let_go.set()
        run_held(contract, held, f"http://127.0.0.1:{staged['loop'].port}/notify")
        run_head_and_methods(contract, registry_relay)
    finally:
        for relay in {registry_relay, fanout_relay, *staged.values()}:
            relay.stop()
        receivers.stop()
        pool.shutdown()
    print(f"{contract.passed} passed, {contract.failed} failed, {contract.skipped} skipped")
    return 1 if contract.failed else 0


if __name__ == "__main__":
    sys.exit(main())

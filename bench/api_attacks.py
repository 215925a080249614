#!/usr/bin/python3
"""Every attack on the API port, against the real pylo, one after the other.

Starts pylo (a build's binary) with 65,536 counted (service, operation)
pairs, a stand-in proxy serving the token signer's certificate, and for each
attack runs for --seconds:
  - four legitimate clients, one call at a time on a kept-alive connection,
    a call every 50 ms (two anonymous introspection calls, two administrator
    calls): every call must be answered, 99% within 1 s;
  - a stream of agent datagrams (100/s) whose every byte must reach the
    capture files (tests/e2e/read_capture.py reads them back at the end);
  - the attack.
Memory is sampled every 100 ms: pylo's resident size plus the kernel memory
of its sockets (ss: receive queue, send queue and reserve). The budget of
each attack is the resident size measured before the attacks, plus the
documentation's bound of answers (docs/api.md, 64 MiB in the daemon and 32 MiB in the kernel),
plus the request bodies the attack may have in flight (for wide bodies, the
documentation's bound of them: 64 MiB); the goal is peak within that budget plus
64 MB.

Prints one line per attack: legitimate p99 and max, answered/sent, peak
memory above the start, budget, verdict. Run by hand as root; never part of
the tests. It mounts over /run/morvex-pylo (and /usr/lib/morvex-pylo/metadata
with --metadata), so it starts itself again in network and mount namespaces
of its own (tests/e2e/netns-run.sh), as bench/startup_time.py does.

Usage: bench/api_attacks.py --pylo build/test/app/pylo \\
           [--metadata build/test/metadata] [--seconds 8] [--only NAME,...]
"""

import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from thrift.protocol.TCompactProtocol import TCompactProtocol
from thrift.Thrift import TMessageType, TType
from thrift.transport.TTransport import TMemoryBuffer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_time import FILES, INNER, METADATA_DIR, TOP, fresh_dir, in_own_namespaces  # noqa: E402

API = ("127.0.0.1", 6832)
PROXY_PORT = 18080
MIB = 1 << 20
ANSWER_BUDGET = 96 * MIB  # 64 MiB queued in the daemon, 32 MiB in send buffers
WIDE_BODY_BUDGET = 64 * MIB  # wide bodies being read, parsed or held by their call
SLACK = 64 * 1000 * 1000
QUERIES = "com.morvex.stats.provider.queries"
INTROSPECTION = "com.morvex.sorn.std.introspection.provider"
METAMODEL = "com.morvex.sorn.metadata.metamodel.component"


# --- requests ---------------------------------------------------------------

def call(service, operation, fields=None, security=None, raw_input=None):
    ctx = {"appCtx": {}}
    if security:
        ctx["securityCtx"] = security
    body = {"jsonrpc": "2.0", "id": "7", "method": "invoke",
            "params": {"serviceId": service, "operationId": operation,
                       "input": raw_input if raw_input is not None else
                       {"STRUCTURE": {"operation-input": fields or {}}},
                       "ctx": ctx}}
    return json.dumps(body, separators=(",", ":")).encode()


HOK_SCHEME = "com.morvex.sorn.std.security.saml_hok_token"


class Signer:
    """Holder-of-key calls of one token, each signed afresh over its canonical
    text (the request without its signature entry, as Python's json writes it
    with sorted keys), with a new id so that no two are the same."""

    def __init__(self, token, key_file, algorithm):
        self.token, self.algorithm, self.key_file = token, algorithm, key_file
        self.count, self.lock = 0, threading.Lock()
        try:  # python3-cryptography signs in-process; else openssl, some ms a call
            from cryptography.hazmat.primitives import serialization
            with open(key_file, "rb") as f:
                self.key = serialization.load_pem_private_key(f.read(), password=None)
        except ImportError:
            self.key = None

    def sign(self, text):
        if self.key is None:
            return subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key_file],
                                  input=text, capture_output=True, check=True).stdout
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec, padding
        if self.algorithm.startswith("ES"):
            return self.key.sign(text, ec.ECDSA(hashes.SHA256()))
        return self.key.sign(text, padding.PKCS1v15(), hashes.SHA256())

    def __call__(self, service, operation, fields=None):
        with self.lock:
            self.count += 1
            n = self.count
        created = int(time.time()) - 5
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))  # noqa: E731
        security = {"schemeId": HOK_SCHEME, "signatureAlgorithm": self.algorithm,
                    "timestamp": {"created": iso(created), "expires": iso(created + 300)}}
        body = json.loads(call(service, operation, fields, security))
        body["id"] = "hok-%d-%d" % (id(self) % 1000, n)
        text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        body["params"]["ctx"]["securityCtx"]["signature"] = {
            "samlToken": self.token,
            "value": base64.b64encode(self.sign(text.encode())).decode()}
        return post(json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode())


def post(body):
    return (b"POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def read_answer(sock, buf):
    """One chunked (or Content-Length) answer: (status, body, rest)."""
    def until(done):
        nonlocal buf
        while not done():
            more = sock.recv(65536)
            if not more:
                raise ConnectionError("closed")
            buf += more

    until(lambda: b"\r\n\r\n" in buf)
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?i)content-length: *(\d+)", head)
    if length:
        n = int(length.group(1))
        until(lambda: len(buf) >= n)
        return status, buf[:n], buf[n:]
    body = []
    while True:
        until(lambda: b"\r\n" in buf)
        line, buf = buf.split(b"\r\n", 1)
        n = int(line, 16)
        until(lambda: len(buf) >= n + 2)
        if n == 0:
            return status, b"".join(body), buf[2:]
        body.append(buf[:n])
        buf = buf[n + 2:]


def answered_well(status, body):
    """A 200 whose JSON-RPC answer is an output, not an error (of the
    protocol, or of the call: "result":{"error":...})."""
    try:
        answer = json.loads(body)
    except ValueError:
        return False
    return status == 200 and "error" not in answer and "error" not in answer.get("result", {})


def connect(timeout=10.0):
    sock = socket.create_connection(API, timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exchange(sock, request, buf=b""):
    sock.sendall(request)
    return read_answer(sock, buf)


# --- agent datagrams ---------------------------------------------------------

def emit_batch(service, operations, seq=0):
    """An agent "emitBatch" call in the compact protocol: one span per operation."""
    buf = TMemoryBuffer()
    p = TCompactProtocol(buf)
    p.writeMessageBegin("emitBatch", TMessageType.ONEWAY, seq)
    p.writeStructBegin("args")
    p.writeFieldBegin("batch", TType.STRUCT, 1)
    p.writeStructBegin("Batch")
    p.writeFieldBegin("process", TType.STRUCT, 1)
    p.writeStructBegin("Process")
    p.writeFieldBegin("serviceName", TType.STRING, 1)
    p.writeString(service)
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeFieldEnd()
    p.writeFieldBegin("spans", TType.LIST, 2)
    p.writeListBegin(TType.STRUCT, len(operations))
    for i, operation in enumerate(operations):
        p.writeStructBegin("Span")
        for fid, value in ((1, seq + 1), (2, 0), (3, i + 1), (4, 0)):
            p.writeFieldBegin("id", TType.I64, fid)
            p.writeI64(value)
            p.writeFieldEnd()
        p.writeFieldBegin("operationName", TType.STRING, 5)
        p.writeString(operation)
        p.writeFieldEnd()
        p.writeFieldBegin("flags", TType.I32, 7)
        p.writeI32(1)
        p.writeFieldEnd()
        p.writeFieldBegin("startTime", TType.I64, 8)
        p.writeI64(int(time.time() * 1e6))
        p.writeFieldEnd()
        p.writeFieldBegin("duration", TType.I64, 9)
        p.writeI64(1500)
        p.writeFieldEnd()
        p.writeFieldStop()
        p.writeStructEnd()
    p.writeListEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()
    p.writeMessageEnd()
    return buf.getvalue()


class Intake:
    """Datagrams sent and remembered, for read_capture.py's SENT_FILE."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sent = []
        self.seq = 0

    def send(self, payload):
        self.sock.sendto(payload, ("127.0.0.1", 6831))
        self.sent.append(payload)

    def trickle(self, stop, rate=100):
        while not stop.is_set():
            self.seq += 1
            self.send(emit_batch("intake-%d" % (self.seq % 7), ["op-%d" % (self.seq % 5)],
                                 10_000_000 + self.seq))
            time.sleep(1.0 / rate)


# --- measuring -----------------------------------------------------------------

def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def socket_memory(pid):
    """Kernel memory of pid's TCP sockets: receive queue + send queue + reserve."""
    out = subprocess.run(["ss", "-tmnpH"], capture_output=True, text=True).stdout
    total = 0
    mine = "pid=%d," % pid
    for entry in re.split(r"\n(?=\S)", out):
        if mine not in entry:
            continue
        m = re.search(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+)", entry)
        if m:
            total += int(m.group(1)) + int(m.group(2)) + int(m.group(3))
    return total


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss(self.pid) + socket_memory(self.pid))
            except OSError:
                return
            time.sleep(0.1)


class Legit(threading.Thread):
    """One call at a time on a kept-alive connection, a call every 50 ms."""

    def __init__(self, request, stop):
        super().__init__(daemon=True)
        self.request, self.stop = request, stop  # bytes, or made afresh per call
        self.times, self.sent, self.answered = [], 0, 0

    def run(self):
        sock, buf = None, b""
        while not self.stop.is_set():
            request = self.request() if callable(self.request) else self.request
            start = time.monotonic()
            self.sent += 1
            try:
                if sock is None:
                    sock, buf = connect(), b""
                status, body, buf = exchange(sock, request, buf)
                if answered_well(status, body):
                    self.answered += 1
                    self.times.append(time.monotonic() - start)
            except OSError:
                if sock:
                    sock.close()
                sock = None
            time.sleep(max(0.0, 0.05 - (time.monotonic() - start)))
        if sock:
            sock.close()


# --- attacks ------------------------------------------------------------------

SPAWNED = []


def keep_calling(stop, make_request, answered=None):
    """Calls one after another on a keep-alive connection until stop, making
    a new connection after a failure; answered(status, body) sees each
    answer."""
    s, buf = None, b""
    while not stop.is_set():
        try:
            if s is None:
                s, buf = connect(), b""
            status, body, buf = exchange(s, make_request(), buf)
            if answered:
                answered(status, body)
        except OSError:
            s = None


def spawn(target, args=()):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    SPAWNED.append(thread)


def settle(request):
    """Waits for the attack's threads, then until a call is answered fast."""
    for thread in SPAWNED:
        thread.join(timeout=90)
    SPAWNED.clear()
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        try:
            s = connect()
            start = time.monotonic()
            exchange(s, request)
            s.close()
            if time.monotonic() - start < 0.3:
                return
        except OSError:
            pass
        time.sleep(0.5)

# Each runs until stop is set, in threads of its own; returns the request
# bytes it may have in flight at once (for the budget).

def flood(stop, rate, first_bytes):
    held = []
    while not stop.is_set():
        try:
            s = socket.create_connection(API, timeout=1)
            if first_bytes:
                s.send(first_bytes)
            held.append(s)
        except OSError:
            pass
        if len(held) > 600:
            held.pop(0).close()
        time.sleep(1.0 / rate)
    for s in held:
        s.close()


def attack_partial_heads(stop, ctx):
    spawn(target=flood, args=(stop, 100, b"POST /api HTTP/1.1\r\nHo"))
    return 0


def attack_silent(stop, ctx):
    spawn(target=flood, args=(stop, 300, b""))
    return 0


def attack_long_download(stop, ctx):
    """The whole store's execute (65,536 pairs) read at 640 kB/s while silent
    connections fill the cap; the download must not be cut."""
    spawn(target=flood, args=(stop, 300, b""))

    def download():
        s = connect(timeout=30)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(post(call(QUERIES, "execute", {"query": ctx["all"]}, ctx["admin"])))
        got, start = 0, time.monotonic()
        try:
            while not stop.is_set():
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
                ahead = got / 640_000 - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
            ctx["notes"].append("download: %.1f MB in %.1f s, %s" % (
                got / 1e6, time.monotonic() - start,
                "open at the end" if stop.is_set() else "CLOSED by the server"))
            if not stop.is_set():
                ctx["failed"] = True
        except OSError as e:
            ctx["notes"].append("download: %s after %.1f MB" % (e, got / 1e6))
            ctx["failed"] = True
        s.close()

    spawn(target=download)
    return 0


def never_reading(stop, count, request, times):
    held = []
    for _ in range(count):
        try:
            s = socket.create_connection(API, timeout=2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request * times)
            held.append(s)
        except OSError:
            pass
    stop.wait()
    for s in held:
        s.close()


def attack_pipelining_small(stop, ctx):
    request = post(call(INTROSPECTION, "get"))
    spawn(target=never_reading, args=(stop, 256, request, 5))
    return 256 * 5 * len(request)


def attack_pipelining_executes(stop, ctx):
    request = post(call(QUERIES, "execute", {"query": ctx["large"]}, ctx["admin"]))
    spawn(target=never_reading, args=(stop, 200, request, 5))
    return 200 * 5 * len(request)


def attack_echoes(stop, ctx):
    """2.4 MB unknown field names and metadata ids, 4 requests a second."""
    name = "f" * 2_400_000
    bodies = [post(call(INTROSPECTION, "get", {name: 1})),
              post(call(METAMODEL, "get", {"component_id": name}))]

    def run():
        i = 0
        while not stop.is_set():
            try:
                s = connect()
                exchange(s, bodies[i % 2])
                s.close()
            except OSError:
                pass
            i += 1
            time.sleep(0.25)

    spawn(target=run)
    return 2 * len(bodies[0])


def attack_wide_bodies(stop, ctx):
    """96 anonymous 2.1 MB bodies of 150,000 fields, sent again and again."""
    fields = ",".join('"f%06d":%d' % (i, i) for i in range(150_000))
    body = post(('{"jsonrpc":"2.0","id":"7","method":"invoke","params":{"serviceId":"%s",'
                 '"operationId":"get","input":{"STRUCTURE":{"operation-input":{%s}}},'
                 '"ctx":{"appCtx":{}}}}' % (INTROSPECTION, fields)).encode())

    def run():
        while not stop.is_set():
            try:
                s = connect(timeout=60)
                exchange(s, body)
                s.close()
            except OSError:
                pass

    for _ in range(96):
        spawn(target=run)
    # Those past the wide-body bound wait unread, in the kernel's buffers.
    return WIDE_BODY_BUDGET


def attack_metamodel(stop, ctx):
    if not ctx["component"]:
        ctx["notes"].append("metamodel: no metadata files (--metadata), skipped")
        return 0
    request = post(call(METAMODEL, "get", {"component_id": ctx["component"]}))
    try:
        s = connect(timeout=60)
        start = time.monotonic()
        status, body, _ = exchange(s, request)
        s.close()
        ctx["notes"].append("one component get alone: %d, %.0f kB in %.0f ms" % (
            status, len(body) / 1e3, (time.monotonic() - start) * 1e3))
    except OSError as e:
        ctx["notes"].append("one component get alone: %s" % e)

    for _ in range(64):
        spawn(target=keep_calling, args=(stop, lambda: request))
    return 0


def attack_replay_store(stop, ctx):
    """A non-administrator fills its own key's quota of the replay store with
    signed calls anyone may make (introspection), from 8 connections; an
    administrator's holder-of-key calls (another key) must go on working."""
    attacker = Signer(ctx["user_hok"], ctx["user_key"], "ES256")
    counts = {"ok": 0, "refused": 0, "first_refusal": None}
    lock = threading.Lock()
    start = time.monotonic()

    def answered(status, body):
        with lock:
            if answered_well(status, body):
                counts["ok"] += 1
            else:
                counts["refused"] += 1
                if counts["first_refusal"] is None:
                    counts["first_refusal"] = (counts["ok"], time.monotonic() - start)

    for _ in range(8):
        spawn(target=keep_calling,
              args=(stop, lambda: attacker(INTROSPECTION, "get"), answered))
    admin = Legit(lambda: ctx["admin_signer"](QUERIES, "list"), stop)
    admin.start()
    ctx["extra_legits"].append(admin)

    def report():
        stop.wait()
        admin.join(timeout=30)
        first = counts["first_refusal"]
        ctx["notes"].append(
            "non-administrator: %d signed calls accepted, %d refused%s; administrator's "
            "holder-of-key calls: %d/%d answered" % (
                counts["ok"], counts["refused"],
                " (the first after %d accepted, at %.1f s)" % first if first else
                " (quota not reached: run longer with --seconds)",
                admin.answered, admin.sent))
        if admin.answered != admin.sent or not admin.sent:
            ctx["failed"] = True

    spawn(target=report)
    return 0


ATTACKS = [
    ("partial heads 100/s", attack_partial_heads),
    ("silent connections 300/s", attack_silent),
    ("download at 640 kB/s at the cap", attack_long_download),
    ("256 conns x 5 pipelined, never read", attack_pipelining_small),
    ("200 clients pipelining 2.4 MB executes", attack_pipelining_executes),
    ("2.4 MB echoes 4/s", attack_echoes),
    ("64 clients metamodel component get", attack_metamodel),
    ("96 bodies of 150,000 fields", attack_wide_bodies),
    ("holder-of-key replay store", attack_replay_store),
]


# --- set-up ---------------------------------------------------------------------

def selection(service, operation="*"):
    entry = lambda k, v: {"STRUCTURE": {"map-entry": {"key": k, "value": v}}}  # noqa: E731
    return {"STRUCTURE": {"com.morvex.stats.provider.counter_instance": {
        "counter": "operation.invocations.SERVICE.OPERATION", "edition": {"OPTIONAL": None},
        "chandle": {"OPTIONAL": None},
        "resource_ids": [entry("service", service), entry("operation", operation)]}}}


def create_query(admin, services):
    spec = {"STRUCTURE": {QUERIES + ".create_spec": {
        "time_to_live": 600, "view": {"OPTIONAL": None},
        "instances": [selection(s) for s in services]}}}
    s = connect()
    status, body, _ = exchange(s, post(call(QUERIES, "create", {"spec": spec}, admin)))
    s.close()
    out = json.loads(body)["result"]["output"]
    return out["STRUCTURE"][QUERIES + ".create_result"]["query"]


def wait_for(log, text, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.1)
    return False


def run_all(args, scratch):
    overlaid = []
    fresh_dir("/run/morvex-pylo", scratch, overlaid)
    component = None
    if args.metadata:
        fresh_dir(METADATA_DIR, scratch, overlaid)
        for name in FILES:
            with open(os.path.join(args.metadata, name), "rb") as src, \
                    open(os.path.join(METADATA_DIR, name), "wb") as dst:
                dst.write(src.read())
        component = "pylo"
    tokens = os.path.join(scratch, "tokens")
    subprocess.run(["bash", os.path.join(TOP, "tests", "auth", "make-token-fixture.sh"), tokens],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(tokens, "admin-bearer.xml")) as f:
        admin = {"schemeId": "com.morvex.sorn.std.security.saml_bearer_token",
                 "samlToken": f.read()}
    proxy = subprocess.Popen([sys.executable, os.path.join(TOP, "tests", "auth", "jwks_server.py"),
                              "--cert", os.path.join(tokens, "idp.pem"),
                              "--port", str(PROXY_PORT)], stdout=subprocess.PIPE, text=True)
    while proxy.stdout.readline().strip() != "READY":
        pass
    capture = os.path.join(scratch, "capture")
    os.makedirs(capture)
    config = {"bufferPool": {"size": 512}, "logStats": {"intervalInSeconds": 3600},
              "spanCapture": {"directory": capture, "maxFileNum": 50,
                              "maxFileSize": 16 * MIB},
              "sornServices": {"enabled": True}, "edgerelay": {"httpPort": str(PROXY_PORT)}}
    config_path = os.path.join(scratch, "config.json")
    with open(config_path, "w") as f:
        json.dump(config, f)
    log = os.path.join(scratch, "pylo.log")
    with open(log, "w") as out:
        pylo = subprocess.Popen([args.pylo, "--config", config_path], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)
    try:
        for line in ("Listening on: [::]:6832", "Cached 1 certificates"):
            if not wait_for(log, line):
                sys.exit("pylo never said %r (see %s)" % (line, log))
        intake = Intake()
        # 65,536 pairs: 256 services of 256 operations.
        for service in range(256):
            intake.send(emit_batch("svc-%03d" % service,
                                   ["op-%03d" % op for op in range(256)], service))
            time.sleep(0.002)
        ctx = {"admin": admin, "component": component, "notes": [], "extra_legits": []}
        with open(os.path.join(tokens, "user-hok-ec.xml")) as f:
            ctx["user_hok"] = f.read()
        ctx["user_key"] = os.path.join(tokens, "client-ec.key")
        with open(os.path.join(tokens, "admin-hok-rsa.xml")) as f:
            ctx["admin_signer"] = Signer(f.read(), os.path.join(tokens, "client-rsa.key"),
                                         "RS256")
        ctx["all"] = create_query(admin, ["*"])
        ctx["large"] = create_query(admin, ["svc-%03d" % s for s in range(16)])
        s = connect(timeout=60)
        _, body, _ = exchange(s, post(call(QUERIES, "execute", {"query": ctx["all"]}, admin)))
        s.close()
        pairs = body.count(b'"id_value":"op-')
        print("store: %d pairs, whole execute %.1f MB" % (pairs, len(body) / 1e6))
        time.sleep(1)
        base = rss(pylo.pid) + socket_memory(pylo.pid)
        print("at rest: %.1f MB (resident + socket memory)\n" % (base / 1e6))
        print("%-40s %8s %8s %13s %9s %9s  %s" % ("attack", "p99 ms", "max ms", "answered",
                                                  "peak MB", "budget MB", "verdict"))
        legit_requests = [post(call(INTROSPECTION, "get")),
                          post(call(INTROSPECTION, "get")),
                          post(call(QUERIES, "list", {}, admin)),
                          post(call(QUERIES, "get", {"query": ctx["all"]}, admin))]
        only = set(args.only.split(",")) if args.only else None
        for name, attack in ATTACKS:
            if only and not any(o in name for o in only):
                continue
            ctx["notes"], ctx["failed"], ctx["extra_legits"] = [], False, []
            stop = threading.Event()
            sampler = Sampler(pylo.pid)
            sampler.start()
            legits = [Legit(r, stop) for r in legit_requests]
            for t in legits:
                t.start()
            trickle = threading.Thread(target=intake.trickle, args=(stop,), daemon=True)
            trickle.start()
            time.sleep(0.5)
            inflight = attack(stop, ctx)
            # The download goes on past the 11 s after which the old rule cut it;
            # a key's quota of the replay store (8,192) takes longer to fill.
            longer = 20.0 if "download" in name else 40.0 if "replay" in name else 0
            time.sleep(max(args.seconds, longer))
            stop.set()
            legits += ctx["extra_legits"]
            for t in legits:
                t.join(timeout=30)
            sampler.stop.set()
            sampler.join()
            times = sorted(x for t in legits for x in t.times)
            sent = sum(t.sent for t in legits)
            answered = sum(t.answered for t in legits)
            p99 = times[max(0, int(len(times) * 0.99) - 1)] if times else float("inf")
            budget = base + ANSWER_BUDGET + inflight
            ok = (answered == sent and p99 <= 1.0 and sampler.peak <= budget + SLACK and
                  not ctx["failed"])
            print("%-40s %8.0f %8.0f %6d/%-6d %9.1f %9.1f  %s" % (
                name, p99 * 1e3, (times[-1] if times else float("inf")) * 1e3, answered, sent,
                sampler.peak / 1e6, budget / 1e6, "held" if ok else "FAILED"))
            for note in ctx["notes"]:
                print("    " + note)
            sys.stdout.flush()
            settle(legit_requests[0])
    finally:
        pylo.send_signal(signal.SIGTERM)
        status = pylo.wait(timeout=300)
        proxy.kill()
    sent_file = os.path.join(scratch, "sent.txt")
    with open(sent_file, "w") as f:
        for payload in intake.sent:
            f.write(base64.b64encode(payload).decode() + "\n")
    read = subprocess.run([sys.executable, os.path.join(TOP, "tests", "e2e", "read_capture.py"),
                           capture, sent_file], capture_output=True, text=True)
    if not read.stdout:
        sys.exit("read_capture.py: " + read.stderr)
    result = json.loads(read.stdout)
    print("\nintake: %d datagrams sent, %d records captured, same bytes: %s; pylo exit %d" % (
        len(intake.sent), result["records"], result["same_bytes"], status))
    if result["problems"]:
        print("capture problems: %s" % result["problems"][:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pylo", required=True)
    parser.add_argument("--metadata", help="the folder holding the two generated metadata files")
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--only", help="attacks whose name holds one of these, comma-separated")
    parser.add_argument(INNER, action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.pylo = os.path.abspath(args.pylo)
    if args.metadata:
        args.metadata = os.path.abspath(args.metadata)
    if not args.in_own_namespaces:
        netns = os.path.join(TOP, "tests", "e2e", "netns-run.sh")
        os.execv("/bin/sh", ["sh", netns, sys.executable, os.path.abspath(__file__)] +
                 sys.argv[1:] + [INNER])
    if not in_own_namespaces():
        sys.exit("not in network and mount namespaces of its own; refusing to mount")
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scratch = tempfile.mkdtemp(prefix="pylo-attacks-")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True)
        run_all(args, scratch)
    finally:
        subprocess.run(["umount", "-l", scratch], stderr=subprocess.DEVNULL)
        os.rmdir(scratch)


if __name__ == "__main__":
    main()

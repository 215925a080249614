#!/usr/bin/env python3
"""A stand-in for the local reverse proxy in front of the OpenID Connect provider.

Listens on an ephemeral loopback port and prints, one per line:
  PORT <n>
  CERT <base64 DER>   (three certificates made by openssl for this run: A, B, C;
                       none with --no-certs; with --cert PEM (repeatable) exactly
                       those certificates, one key each in the modes good and chunked)
  READY
then serves HTTP/1.1 with keep-alive until killed. --port N listens on N instead
of an ephemeral port (the end-to-end tests give the daemon's "/edgerelay/httpPort").
--trickle S sets the pause between the bytes of the trickle mode (default 2 seconds).

GET /control/mode/<mode>  sets how the two documents are served (answered "ok")
GET /control/stats        JSON counts: discovery, jwks, connections, maxConcurrent
GET /t/<variant>          one canned answer for the HTTP client's tests (see VARIANTS)
The discovery document and the key set follow the mode:
  good      two keys: A (x5c A then C, its chain) and B; Content-Length bodies
  chunked   the same documents with chunked bodies
  404       the discovery document answers 404
  closemid  the discovery document's body stops half way and the connection closes
  silent    the discovery request is never answered (until the client closes)
  stall     the discovery document's head is sent, its body never (until the client closes)
  trickle   the discovery document comes one byte at a time, --trickle seconds apart
  badcert   keys: one not base64, one base64 but no certificate, one without x5c, then B
  nokeys    an empty "keys" array
  manybad   B first, then 20,000 keys without x5c
  badjson   the discovery document is not JSON
  baduri    "jwks_uri" whose path holds a line break
"""
import base64
import json
import os
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

DISCOVERY = '/openidconnect/.well-known/openid-configuration'
# Only the path of the URI is used; the rest shows that scheme, host, query and fragment are ignored.
JWKS_URI = 'https://sso.example.test:8443/keys/jwks.json?v=1#current'
JWKS_PATH = '/keys/jwks.json'

lock = threading.Lock()
state = {'mode': 'good', 'discovery': 0, 'jwks': 0, 'connections': 0, 'active': 0,
         'maxConcurrent': 0}
certs = []
given = False  # certificates from --cert files
trickle_pause = 2.0


def make_certs():
    with tempfile.TemporaryDirectory() as tmp:
        for name in 'ABC':
            key, pem = os.path.join(tmp, name + '.key'), os.path.join(tmp, name + '.pem')
            subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
                            '-out', pem, '-days', '2', '-subj', '/CN=signer ' + name],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines = open(pem).read().split('\n')
            certs.append(''.join(l for l in lines if l and not l.startswith('-----')))


def head(status, reason, headers):
    return ('HTTP/1.1 %d %s\r\n' % (status, reason) + ''.join('%s: %s\r\n' % h for h in headers)
            + '\r\n').encode()


def with_length(status, body, extra=()):
    body = body.encode() if isinstance(body, str) else body
    return head(status, 'OK' if status == 200 else 'Not Found',
                [('Content-Length', str(len(body)))] + list(extra)) + body


def chunked(body, pieces=3):
    body = body.encode()
    step = max(1, len(body) // pieces)
    out = head(200, 'OK', [('TRANSFER-ENCODING', 'gzip, CHUNKED')])
    for i in range(0, len(body), step):
        part = body[i:i + step]
        out += b'%x;ext=1\r\n' % len(part) + part + b'\r\n'
    return out + b'0\r\nX-Trailer: yes\r\n\r\n'


def key_set(mode):
    a, b, c = (certs + [None] * 3)[:3]
    if mode == 'badcert':
        keys = [{'kid': 'bad64', 'x5c': ['not*base64']},
                {'kid': 'notcert', 'x5c': [base64.b64encode(b'not a certificate').decode()]},
                {'kid': 'nox5c', 'kty': 'RSA'},
                {'kid': 'b', 'x5c': [b]}]
    elif mode == 'nokeys':
        keys = []
    elif mode == 'manybad':
        keys = [{'kid': 'b', 'x5c': [b]}] + [{'kid': 'n'}] * 20000
    elif given:
        keys = [{'kid': 'k%d' % i, 'x5c': [cert]} for i, cert in enumerate(certs)]
    else:
        keys = [{'kid': 'a', 'x5c': [a, c]}, {'kid': 'b', 'x5c': [b]}]
    return json.dumps({'keys': keys})


def wait_for_close(handler):
    while handler.rfile.read(1):
        pass


def discovery(handler, mode):
    document = json.dumps({'issuer': 'https://sso.example.test', 'jwks_uri': JWKS_URI})
    if mode == 'chunked':
        return chunked(document)
    if mode == '404':
        return with_length(404, 'no such document')
    if mode == 'closemid':
        return with_length(200, document)[:-len(document) // 2], 'close'
    if mode == 'silent':
        wait_for_close(handler)
        return None, 'close'
    if mode == 'stall':
        answer = with_length(200, document)
        handler.wfile.write(answer[:-len(document)])
        wait_for_close(handler)
        return None, 'close'
    if mode == 'trickle':
        for byte in with_length(200, document):
            handler.wfile.write(bytes([byte]))
            handler.wfile.flush()
            time.sleep(trickle_pause)
        return None
    if mode == 'badjson':
        return with_length(200, '{"jwks_uri": ')
    if mode == 'baduri':
        return with_length(200, json.dumps({'jwks_uri': 'http://h/keys\r\nX-Evil: 1'}))
    return with_length(200, document)


def variant(handler, name):
    """Canned answers for the HTTP client: (bytes, 'close' to close after them)."""
    if name == 'cl':
        return with_length(200, 'hello')
    if name == 'cl0':
        return with_length(200, '')
    if name == 'chunked':
        return chunked('hello chunked world')
    if name == '404':
        return with_length(404, 'missing')
    if name == 'closemid':
        return head(200, 'OK', [('Content-Length', '100')]) + b'0123456789', 'close'
    if name == 'longhead':
        return head(200, 'OK', [('X-Filler-%d' % i, 'x' * 100) for i in range(50)]
                    + [('Content-Length', '2')]) + b'ok'
    if name == 'silent':
        wait_for_close(handler)
        return None, 'close'
    if name == 'nolength':
        return head(200, 'OK', []) + b'body until close', 'close'
    if name == 'excess':
        # More bytes than announced, and the connection stays open.
        return with_length(200, 'hello')[:-5] + b'helloEXTRA BYTES THAT NOBODY ASKED FOR'
    if name == 'excesslater':
        handler.wfile.write(head(200, 'OK', [('Content-Length', '5')]) + b'hel')
        time.sleep(0.05)
        return b'loEXTRA'
    if name == 'http10':
        # An HTTP/1.0 server (Python's http.server): it closes after the answer.
        return b'HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nold!', 'close'
    if name == 'keepclose':
        return with_length(200, 'bye', [('Connection', 'Keep-Alive, Close')])
    if name == 'badlength':
        return head(200, 'OK', [('Content-Length', '12abc')]) + b'x' * 12
    if name == 'big':
        return head(200, 'OK', [('Content-Length', str(2 * 1024 * 1024))]) + b'x' * (2 * 1024 * 1024)
    if name == 'bigchunked':
        piece = b'x' * 65536
        return head(200, 'OK', [('Transfer-Encoding', 'chunked')]) + \
            (b'%x\r\n' % len(piece) + piece + b'\r\n') * 40
    return with_length(404, 'unknown variant')


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        with lock:
            state['connections'] += 1
        try:
            self.serve()
        except OSError:
            pass  # the client gave up on an answer it refused

    def serve(self):
        while True:
            line = self.rfile.readline(65536)
            if not line:
                return
            try:
                path = line.split()[1].decode()
            except IndexError:
                return
            while self.rfile.readline(65536) not in (b'\r\n', b'\n', b''):
                pass
            answer = self.answer(path)
            close = False
            if isinstance(answer, tuple):
                answer, close = answer[0], answer[1] == 'close'
            try:
                if answer:
                    self.wfile.write(answer)
            except OSError:
                return
            if close:
                return

    def answer(self, path):
        with lock:
            mode = state['mode']
        if path.startswith('/control/mode/'):
            with lock:
                state['mode'] = path[len('/control/mode/'):]
            return with_length(200, 'ok')
        if path == '/control/stats':
            with lock:
                return with_length(200, json.dumps(state))
        if path.startswith('/t/'):
            return variant(self, path[3:])
        if path == DISCOVERY:
            with lock:
                state['discovery'] += 1
                state['active'] += 1
                state['maxConcurrent'] = max(state['maxConcurrent'], state['active'])
            try:
                return discovery(self, mode)
            finally:
                with lock:
                    state['active'] -= 1
        if path == JWKS_PATH:
            with lock:
                state['jwks'] += 1
            document = key_set(mode)
            return chunked(document) if mode == 'chunked' else with_length(200, document)
        return with_length(404, 'unknown path')


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def read_pem(path):
    lines = open(path).read().split('\n')
    return ''.join(l for l in lines if l and not l.startswith('-----'))


def main():
    global given, trickle_pause
    args = sys.argv[1:]
    port = 0
    for i, arg in enumerate(args):
        if arg == '--trickle':
            trickle_pause = float(args[i + 1])
        elif arg == '--cert':
            certs.append(read_pem(args[i + 1]))
            given = True
        elif arg == '--port':
            port = int(args[i + 1])
    if not given and '--no-certs' not in args:
        make_certs()
    server = Server(('127.0.0.1', port), Handler)
    print('PORT %d' % server.server_address[1])
    for cert in certs:
        print('CERT ' + cert)
    print('READY', flush=True)
    server.serve_forever()


if __name__ == '__main__':
    sys.exit(main())

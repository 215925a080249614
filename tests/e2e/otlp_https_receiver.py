#!/usr/bin/env python3
"""A small OTLP/HTTP protobuf backend over TLS, for the forwarder's tests.

Usage: otlp_https_receiver.py PORT CERT KEY DIR [CLIENT_CA]

Listens on 127.0.0.1:PORT with the server certificate CERT and its key KEY;
with CLIENT_CA it requires a client certificate that CA signed (mutual TLS).
Every POST to /v1/traces is answered 200 with an empty
ExportTraceServiceResponse, and its body (gunzipped when it came gzipped) is
written to DIR/N.pb (N = 1, 2, ...; written under another name first and
renamed, so a reader never sees half of one). Prints READY once it listens,
then serves until killed.
"""
import gzip
import http.server
import os
import ssl
import sys
import threading

port, cert, key, directory = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
client_ca = sys.argv[5] if len(sys.argv) > 5 else None
lock = threading.Lock()
count = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        # The handshake on this connection's own thread: a peer that stalls
        # or fails it holds up no one else.
        self.request.settimeout(30)
        self.request.do_handshake()
        super().setup()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('content-length', '0')))
        if self.headers.get('content-encoding', '') == 'gzip':
            body = gzip.decompress(body)
        if self.path != '/v1/traces':
            self.answer(404)
            return
        with lock:
            count[0] += 1
            name = os.path.join(directory, str(count[0]))
        with open(name + '.tmp', 'wb') as out:
            out.write(body)
        os.rename(name + '.tmp', name + '.pb')
        self.answer(200)

    def answer(self, status):
        self.send_response(status)
        self.send_header('content-type', 'application/x-protobuf')
        self.send_header('content-length', '0')
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a refused handshake is what some tests make


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
if client_ca:
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(client_ca)
server = Server(('127.0.0.1', port), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print('READY', flush=True)
server.serve_forever()

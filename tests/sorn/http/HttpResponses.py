#!/usr/bin/env python3
"""Reads the raw bytes one HTTP/1.1 connection received (standard input) and
prints its responses as one JSON list, independently of the server's code:

  status, reason, headers ([name, value] in order), chunks (the chunk sizes
  of a chunked body, the last chunk's 0 included; null otherwise), body (the
  decoded body as text), json (whether the body is one valid JSON text),
  frames (a streamed body read as frames "hex length CRLF text CRLF": the
  frame texts, or null when the body is not such a sequence), framesJson
  (each frame valid JSON), error (why the rest could not be read).

The body is decoded by http.client (chunked coding included); the chunk
sizes are read by a small reader of its own. Interim 1xx responses are
listed with their status line only."""
import http.client
import io
import json
import sys


class _File(io.BytesIO):
    def close(self):  # http.client closes the file after a body; the position still counts
        pass


class _Sock:
    def __init__(self, data):
        self.file = _File(data)

    def makefile(self, *args, **kwargs):
        return self.file


def _chunk_sizes(raw, pos):
    sizes = []
    while True:
        eol = raw.index(b"\r\n", pos)
        size = int(raw[pos:eol].split(b";")[0].strip(), 16)
        sizes.append(size)
        pos = eol + 2
        if size == 0:
            return sizes
        if raw[pos + size:pos + size + 2] != b"\r\n":
            raise ValueError("chunk of %d bytes not ended by CRLF" % size)
        pos += size + 2


def _frames(body):
    try:
        return _read_frames(body)
    except ValueError:
        return None


def _read_frames(body):
    frames = []
    pos = 0
    while pos < len(body):
        eol = body.index(b"\r\n", pos)
        size = int(body[pos:eol], 16)
        start = eol + 2
        if body[start + size:start + size + 2] != b"\r\n":
            return None
        frames.append(body[start:start + size])
        pos = start + size + 2
    return frames


def _is_json(data):
    try:
        json.loads(data.decode("utf-8"))
        return True
    except ValueError:
        return False


def main():
    raw = sys.stdin.buffer.read()
    out = []
    pos = 0
    while pos < len(raw):
        head_end = raw.find(b"\r\n\r\n", pos)
        if head_end < 0:
            out.append({"error": "incomplete head", "rest": raw[pos:].decode("latin-1")})
            break
        status_line = raw[pos:raw.index(b"\r\n", pos)].decode("latin-1")
        if status_line.startswith("HTTP/1.1 1"):
            out.append({"status": int(status_line.split(" ")[1]), "line": status_line})
            pos = head_end + 4
            continue
        sock = _Sock(raw[pos:])
        response = http.client.HTTPResponse(sock)
        try:
            response.begin()
            body = response.read()
        except Exception as failure:  # noqa: BLE001 - reported to the test
            out.append({"error": repr(failure), "rest": raw[pos:].decode("latin-1")})
            break
        entry = {
            "status": response.status,
            "reason": response.reason,
            "headers": [[k, v] for k, v in response.getheaders()],
            "chunks": None,
            "body": body.decode("latin-1"),
            "json": _is_json(body),
        }
        if response.chunked or (response.getheader("Transfer-Encoding") or "") == "chunked":
            entry["chunks"] = _chunk_sizes(raw, head_end + 4)
        frames = _frames(body) if body else None
        entry["frames"] = [f.decode("latin-1") for f in frames] if frames else None
        entry["framesJson"] = [_is_json(f) for f in frames] if frames else None
        out.append(entry)
        pos += sock.file.tell()
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Reads a capture directory back, independently of the service's own code.

    read_capture.py CAPTURE_DIR [SENT_FILE]

Every spans-N.scap and spans-N.scap.gz file is read in the order of N: a
20-byte header (the 16-byte signature, version 1 as little-endian 32-bit),
then records of a little-endian 16-bit payload length, a format byte, a
reserved 0 byte and the payload. Each payload is decoded as a Jaeger agent
"emitBatch" call in the Thrift protocol its format names: 0 compact, 1
binary (python3-thrift's protocols, field ids from the agent IDL); any other
format is a problem. SENT_FILE, when given, holds the datagrams clients
sent, one a line: base64 alone for format 0, or the format, a space and
base64; the records must be exactly those bytes with those formats (in any
order, each as often).

Prints one JSON object: files (name, records), records, formats (format ->
records), services, spans ("service/operation" -> [invocations, errors], an
error being a span whose first "error" tag is the boolean true), sent,
same_bytes, and problems (the texts of everything that did not read as it
should). Exits 0 when there are no problems.
"""

import base64
import collections
import gzip
import json
import os
import re
import struct
import sys

from thrift.protocol.TBinaryProtocol import TBinaryProtocol
from thrift.protocol.TCompactProtocol import TCompactProtocol
from thrift.Thrift import TMessageType, TType
from thrift.transport.TTransport import TMemoryBuffer

SIGNATURE = bytes.fromhex("6E3CB9835BDD4F3B91805589E3D4F5DA")
NAME = re.compile(r"^spans-(\d+)\.scap(\.gz)?$")
# A record's format byte -> the protocol of its datagram. The binary reader
# takes old-style message headers too, as Thrift's own does when not strict.
PROTOCOLS = {0: TCompactProtocol, 1: TBinaryProtocol}


def skip(proto, ftype):
    """Passes a value of any type; strings as bytes (python3-thrift's own
    skip decodes them as UTF-8, which a binary tag value need not be)."""
    if ftype == TType.STRING:
        proto.readBinary()
    elif ftype == TType.STRUCT:
        for _, inner in fields(proto):
            skip(proto, inner)
    elif ftype == TType.LIST:
        etype, size = proto.readListBegin()
        for _ in range(size):
            skip(proto, etype)
        proto.readListEnd()
    elif ftype == TType.SET:
        etype, size = proto.readSetBegin()
        for _ in range(size):
            skip(proto, etype)
        proto.readSetEnd()
    elif ftype == TType.MAP:
        ktype, vtype, size = proto.readMapBegin()
        for _ in range(size):
            skip(proto, ktype)
            skip(proto, vtype)
        proto.readMapEnd()
    else:
        proto.skip(ftype)


def fields(proto):
    """(field id, type) of each field of the struct being read."""
    proto.readStructBegin()
    while True:
        _, ftype, fid = proto.readFieldBegin()
        if ftype == TType.STOP:
            break
        yield fid, ftype
        proto.readFieldEnd()
    proto.readStructEnd()


def read_list(proto, read_element):
    etype, size = proto.readListBegin()
    out = [read_element(proto, etype) for _ in range(size)]
    proto.readListEnd()
    return out


def read_tag(proto, etype):
    """Tag {1: key, 2: vType, 5: vBool}: (key, bool value or None)."""
    if etype != TType.STRUCT:
        raise ValueError("tag is not a struct")
    key, vtype, vbool = None, None, None
    for fid, ftype in fields(proto):
        if fid == 1 and ftype == TType.STRING:
            key = proto.readString()
        elif fid == 2 and ftype == TType.I32:
            vtype = proto.readI32()
        elif fid == 5 and ftype == TType.BOOL:
            vbool = proto.readBool()
        else:
            skip(proto, ftype)
    return key, (vbool if vtype == 2 else None)  # TagType BOOL is 2


def read_span(proto, etype):
    """Span {5: operationName, 10: tags}: (operation, error)."""
    if etype != TType.STRUCT:
        raise ValueError("span is not a struct")
    operation, tags = None, []
    for fid, ftype in fields(proto):
        if fid == 5 and ftype == TType.STRING:
            operation = proto.readString()
        elif fid == 10 and ftype == TType.LIST:
            tags = read_list(proto, read_tag)
        else:
            skip(proto, ftype)
    if operation is None:
        raise ValueError("span without operationName")
    error = next((value is True for key, value in tags if key == "error"), False)
    return operation, error


def read_batch(proto):
    """Batch {1: Process {1: serviceName}, 2: spans}: (service, spans)."""
    service, spans = None, None
    for fid, ftype in fields(proto):
        if fid == 1 and ftype == TType.STRUCT:
            for pid, ptype in fields(proto):
                if pid == 1 and ptype == TType.STRING:
                    service = proto.readString()
                else:
                    skip(proto, ptype)
        elif fid == 2 and ftype == TType.LIST:
            spans = read_list(proto, read_span)
        else:
            skip(proto, ftype)
    if service is None or spans is None:
        raise ValueError("batch without process or spans")
    return service, spans


def decode_emit_batch(fmt, payload):
    buffer = TMemoryBuffer(payload)
    proto = PROTOCOLS[fmt](buffer)
    name, mtype, _ = proto.readMessageBegin()
    if isinstance(name, bytes):  # an old-style binary header's name
        name = name.decode("utf-8", "replace")
    if name != "emitBatch" or mtype not in (TMessageType.CALL, TMessageType.ONEWAY):
        raise ValueError("not an emitBatch call: %r" % name)
    batch = None
    for fid, ftype in fields(proto):
        if fid == 1 and ftype == TType.STRUCT:
            batch = read_batch(proto)
        else:
            skip(proto, ftype)
    proto.readMessageEnd()
    if batch is None:
        raise ValueError("emitBatch without its batch")
    rest = len(payload) - buffer.cstringio_buf.tell()
    if rest:
        raise ValueError("%d bytes after the message" % rest)
    return batch


def records(data, name, problems):
    if len(data) < 20 or data[:16] != SIGNATURE:
        problems.append("%s: no capture header" % name)
        return
    (version,) = struct.unpack_from("<I", data, 16)
    if version != 1:
        problems.append("%s: version %d" % (name, version))
    pos = 20
    while pos < len(data):
        if pos + 4 > len(data):
            problems.append("%s: torn record header at %d" % (name, pos))
            return
        length, fmt, reserved = struct.unpack_from("<HBB", data, pos)
        if fmt not in PROTOCOLS or reserved != 0:
            problems.append("%s: record at %d has format %d, reserved %d" % (name, pos, fmt, reserved))
        if pos + 4 + length > len(data):
            problems.append("%s: torn record at %d" % (name, pos))
            return
        yield fmt, data[pos + 4:pos + 4 + length]
        pos += 4 + length


def main():
    directory = sys.argv[1]
    sent_file = sys.argv[2] if len(sys.argv) > 2 else None
    problems = []
    found = []
    for entry in os.listdir(directory):
        match = NAME.match(entry)
        if match:
            found.append((int(match.group(1)), entry))
        else:
            problems.append("unexpected file %s" % entry)
    numbers = collections.Counter(number for number, _ in found)
    for number, count in numbers.items():
        if count > 1:
            problems.append("spans-%d is there both compressed and not" % number)

    files, payloads = [], []
    formats = collections.Counter()
    spans = collections.defaultdict(lambda: [0, 0])
    services = set()
    for _, entry in sorted(found):
        path = os.path.join(directory, entry)
        try:
            with open(path, "rb") as f:
                data = f.read()
            if entry.endswith(".gz"):
                data = gzip.decompress(data)
        except (OSError, EOFError) as e:
            problems.append("%s: %s" % (entry, e))
            continue
        count = 0
        for fmt, payload in records(data, entry, problems):
            count += 1
            formats[fmt] += 1
            payloads.append((fmt, bytes(payload)))
            if fmt not in PROTOCOLS:
                continue
            try:
                service, batch_spans = decode_emit_batch(fmt, payload)
            except Exception as e:  # a broken record is reported, not fatal
                problems.append("%s: record %d: %s" % (entry, count, e))
                continue
            services.add(service)
            for operation, error in batch_spans:
                counts = spans[service + "/" + operation]
                counts[0] += 1
                counts[1] += int(error)
        files.append({"name": entry, "records": count})

    result = {
        "files": files,
        "records": len(payloads),
        "formats": {str(fmt): n for fmt, n in sorted(formats.items())},
        "services": sorted(services),
        "spans": dict(sorted(spans.items())),
    }
    if sent_file:
        sent = []
        with open(sent_file) as f:
            for line in f:
                parts = line.split()
                if parts:
                    fmt = int(parts[0]) if len(parts) > 1 else 0
                    sent.append((fmt, base64.b64decode(parts[-1])))
        result["sent"] = len(sent)
        result["same_bytes"] = collections.Counter(sent) == collections.Counter(payloads)
        if not result["same_bytes"]:
            problems.append("the records are not the datagrams sent")
    result["problems"] = problems
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())

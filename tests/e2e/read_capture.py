#!/usr/bin/python3
"""Reads a capture directory back, independently of the service's own code.

    read_capture.py CAPTURE_DIR [SENT_FILE]

Every spans-N.scap and spans-N.scap.gz file is read in the order of N: a
20-byte header (the 16-byte signature, version 1 as little-endian 32-bit),
then records of a little-endian 16-bit payload length, a format byte, a
flags byte and the payload. A record whose flags byte is 1 ("continued")
is followed by the rest of its payload in the next records of its format:
they are joined, and count as one record. Payloads of formats 0 and 1 are
decoded as a Jaeger agent "emitBatch" call in the Thrift protocol the
format names: 0 compact, 1 binary (python3-thrift's protocols, field ids
from the agent IDL); 2 and 3 as an OTLP trace export request in protobuf
(read from the wire format by hand, field numbers of OTLP's schema) and in
JSON; 4 as a Jaeger collector's HTTP body, a Batch alone in the binary
protocol; 5 as a Zipkin v2 span list in JSON, 6 in protobuf (zipkin.proto3's
ListOfSpans, read from the wire format by hand); any other format is a
problem. An OTLP span counts as the service
decodes it: under its resource's service.name ("unknown_service" without),
an error when its status is ERROR or else its first attribute "error" is
the boolean true; spans without valid ids are left out. SENT_FILE, when
given, holds the payloads clients sent, one a line: base64 alone for
format 0, or the format, a space and base64; the records must be exactly
those bytes with those formats (in any order, each as often).

Prints one JSON object: files (name, records), records, formats (format ->
records), continued (records joined from more than one), services, spans
("service/operation" -> [invocations, errors], an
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
OTLP_PROTOBUF, OTLP_JSON, JAEGER_BATCH_BODY, ZIPKIN_JSON, ZIPKIN_PROTOBUF = 2, 3, 4, 5, 6
FORMATS = set(PROTOCOLS) | {OTLP_PROTOBUF, OTLP_JSON, JAEGER_BATCH_BODY, ZIPKIN_JSON,
                            ZIPKIN_PROTOBUF}
CONTINUED = 1


def varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("varint cut short")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def pb_fields(data):
    """(field number, wire type, value) of a protobuf message: bytes for
    length-delimited fields, integers for the others."""
    pos = 0
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = varint(data, pos)
        elif wire == 1:
            value, pos = int.from_bytes(data[pos:pos + 8], "little"), pos + 8
        elif wire == 5:
            value, pos = int.from_bytes(data[pos:pos + 4], "little"), pos + 4
        elif wire == 2:
            length, pos = varint(data, pos)
            value, pos = bytes(data[pos:pos + length]), pos + length
        else:
            raise ValueError("wire type %d" % wire)
        if pos > len(data):
            raise ValueError("message cut short")
        yield number, wire, value


def pb_any(data):
    """An AnyValue: ("string", text), ("bool", value) or (kind, None)."""
    for number, _, value in pb_fields(data):
        if number == 1:
            return "string", value.decode("utf-8")
        if number == 2:
            return "bool", bool(value)
    return None, None


def pb_attributes(fields, number):
    """[(key, AnyValue)] of the repeated KeyValue field `number`."""
    out = []
    for n, _, value in fields:
        if n == number:
            key, any_value = "", (None, None)
            for kn, _, kv in pb_fields(value):
                if kn == 1:
                    key = kv.decode("utf-8")
                elif kn == 2:
                    any_value = pb_any(kv)
            out.append((key, any_value))
    return out


def otlp_span(ids, name, status_code, attributes):
    """(operation, error), or None for a span the service refuses."""
    trace_id, span_id, parent = ids
    if len(trace_id) != 16 or not any(trace_id) or len(span_id) != 8 or not any(span_id):
        return None
    if parent and len(parent) != 8:
        return None
    error = status_code == 2 or next(
        (v == ("bool", True) for k, v in attributes if k == "error"), False)
    return name, error


def decode_otlp_protobuf(payload):
    """[(service, [(operation, error)])], one per ResourceSpans."""
    out = []
    for number, _, resource_spans in pb_fields(payload):
        if number != 1:
            continue
        service, spans = "unknown_service", []
        for rn, _, rv in pb_fields(resource_spans):
            if rn == 1:
                for key, value in pb_attributes(list(pb_fields(rv)), 1):
                    if key == "service.name" and value[0] == "string" and value[1]:
                        service = value[1]
            elif rn == 2:
                for sn, _, sv in pb_fields(rv):
                    if sn != 2:
                        continue
                    fields = list(pb_fields(sv))
                    get = lambda n: next((v for fn, _, v in fields if fn == n), b"")
                    code = 0
                    status = get(15)
                    if status:
                        code = next((v for fn, _, v in pb_fields(status) if fn == 3), 0)
                    span = otlp_span((get(1), get(2), get(4)), get(5).decode("utf-8"), code,
                                     pb_attributes(fields, 9))
                    if span:
                        spans.append(span)
        out.append((service, spans))
    return out


def json_any(value):
    if "stringValue" in value:
        return "string", value["stringValue"]
    if "boolValue" in value:
        return "bool", value["boolValue"]
    return None, None


def decode_otlp_json(payload):
    request = json.loads(payload.decode("utf-8"))
    out = []
    for resource_spans in request.get("resourceSpans") or []:
        service = "unknown_service"
        resource = resource_spans.get("resource") or {}
        for pair in resource.get("attributes") or []:
            kind, text = json_any(pair.get("value") or {})
            if pair.get("key") == "service.name" and kind == "string" and text:
                service = text
        spans = []
        for scope_spans in resource_spans.get("scopeSpans") or []:
            for span in scope_spans.get("spans") or []:
                ids = tuple(bytes.fromhex(span.get(k) or "")
                            for k in ("traceId", "spanId", "parentSpanId"))
                code = (span.get("status") or {}).get("code", 0)
                if code == "STATUS_CODE_ERROR":
                    code = 2
                attributes = [(p.get("key"), json_any(p.get("value") or {}))
                              for p in span.get("attributes") or []]
                decoded = otlp_span(ids, span.get("name", ""), code, attributes)
                if decoded:
                    spans.append(decoded)
        out.append((service, spans))
    return out


def zipkin_id(value, lengths):
    return (isinstance(value, str) and len(value) in lengths
            and all(c in "0123456789abcdefABCDEF" for c in value) and int(value, 16) != 0)


def decode_zipkin_json(payload):
    """A Zipkin v2 span list: its spans by local service (unknown_service
    without one); a span with an invalid id is left out, as the service
    does; an error span is one with an "error" tag, whatever its value, or
    an OpenTelemetry exporter's "otel.status_code" ERROR."""
    by_service = collections.defaultdict(list)
    for span in json.loads(bytes(payload).decode("utf-8")):
        parent = span.get("parentId")
        if (not zipkin_id(span.get("traceId"), (16, 32)) or not zipkin_id(span.get("id"), (16,))
                or (parent is not None and not zipkin_id(parent, (16,)))):
            continue
        service = (span.get("localEndpoint") or {}).get("serviceName") or "unknown_service"
        tags = span.get("tags") or {}
        failed = "error" in tags or tags.get("otel.status_code") == "ERROR"
        by_service[service].append((span.get("name", ""), failed))
    return list(by_service.items())


def decode_zipkin_protobuf(payload):
    """zipkin.proto3's ListOfSpans {1: Span}, Span {1: trace_id, 2: parent_id,
    3: id, 5: name, 8: local_endpoint {1: service_name}, 11: tags (map
    entries {1: key, 2: value})}, under the JSON list's rules; ids are bytes
    here (a trace id of 8 or 16, the others of 8, never all zero)."""
    by_service = collections.defaultdict(list)
    for number, _, span_bytes in pb_fields(payload):
        if number != 1:
            continue
        fields = list(pb_fields(span_bytes))
        get = lambda n: next((v for fn, _, v in fields if fn == n), None)
        trace_id, span_id, parent = get(1) or b"", get(3) or b"", get(2)
        if (len(trace_id) not in (8, 16) or not any(trace_id) or len(span_id) != 8
                or not any(span_id) or (parent and len(parent) != 8)):
            continue
        service = "unknown_service"
        for en, _, ev in pb_fields(get(8) or b""):
            if en == 1 and ev:
                service = ev.decode("utf-8")
        tags = {}
        for n, _, entry in fields:
            if n == 11:
                pair = {kn: kv for kn, _, kv in pb_fields(entry)}
                tags.setdefault(pair.get(1, b"").decode("utf-8"), pair.get(2, b"").decode("utf-8"))
        failed = "error" in tags or tags.get("otel.status_code") == "ERROR"
        by_service[service].append(((get(5) or b"").decode("utf-8"), failed))
    return list(by_service.items())


def decode_payload(fmt, payload):
    if fmt == OTLP_PROTOBUF:
        return decode_otlp_protobuf(payload)
    if fmt == OTLP_JSON:
        return decode_otlp_json(payload)
    if fmt == JAEGER_BATCH_BODY:
        return [decode_batch_body(payload)]
    if fmt == ZIPKIN_JSON:
        return decode_zipkin_json(payload)
    if fmt == ZIPKIN_PROTOBUF:
        return decode_zipkin_protobuf(payload)
    return [decode_emit_batch(fmt, payload)]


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


def decode_batch_body(payload):
    buffer = TMemoryBuffer(payload)
    batch = read_batch(TBinaryProtocol(buffer))
    rest = len(payload) - buffer.cstringio_buf.tell()
    if rest:
        raise ValueError("%d bytes after the batch" % rest)
    return batch


def records(data, name, problems):
    """(format, payload, records) of each payload, continued records joined."""
    if len(data) < 20 or data[:16] != SIGNATURE:
        problems.append("%s: no capture header" % name)
        return
    (version,) = struct.unpack_from("<I", data, 16)
    if version != 1:
        problems.append("%s: version %d" % (name, version))
    pos = 20
    joined, joined_fmt, pieces = None, None, 0
    while pos < len(data):
        if pos + 4 > len(data):
            problems.append("%s: torn record header at %d" % (name, pos))
            return
        length, fmt, flags = struct.unpack_from("<HBB", data, pos)
        if fmt not in FORMATS or flags not in (0, CONTINUED):
            problems.append("%s: record at %d has format %d, flags %d" % (name, pos, fmt, flags))
        if flags and fmt in PROTOCOLS:
            problems.append("%s: datagram record at %d is continued" % (name, pos))
        if joined is not None and fmt != joined_fmt:
            problems.append("%s: record at %d continues a record of format %d" % (name, pos, joined_fmt))
        if pos + 4 + length > len(data):
            problems.append("%s: torn record at %d" % (name, pos))
            return
        piece = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        pieces = 1 if joined is None else pieces + 1
        joined = piece if joined is None else joined + piece
        joined_fmt = fmt
        if flags & CONTINUED:
            continue
        yield fmt, joined, pieces
        joined = None
    if joined is not None:
        problems.append("%s: the file ends in a continued record" % name)


def main():
    directory = sys.argv[1]
    sent_file = sys.argv[2] if len(sys.argv) > 2 else None
    problems = []
    found = []
    for entry in os.listdir(directory):
        match = NAME.match(entry)
        if match:
            found.append((int(match.group(1)), entry))
        elif not entry.startswith("forward."):  # the forwarder's position and manifest
            problems.append("unexpected file %s" % entry)
    numbers = collections.Counter(number for number, _ in found)
    for number, count in numbers.items():
        if count > 1:
            problems.append("spans-%d is there both compressed and not" % number)

    files, payloads = [], []
    formats = collections.Counter()
    continued = 0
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
        for fmt, payload, pieces in records(data, entry, problems):
            count += 1
            continued += int(pieces > 1)
            formats[fmt] += 1
            payloads.append((fmt, bytes(payload)))
            if fmt not in FORMATS:
                continue
            try:
                batches = decode_payload(fmt, payload)
            except Exception as e:  # a broken record is reported, not fatal
                problems.append("%s: record %d: %s" % (entry, count, e))
                continue
            for service, batch_spans in batches:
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
        "continued": continued,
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

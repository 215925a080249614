#!/usr/bin/python3
"""Sends spans with Debian's aiozipkin (its own HTTP transport, JSON v2) to
a Zipkin endpoint, and writes what the tracer was given.

    spans.py URL OUT_JSON

Two services, server, client and local spans, tags, annotations, an error
tag, child spans; the tracer's own batching and sending, closed at the end
(which sends what is left). OUT_JSON: {"spans": {"service/operation":
[invocations, errors]}, "requests": N}, N the bodies the transport posted
with a 2xx answer; the script fails when a post was answered otherwise.
"""
import asyncio
import json
import logging
import sys

import aiozipkin as az
import aiozipkin.transport as transport

URL, OUT = sys.argv[1], sys.argv[2]
spans = {}
answers = {"ok": 0, "failed": 0}

# Counts the transport's posts as it makes them (its own code does the
# post). It takes an answer other than 2xx for sent, and says so only in an
# error line: those lines count as failures.
_send = transport.Transport._send_data


async def counted_send(self, data):
    ok = await _send(self, data)
    answers["ok" if ok else "failed"] += 1
    return ok


class Refusals(logging.Handler):
    def emit(self, record):
        answers["failed"] += 1
        print(record.getMessage(), file=sys.stderr)


transport.Transport._send_data = counted_send
logging.getLogger("aiozipkin").addHandler(Refusals(logging.ERROR))


def count(service, operation, error=False):
    counts = spans.setdefault(f"{service}/{operation}", [0, 0])
    counts[0] += 1
    counts[1] += 1 if error else 0


async def serve(service, rounds):
    endpoint = az.create_endpoint(service, ipv4="127.0.0.1", port=8080)
    tracer = await az.create(URL, endpoint, sample_rate=1.0, send_interval=0.05)
    for i in range(rounds):
        with tracer.new_trace(sampled=True) as root:
            root.name("GET /orders")
            root.kind(az.SERVER)
            root.tag("http.method", "GET")
            root.tag("http.status_code", "200")
            count(service, "GET /orders")
            with tracer.new_child(root.context) as child:
                child.name("SELECT orders")
                child.kind(az.CLIENT)
                child.remote_endpoint("postgres", ipv4="10.0.0.7", port=5432)
                child.annotate("query sent")
                count(service, "SELECT orders")
            if i % 5 == 0:
                with tracer.new_child(root.context) as failed:
                    failed.name("charge card")
                    failed.tag("error", "card declined")
                    count(service, "charge card", error=True)
        if i % 50 == 49:
            await asyncio.sleep(0.06)
    await tracer.close()


async def main():
    await asyncio.gather(serve("az-shop", 200), serve("az-billing", 120))
    with open(OUT, "w") as out:
        json.dump({"spans": spans, "requests": answers["ok"]}, out)
    if answers["failed"]:
        sys.exit(f"{answers['failed']} post(s) failed")


asyncio.run(main())

// Sends a varied workload of spans with one of the real Node.js Jaeger
// clients, to the client's default agent address (localhost, UDP 6832, Thrift
// binary protocol), or with "-http" to a collector's endpoint
// (http://localhost:14268/api/traces, a Thrift binary batch per POST), and
// writes what that client's own exporter reported as sent.
//
//     node spans.js jaeger-client|opentelemetry[-http] OUT_JSON
//
// The clients come from tests/e2e/jaeger-node/package.json, installed by
// install.sh into the build folder (NODE_PATH names its node_modules).
// Each client sends for two services of its own, several operations, tags of
// every type it knows, logs, references (child-of and follows-from), error
// spans, and batches split over several datagrams (a small maximum packet).
//
// OUT_JSON: {"spans": {"service/operation": [invocations, errors]},
// "datagrams": N}: only spans in flushes that the client reported as sent
// (an error span being one whose first "error" tag is the boolean true, as
// the client wrote it), and the number of those flushes, one datagram (or
// one HTTP request) each.
'use strict';

const fs = require('fs');

const kMaxPacketSize = 2000;  // a few spans per datagram
const kMaxSpanBatchSize = 7;  // a few spans per HTTP request
const kEndpoint = 'http://localhost:14268/api/traces';
const kRounds = 12;

const [, , client, outFile] = process.argv;
const spans = {};
let datagrams = 0;
// Flushes whose datagram is still on its way out. Both clients close their
// socket without waiting for them (a datagram still being addressed is then
// lost, its callback never called), so the script waits for them first.
let pending = 0;

async function settled() {
  for (let waited = 0; pending > 0; waited += 10) {
    if (waited > 20000) throw new Error(`${pending} flush(es) never completed`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

function count(service, operation, error) {
  const key = `${service}/${operation}`;
  const counts = spans[key] || (spans[key] = [0, 0]);
  counts[0] += 1;
  counts[1] += error ? 1 : 0;
}

// The first "error" tag of a Thrift span, as the client encodes it.
function isErrorSpan(thriftSpan) {
  const tag = (thriftSpan.tags || []).find((t) => t.key === 'error');
  return Boolean(tag) && (tag.vType === 'BOOL' || tag.vType === 2) && tag.vBool === true;
}

// Counts the spans of every flush of a jaeger-client UDP sender that its
// callback reports as sent (`serviceName` absent: only the datagrams).
function tallyFlushes(sender, serviceName) {
  const flush = sender.flush.bind(sender);
  sender.flush = (callback) => {
    const batch = sender._batch ? sender._batch.spans.slice() : [];
    pending += 1;
    flush((numSpans, err) => {
      pending -= 1;
      if (!err && numSpans > 0) {
        datagrams += 1;
        if (serviceName) {
          for (const span of batch) {
            count(serviceName, span.operationName, isErrorSpan(span));
          }
        }
      }
      if (callback) callback(numSpans, err);
    });
  };
}

async function jaegerClient(http) {
  const jaeger = require('jaeger-client');
  const { opentracing } = jaeger;
  // The package's index does not export its senders; RemoteReporter takes
  // one.
  const UDPSender = require('jaeger-client/dist/src/reporters/udp_sender').default;
  const HTTPSender = require('jaeger-client/dist/src/reporters/http_sender').default;
  const services = http ? ['jh-storefront', 'jh-payments'] : ['jc-storefront', 'jc-payments'];
  for (const service of services) {
    const sender = http
      ? new HTTPSender({ endpoint: kEndpoint, maxSpanBatchSize: kMaxSpanBatchSize })
      : new UDPSender({ maxPacketSize: kMaxPacketSize });
    tallyFlushes(sender, service);
    const reporter = new jaeger.RemoteReporter(sender, { bufferFlushInterval: 50 });
    const tracer = new jaeger.Tracer(service, reporter, new jaeger.ConstSampler(true), {
      tags: { 'host.name': 'e2e', 'process.pid.number': process.pid },
    });
    for (let i = 0; i < kRounds; ++i) {
      const root = tracer.startSpan(i % 3 === 0 ? 'POST /checkout' : 'GET /products');
      root.setTag('http.status_code', 200 + i);  // a number: DOUBLE
      root.setTag('ratio', i / 7);
      root.setTag('cached', i % 2 === 0);
      root.setTag('payload', Buffer.from([0, 1, 2, i]));
      root.setTag('query', { page: i });  // an object: its JSON as a string
      const child = tracer.startSpan('db.query', { childOf: root });
      child.log({ event: 'rows', count: i, table: 'products' });
      if (i % 4 === 1) {
        child.setTag('error', true);
        child.log({ event: 'error', message: 'timeout' });
      }
      child.finish();
      const later = tracer.startSpan('cache.refresh', {
        references: [opentracing.followsFrom(root.context())],
      });
      later.setTag('error', false);
      later.finish();
      if (i % 5 === 2) {
        root.setTag(opentracing.Tags.ERROR, true);
      }
      root.finish();
      await new Promise((resolve) => setImmediate(resolve));
    }
    await new Promise((resolve) => reporter.flush(resolve));
    await settled();
    await new Promise((resolve) => tracer.close(resolve));
  }
}

async function openTelemetry(http) {
  const api = require('@opentelemetry/api');
  const { JaegerExporter } = require('@opentelemetry/exporter-jaeger');
  const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
  const { resourceFromAttributes } = require('@opentelemetry/resources');
  const { ExportResultCode } = require('@opentelemetry/core');
  const services = http ? ['oh-gateway', 'oh-worker'] : ['ot-gateway', 'ot-worker'];
  for (const service of services) {
    // Given an endpoint, the exporter posts to a collector (jaeger-client's
    // HTTP sender, a batch of the BatchSpanProcessor's per request).
    const exporter = new JaegerExporter(http ? { endpoint: kEndpoint }
                                             : { maxPacketSize: kMaxPacketSize });
    // What the exporter reports as exported, span by span.
    const exportSpans = exporter.export.bind(exporter);
    exporter.export = (batch, done) =>
      exportSpans(batch, (result) => {
        if (result.code === ExportResultCode.SUCCESS) {
          for (const span of batch) {
            count(span.resource.attributes['service.name'], span.name,
                  span.status.code === api.SpanStatusCode.ERROR);
          }
        }
        done(result);
      });
    // Its sender's flushes are its datagrams (or requests).
    const getSender = exporter._getSender.bind(exporter);
    let tallied = false;
    exporter._getSender = (span) => {
      const sender = getSender(span);
      if (!tallied) {
        tallied = true;
        tallyFlushes(sender);
      }
      return sender;
    };
    const provider = new BasicTracerProvider({
      resource: resourceFromAttributes({ 'service.name': service, 'deployment.environment': 'e2e' }),
      spanProcessors: [
        new BatchSpanProcessor(exporter, { maxExportBatchSize: 25, scheduledDelayMillis: 50 }),
      ],
    });
    const tracer = provider.getTracer('pylo-e2e', '1.0.0');
    for (let i = 0; i < kRounds; ++i) {
      const root = tracer.startSpan(i % 2 ? 'GET /route' : 'POST /route', {
        kind: api.SpanKind.SERVER,
        attributes: { 'http.status_code': 200 + i, 'retry.ratio': i / 3, cached: i % 2 === 0,
                      'http.route': '/route', tags: ['a', 'b'] },
      });
      const ctx = api.trace.setSpan(api.context.active(), root);
      const child = tracer.startSpan('queue.publish', { kind: api.SpanKind.PRODUCER }, ctx);
      child.addEvent('published', { 'message.id': i, 'message.size': 1.5 * i });
      if (i % 3 === 1) {
        child.setStatus({ code: api.SpanStatusCode.ERROR, message: 'broker down' });
        child.recordException({ name: 'BrokerError', message: 'broker down' });
      }
      child.end();
      const linked = tracer.startSpan('audit.write', { links: [{ context: root.spanContext() }] });
      linked.setStatus({ code: api.SpanStatusCode.OK });
      linked.end();
      if (i % 4 === 3) root.setStatus({ code: api.SpanStatusCode.ERROR });
      root.end();
      await new Promise((resolve) => setImmediate(resolve));
    }
    await provider.forceFlush();
    await settled();
    await provider.shutdown();
  }
}

async function main() {
  if (client === 'jaeger-client' || client === 'jaeger-client-http') {
    await jaegerClient(client.endsWith('-http'));
  } else if (client === 'opentelemetry' || client === 'opentelemetry-http') {
    await openTelemetry(client.endsWith('-http'));
  } else {
    throw new Error(`unknown client ${client}`);
  }
  fs.writeFileSync(outFile, JSON.stringify({ spans, datagrams }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

// Sends a varied workload of spans with the OpenTelemetry Node.js SDK and one
// of its exporters (OTLP over HTTP with protobuf or JSON, or gRPC; Zipkin), to the
// endpoint the SDK reads from OTEL_EXPORTER_OTLP_ENDPOINT (and with the
// compression of OTEL_EXPORTER_OTLP_COMPRESSION), and writes what the
// exporter reported as exported.
//
//     [PYLO_E2E_LABEL=LABEL] node spans.js proto|json|grpc|zipkin OUT_JSON
//
// The services are named after LABEL (the exporter when not set), so that
// runs with the same exporter count apart.
// The packages come from tests/e2e/otel-node/package.json, installed by
// install.sh into the build folder (NODE_PATH names its node_modules).
// Two resources (services) per run, every span kind, attributes of every
// type, events, links, error statuses (one with an attribute error=false,
// which the status outranks), and batches large enough that a request body
// passes 65,535 bytes.
//
// OUT_JSON: {"spans": {"service/operation": [invocations, errors]},
// "requests": N}: only spans of exports the exporter reported as successful,
// and the number of those exports.
'use strict';

const fs = require('fs');

// PYLO_E2E_NO_FAMILY_FALLBACK=1: a refused address is not followed by the
// host's other family, as Node 18 of Debian 12 does by default (Node 20
// falls back). Node 18 refuses the command-line flag in NODE_OPTIONS.
const net = require('net');
if (process.env.PYLO_E2E_NO_FAMILY_FALLBACK === '1' && net.setDefaultAutoSelectFamily) {
  net.setDefaultAutoSelectFamily(false);
}

const [, , encoding, outFile] = process.argv;
const api = require('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { resourceFromAttributes } = require('@opentelemetry/resources');
// zipkin: the SDK's Zipkin exporter (JSON v2, to the endpoint of
// OTEL_EXPORTER_ZIPKIN_ENDPOINT, http://localhost:9411/api/v2/spans when
// not set).
const Exporter = encoding === 'zipkin'
  ? require('@opentelemetry/exporter-zipkin').ZipkinExporter
  : require({
    proto: '@opentelemetry/exporter-trace-otlp-proto',
    json: '@opentelemetry/exporter-trace-otlp-http',
    grpc: '@opentelemetry/exporter-trace-otlp-grpc',
  }[encoding]).OTLPTraceExporter;
const label = process.env.PYLO_E2E_LABEL || encoding;

const spans = {};
let requests = 0;
let failures = 0;

function count(service, operation, error) {
  const key = `${service}/${operation}`;
  const counts = spans[key] || (spans[key] = [0, 0]);
  counts[0] += 1;
  counts[1] += error ? 1 : 0;
}

async function run(service, rounds) {
  const exporter = new Exporter();
  const exportSpans = exporter.export.bind(exporter);
  exporter.export = (batch, done) =>
    exportSpans(batch, (result) => {
      if (result.code === 0) {  // ExportResultCode.SUCCESS
        requests += 1;
        for (const span of batch) {
          count(span.resource.attributes['service.name'], span.name,
                span.status.code === api.SpanStatusCode.ERROR);
        }
      } else {
        failures += 1;
        console.error(`export failed: ${result.error}`);
      }
      done(result);
    });
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes({
      'service.name': service, 'host.name': 'e2e', 'process.pid': process.pid,
    }),
    spanProcessors: [new BatchSpanProcessor(exporter, {
      maxExportBatchSize: 400, maxQueueSize: 100000, scheduledDelayMillis: 20,
    })],
  });
  const tracer = provider.getTracer('pylo-e2e', '1.0.0');
  const kinds = [api.SpanKind.SERVER, api.SpanKind.CLIENT, api.SpanKind.INTERNAL,
                 api.SpanKind.PRODUCER, api.SpanKind.CONSUMER];
  for (let i = 0; i < rounds; ++i) {
    const root = tracer.startSpan(i % 3 === 0 ? 'POST /checkout' : 'GET /products',
                                  { kind: api.SpanKind.SERVER });
    root.setAttributes({
      'http.status_code': 200 + (i % 50), ratio: i / 7, cached: i % 2 === 0,
      'tags.list': ['a', 'b', `c${i}`], 'numbers.list': [1, 2, i],
      padding: 'x'.repeat(200),
    });
    const ctx = api.trace.setSpan(api.context.active(), root);
    const child = tracer.startSpan('db.query', { kind: kinds[i % kinds.length] }, ctx);
    child.addEvent('rows', { count: i, table: 'products' });
    if (i % 4 === 1) {
      child.setAttribute('error', false);  // the status decides
      child.setStatus({ code: api.SpanStatusCode.ERROR, message: 'timeout' });
      child.recordException(new Error('timeout'));
    } else {
      child.setStatus({ code: api.SpanStatusCode.OK });
    }
    child.end();
    const later = tracer.startSpan('cache.refresh', {
      kind: api.SpanKind.INTERNAL, links: [{ context: root.spanContext(), attributes: { why: 'after' } }],
    });
    later.end();
    if (i % 5 === 2) root.setStatus({ code: api.SpanStatusCode.ERROR });
    root.end();
    if (i % 200 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  await provider.forceFlush();
  await provider.shutdown();
}

async function main() {
  await run(`otlp-${label}-gateway`, 1500);
  await run(`otlp-${label}-worker`, 60);
  fs.writeFileSync(outFile, JSON.stringify({ spans, requests }));
  if (failures > 0) throw new Error(`${failures} export(s) failed`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

// Sends a varied workload of spans with the npm Zipkin client (zipkin with
// zipkin-transport-http's HttpLogger in JSON v2) to its usual endpoint,
// http://localhost:9411/api/v2/spans, and writes what the client's own
// transport saw answered 202.
//
//     node spans.js OUT_JSON
//
// OUT_JSON: {"spans": {"service/operation": [invocations, errors]},
// "requests": N}: only the spans of the posts answered 202 (an error span
// being one with an "error" tag, whatever its value, as Zipkin has it), and
// the number of those posts.
'use strict';

const fs = require('fs');
const {Tracer, BatchRecorder, ExplicitContext, jsonEncoder: {JSON_V2}} = require('zipkin');
const {HttpLogger} = require('zipkin-transport-http');

const kEndpoint = 'http://localhost:9411/api/v2/spans';
const kRounds = 12;

const [, , outFile] = process.argv;
const spans = {};
let requests = 0;
let pending = 0;
const failures = [];

// The transport's own fetch, watched: each post's spans are counted once it
// is answered 202.
function watchedFetch(url, options) {
  pending += 1;
  return fetch(url, options).then((response) => {
    if (response.status === 202) {
      requests += 1;
      for (const span of JSON.parse(options.body)) {
        const key = `${(span.localEndpoint || {}).serviceName}/${span.name}`;
        const counts = spans[key] || (spans[key] = [0, 0]);
        counts[0] += 1;
        counts[1] += span.tags && 'error' in span.tags ? 1 : 0;
      }
    }
    return response;
  }).finally(() => { pending -= 1; });
}

async function main() {
  const logger = new HttpLogger({
    endpoint: kEndpoint,
    jsonEncoder: JSON_V2,
    httpInterval: 50,
    fetchImplementation: watchedFetch,
  });
  logger.on('error', (error) => failures.push(String(error)));
  const recorder = new BatchRecorder({logger});
  const ctxImpl = new ExplicitContext();
  const frontend = new Tracer({ctxImpl, recorder, localServiceName: 'zipkin-frontend'});
  const backend = new Tracer({ctxImpl, recorder, localServiceName: 'zipkin-backend'});
  for (let round = 0; round < kRounds; ++round) {
    frontend.local('render page', () => {
      frontend.recordBinary('http.path', `/page/${round}`);
      backend.local('load user', () => {
        backend.recordBinary('user.id', String(round));
        if (round % 3 === 0) backend.recordBinary('error', 'user not found');
      });
    });
    backend.local('refresh cache', () => {
      backend.recordAnnotation(new (require('zipkin').Annotation.Message)('refreshed'));
    });
    // Several posts: the transport sends what it holds every httpInterval.
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
  logger.processQueue(watchedFetch);
  for (let waited = 0; pending > 0; waited += 10) {
    if (waited > 20000) throw new Error(`${pending} post(s) never answered`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  if (failures.length) throw new Error(failures.join('\n'));
  fs.writeFileSync(outFile, JSON.stringify({spans, requests}));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

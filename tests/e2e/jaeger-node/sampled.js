// jaeger-client as a user who gives it nothing but a service name runs it:
// its remote sampler polls the agent's sampling endpoint (port 5778) for a
// strategy, its reporter sends to UDP 6832 on localhost. The script waits
// until the sampler has taken the endpoint's answer (the first poll comes
// one refresh interval, a minute, after a random delay of up to another),
// then traces kSpans operations, and writes what the client sampled.
//
//     node [--random-seed=N] sampled.js SERVICE OUT_JSON
//
// OUT_JSON: {"spans": {"SERVICE/work": [sampled, 0]}, "rate": R}, R the
// probability the sampler ended with.
'use strict';

const fs = require('fs');
const { initTracer } = require('jaeger-client');

const kSpans = 100;
const kWaitMs = 125000;

async function main() {
  const [, , service, outFile] = process.argv;
  const tracer = initTracer({ serviceName: service }, {});
  // The remote sampler keeps its initial probabilistic sampler (0.001) and
  // updates its rate in place with the first answer.
  const remote = tracer._sampler;
  const rate = () => (remote._sampler ? remote._sampler._samplingRate : undefined);
  const initial = rate();
  for (let waited = 0; rate() === initial; waited += 50) {
    if (waited > kWaitMs) throw new Error(`the sampler never left its initial rate ${initial}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  let sampled = 0;
  for (let i = 0; i < kSpans; ++i) {
    const span = tracer.startSpan('work');
    if (span.context().isSampled()) sampled += 1;
    span.finish();
  }
  await new Promise((resolve) => tracer.close(resolve));
  fs.writeFileSync(outFile, JSON.stringify({ spans: { [`${service}/work`]: [sampled, 0] },
                                             rate: rate() }));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

// Differential check of the fast batch reader against the generated Thrift
// dispatch it stands in for: on every input both refuse, or both deliver the
// same batch, field by field and flag by flag. The fast reader reads into one
// object kept across inputs, as the span processor's recycled batches are,
// and into fresh ones, with and without spares kept across inputs. The tally
// reader accepts the same inputs and tallies what the generated reader
// delivers; so does the selecting reader, which copies exactly the spans its
// selection selects (by the last span's operation, and by the service), into
// an object kept across inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <thrift/TOutput.h>

#include "collector/decode/BatchReader.h"
#include "collector/intake/BufferPool.h"
#include "tests/collector/decode/BatchCompare.h"

namespace {

void Check(const char* what, bool read, bool generated, const jaegertracing::thrift::Batch& batch,
           const jaegertracing::thrift::Batch& expected) {
  if (read != generated) {
    std::fprintf(stderr, "%s: fast reader %s, generated reader %s\n", what,
                 read ? "delivers" : "refuses", generated ? "delivers" : "refuses");
    std::abort();
  }
  if (read) {
    const std::string differences = BatchCompare::Differences(batch, expected);
    if (!differences.empty()) {
      std::fprintf(stderr, "%s: %s\n", what, differences.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > BufferPool::kBufferSize) {
    return -1;
  }
  static const bool quiet = [] {
    // The generated dispatch reports some refusals on Thrift's own output.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    return true;
  }();
  (void)quiet;
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  const auto length = static_cast<std::uint16_t>(size);

  jaegertracing::thrift::Batch expected;
  const bool generated = BatchCompare::GeneratedRead(datagram, expected);

  // Elements the reused object gives up on one input reach the others
  // through the spares, as between the span processor's recycled batches.
  static BatchSpares spares;
  static jaegertracing::thrift::Batch reused;
  Check("reused object", ReadEmitBatch(datagram.data(), length, reused, spares), generated, reused,
        expected);
  jaegertracing::thrift::Batch fresh;
  Check("fresh object", ReadEmitBatch(datagram.data(), length, fresh, spares), generated, fresh,
        expected);
  jaegertracing::thrift::Batch alone;
  Check("no spares", ReadEmitBatch(datagram.data(), length, alone), generated, alone, expected);

  SpanTally::Run tallied;
  SpanTally::Run want;
  std::uint32_t spans = 0;
  if (ReadEmitTally(datagram.data(), length, tallied, spans) != generated) {
    std::fprintf(stderr, "tally reader %s, generated reader %s\n",
                 generated ? "refuses" : "delivers", generated ? "delivers" : "refuses");
    std::abort();
  }
  if (generated) {
    want.Append(expected);
  }
  const auto bytes = [](const SpanTally::Run& run) {
    return std::string_view(run.Bytes().data(), run.Bytes().size());
  };
  if (bytes(tallied) != bytes(want) || tallied.Batches().size() != want.Batches().size() ||
      (generated && spans != expected.spans.size())) {
    std::fprintf(stderr, "tally differs from the generated reader's batch\n");
    std::abort();
  }

  // The selections are made of what the generated reader delivered, so that
  // they select something; of a refused input, of nothing.
  const std::string service = generated ? expected.process.serviceName : std::string("s");
  const std::string operation =
      generated && !expected.spans.empty() ? expected.spans.back().operationName : "op";
  static jaegertracing::thrift::Batch selected;
  for (const auto& filter :
       {SpanSelection::Filter{"", operation}, SpanSelection::Filter{service, ""}}) {
    const SpanSelection selection({filter}, {});
    SpanTally::Run run;
    std::uint32_t selectedSpans = 0;
    bool made = false;
    const bool read = ReadEmitSelected(datagram.data(), length, selection, false, run,
                                       selectedSpans, selected, made, spares);
    if (read != generated || (read && (bytes(run) != bytes(want) || !made))) {
      std::fprintf(stderr, "selecting reader differs from the tally reader\n");
      std::abort();
    }
    if (read) {
      const std::string differences = BatchCompare::SelectedDifferences(
          selected, expected, [&](const jaegertracing::thrift::Span& span) {
            return selection.Selects(service, span.operationName);
          });
      if (!differences.empty()) {
        std::fprintf(stderr, "selecting reader: %s\n", differences.c_str());
        std::abort();
      }
    }
  }
  return 0;
}

#pragma once

// Export requests as an SDK's batch processor sends them: the intake
// benchmarks' Jaeger batches (bench/JaegerBatches.h, about 12 spans each)
// gathered `spans` to a request (bench/OtlpBodies.h), for the benchmarks of
// the OTLP doors.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/JaegerBatches.h"
#include "bench/OtlpBodies.h"
#include "collector/decode/BatchReader.h"

namespace OtlpBench {

inline std::vector<v1::ExportTraceServiceRequest> SdkRequests(std::size_t count,
                                                              std::size_t spans) {
  std::vector<v1::ExportTraceServiceRequest> requests;
  std::vector<jt::Batch> gathered;
  std::size_t held = 0;
  for (const std::string& datagram : IntakeBench::MakeDatagrams(static_cast<int>(count * spans))) {
    jt::Batch batch;
    if (!ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch)) {
      std::fprintf(stderr, "a datagram did not decode\n");
      std::exit(1);
    }
    const std::size_t take = std::min(batch.spans.size(), spans - held);
    batch.spans.resize(take);
    held += take;
    gathered.push_back(std::move(batch));
    if (held == spans) {
      requests.push_back(ToOtlp(gathered));
      gathered.clear();
      held = 0;
      if (requests.size() == count) break;
    }
  }
  return requests;
}

}  // namespace OtlpBench

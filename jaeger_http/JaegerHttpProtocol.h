#pragma once

// Jaeger Thrift over HTTP, as Jaeger clients given a collector endpoint send
// it (where UDP cannot reach): POST /api/traces with one jaeger.thrift
// `Batch` in Thrift's binary protocol ("application/x-thrift" or
// "application/vnd.apache.thrift.binary"), gzip or not, on the body doors'
// server (door/BodyServer.h). Each body is captured as a record of its own
// format (jaeger_batch_binary) and decoded by the reader of the agent's
// binary datagrams; its spans are counted and forwarded as theirs are.
// Answered as Jaeger's collector answers: 202 with no body once the batch is
// captured and decoded, 400 with the reason in plain text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/BodyServer.h"
#include "jaeger_http/JaegerHttpCounters.h"

namespace JaegerHttp {

inline constexpr std::string_view kTracesPath = "/api/traces";

// The thread, log channel and lines of the door's BodyServer.
BodyServer::Names ServerNames();

// Counts in counters; any thread (BodyProtocol says which method where).
class JaegerHttpProtocol final : public BodyProtocol {
 public:
  explicit JaegerHttpProtocol(std::shared_ptr<Counters> counters);

  std::optional<Resource> Check(const Request& head) override;
  Scap::Format FormatOf(const Request& head) const override;
  Resource Fault(std::optional<Scap::Format> format, BodyFault fault,
                 const std::string& text) override;
  Resource Decoded(Scap::Format format, const SpanProcessorService::BodyOutcome& outcome) override;

 private:
  std::shared_ptr<Counters> counters_;
};

}  // namespace JaegerHttp

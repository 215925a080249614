#pragma once

// Zipkin v2 over HTTP: POST /api/v2/spans with a span list in JSON
// ("application/json", or no type, as Zipkin servers take it) or protobuf
// ("application/x-protobuf", zipkin.proto3's ListOfSpans), gzip or not, on
// the body doors' server (door/BodyServer.h). Each body is captured as a
// record of its format, then decoded with the datagrams; it is answered 202
// once it is captured and decoded, 400 with the reason when it is refused,
// as Zipkin servers answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/BodyServer.h"
#include "zipkin/ZipkinCounters.h"

namespace Zipkin {

inline constexpr std::string_view kSpansPath = "/api/v2/spans";

// The thread, log channel and lines of the door's BodyServer.
BodyServer::Names ServerNames();

// Counts in counters; any thread (BodyProtocol says which method where).
class ZipkinProtocol final : public BodyProtocol {
 public:
  explicit ZipkinProtocol(std::shared_ptr<Counters> counters);

  std::optional<Resource> Check(const Request& head) override;
  Scap::Format FormatOf(const Request& head) const override;
  Resource Fault(std::optional<Scap::Format> format, BodyFault fault,
                 const std::string& text) override;
  Resource Decoded(Scap::Format format, const SpanProcessorService::BodyOutcome& outcome) override;

 private:
  std::shared_ptr<Counters> counters_;
};

}  // namespace Zipkin

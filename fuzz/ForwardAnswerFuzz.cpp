// Reads arbitrary bytes as what the forwarder takes from outside: a headers
// file, an endpoint, and a backend's answer (a status line, header and
// trailer lines, a blank line, the body) sorted as OTLP/HTTP and as OTLP/gRPC.
// None may crash; a header kept has no fault, a refused answer says why, no
// delay asked for passes a day, and no reason holds a header's value in any
// case.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "forward/Transport.h"
#include "forward/TransportWire.h"

namespace {

using namespace Forward;

// The value a backend might echo (the corpus holds answers that do).
constexpr std::string_view kToken = "fuzz-t0ken-0123456789";

void Check(const SendResult& result) {
  if (result.kind != SendResult::Kind::kSent && result.reason.empty()) std::abort();
  if (result.retryAfter &&
      (result.retryAfter->count() < 0 || *result.retryAfter > std::chrono::hours(24))) {
    std::abort();
  }
  std::string lower = result.reason;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find(kToken) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> faults;
  for (const auto& [name, value] : Wire::ParseHeaderLines(text, faults)) {
    if (!Wire::HeaderFault(name, value).empty()) std::abort();
  }
  for (const Protocol protocol : {Protocol::kGrpc, Protocol::kHttpProtobuf}) {
    std::string fault;
    const auto endpoint = Wire::ParseEndpoint(std::string(text.substr(0, 512)), protocol, fault);
    if (endpoint.has_value() == !fault.empty()) std::abort();
  }
  if (const auto delay = Wire::ParseRetryAfter(text, 1700000000)) {
    if (delay->count() < 0 || *delay > std::chrono::hours(24)) std::abort();
  }

  Wire::Answer answer;
  std::string_view rest = text;
  const auto line = [&] {
    const std::size_t end = rest.find('\n');
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  };
  const std::string_view status = line();
  for (const char c : status.substr(0, 3)) {
    if (c >= '0' && c <= '9') answer.status = answer.status * 10 + (c - '0');
  }
  for (std::string_view header = line(); !header.empty(); header = line()) {
    Wire::AddAnswerHeader(header, answer.headers);
  }
  answer.body = std::string(rest);
  const Wire::Redactor redactor({{"authorization", "Bearer " + std::string(kToken)}});
  Check(Wire::ClassifyHttp(answer, 1700000000, redactor));
  Check(Wire::ClassifyGrpc(answer, redactor));
  return 0;
}

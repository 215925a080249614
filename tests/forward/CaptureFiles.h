#pragma once

// Capture files written as the capture writer writes them, for the
// forwarder's tests: a file's header, whole records, a payload cut into
// continued pieces, and OTLP protobuf bodies whose spans carry known ids.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collector/capture/ScapFormat.h"
#include "collector/otlp/trace.pb.h"

namespace ForwardTest {

inline std::string FileHeader() {
  std::string header(Scap::kSignature.begin(), Scap::kSignature.end());
  for (int i = 0; i < 4; ++i) header += static_cast<char>((Scap::kVersion >> (8 * i)) & 0xFF);
  return header;
}

// One payload as records: pieces of at most `piece` bytes, all but the last
// flagged continued.
inline std::string Records(Scap::Format format, const std::string& payload,
                           std::size_t piece = Scap::kMaxRecordPayload) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(piece, payload.size() - at);
    const bool last = at + length == payload.size();
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(format);
    out += static_cast<char>(last ? 0 : Scap::kContinued);
    out.append(payload, at, length);
    at += length;
  } while (at < payload.size());
  return out;
}

// An export request of `count` spans whose span ids are first, first+1, ...,
// each with `attributes` attributes (bool values).
inline std::string OtlpBody(std::uint64_t first, std::uint64_t count, int attributes = 0) {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto* span = scope->add_spans();
    std::string id(8, '\0');
    for (int b = 0; b < 8; ++b) id[b] = static_cast<char>(((first + i) >> (56 - 8 * b)) & 0xFF);
    span->set_trace_id(std::string(8, '\0') + id);
    span->set_span_id(id);
    span->set_name("op");
    span->set_start_time_unix_nano(1);
    span->set_end_time_unix_nano(2);
    for (int a = 0; a < attributes; ++a) {
      auto* attribute = span->add_attributes();
      attribute->set_key("a" + std::to_string(a));
      attribute->mutable_value()->set_bool_value(true);
    }
  }
  return request.SerializeAsString();
}

// The span ids a request holds.
inline std::vector<std::uint64_t> SpanIds(const std::string& body) {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  std::vector<std::uint64_t> ids;
  if (!request.ParseFromString(body)) return ids;
  for (const auto& resource : request.resource_spans()) {
    for (const auto& scope : resource.scope_spans()) {
      for (const auto& span : scope.spans()) {
        std::uint64_t id = 0;
        for (const char c : span.span_id()) id = id << 8 | static_cast<unsigned char>(c);
        ids.push_back(id);
      }
    }
  }
  return ids;
}

inline void Append(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

inline std::string CaptureName(std::int64_t number) {
  return "spans-" + std::to_string(number) + ".scap";
}

}  // namespace ForwardTest

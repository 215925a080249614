#include "collector/stats/SpanTally.h"

#include "collector/thrift/jaeger_types.h"

bool IsErrorSpan(const jaegertracing::thrift::Span& span) {
  for (const auto& tag : span.tags) {
    if (std::string_view(tag.key) == std::string_view("error")) {
      // Only the first "error" tag decides, and only a boolean true counts.
      return tag.__isset.vBool && tag.vBool;
    }
  }
  return false;
}

namespace SpanTally {

void Run::BeginBatch(std::string_view service) {
  open_ = bytes_.size();
  openSpans_ = 0;
  serviceCounted_ = service.size() <= kMaxNameBytes;
  Put(std::uint32_t{0});  // the span count, written by EndBatch
  Put(serviceCounted_ ? static_cast<std::uint16_t>(service.size()) : kUncountedName);
  if (serviceCounted_) {
    bytes_.insert(bytes_.end(), service.begin(), service.end());
  }
}

void Run::AddSpan(std::int64_t durationUs, bool isError, std::string_view operation) {
  const bool counted = serviceCounted_ && operation.size() <= kMaxNameBytes;
  const std::uint8_t error = counted && isError;
  const std::uint16_t size =
      counted ? static_cast<std::uint16_t>(operation.size()) : kUncountedName;
  // One resize a span: a span is counted in every datagram's loop.
  const std::size_t at = bytes_.size();
  bytes_.resize(at + sizeof durationUs + sizeof error + sizeof size + (counted ? size : 0));
  char* out = bytes_.data() + at;
  std::memcpy(out, &durationUs, sizeof durationUs);
  out += sizeof durationUs;
  std::memcpy(out, &error, sizeof error);
  out += sizeof error;
  std::memcpy(out, &size, sizeof size);
  out += sizeof size;
  if (counted && !operation.empty()) {  // an empty view's data may be null
    std::memcpy(out, operation.data(), operation.size());
  }
  ++openSpans_;
}

void Run::EndBatch() {
  std::memcpy(bytes_.data() + open_, &openSpans_, sizeof openSpans_);
  batches_.push_back(Entry{static_cast<std::uint32_t>(bytes_.size()), openSpans_});
}

void Run::Append(const jaegertracing::thrift::Batch& batch) {
  BeginBatch(batch.process.serviceName);
  for (const auto& span : batch.spans) {
    // The error flag is asked for only where it is kept.
    const bool counted = serviceCounted_ && span.operationName.size() <= kMaxNameBytes;
    AddSpan(span.duration, counted && IsErrorSpan(span), span.operationName);
  }
  EndBatch();
}

void Run::Clear() {
  constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  if (bytes_.capacity() > kKeptBytes) {
    std::vector<char>().swap(bytes_);
    std::vector<Entry>().swap(batches_);
  }
  bytes_.clear();
  batches_.clear();
}

}  // namespace SpanTally

#include "collector/decode/ThriftBatchBody.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "collector/decode/ThriftDatagram.h"

namespace jt = jaegertracing::thrift;

// The binary datagrams' protocol, counting the elements of the lists the
// batch's reader makes as each is declared: the generated reader makes a
// list's elements before reading them, and an element of a struct type may
// take no byte to declare, so a body of a few MiB could otherwise have
// millions of spans made before the first one fails. Lists skipped as
// unknown fields are walked without being made, and are not counted.
class BatchBodyProtocol final : public BinaryDatagramProtocol {
 public:
  BatchBodyProtocol(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> input,
                    std::size_t maxElements)
      : BinaryDatagramProtocol(std::move(input)), maxElements_(maxElements) {}

  // Each body from no element, its limits the body's.
  void Start(std::size_t length) {
    SetSizeLimits(length);
    elements_ = 0;
    overError_.clear();
  }
  // Why the read stopped at a bound, or empty.
  const std::string& OverError() const { return overError_; }

  std::uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType,
                                   std::uint32_t& size) override {
    const std::uint32_t read = readListBegin(elemType, size);
    elements_ += size;
    if (elements_ > maxElements_) {
      overError_ = "more than " + std::to_string(maxElements_) + " elements in the batch";
      throw apache::thrift::protocol::TProtocolException(
          apache::thrift::protocol::TProtocolException::SIZE_LIMIT, overError_);
    }
    return read;
  }

 private:
  std::size_t maxElements_;
  std::size_t elements_ = 0;
  std::string overError_;
};

namespace {

// The first bound of the limits a read batch breaks, or empty. Its lists'
// lengths are bounded together already as they were read.
std::string OverLimits(const jt::Batch& batch, const Otlp::Limits& limits) {
  const auto over = [](std::size_t count, std::size_t limit, const char* what, const char* in) {
    return count > limit ? "more than " + std::to_string(limit) + " " + what + " in " + in
                         : std::string();
  };
  const auto tooLong = [&](std::size_t length, const char* what) {
    if (length <= limits.maxString) return std::string();
    const std::string article = *what == 'o' ? "an " : "a ";
    return article + what + " of " + std::to_string(length) + " bytes (at most " +
           std::to_string(limits.maxString) + ")";
  };
  const auto tags = [&](const std::vector<jt::Tag>& list, const char* what,
                        const char* in) -> std::string {
    if (std::string why = over(list.size(), limits.maxAttributes, what, in); !why.empty()) {
      return why;
    }
    for (const auto& tag : list) {
      if (std::string why = tooLong(tag.key.size(), "tag key"); !why.empty()) return why;
      if (std::string why = tooLong(tag.vStr.size(), "tag value"); !why.empty()) return why;
      if (std::string why = tooLong(tag.vBinary.size(), "tag value"); !why.empty()) return why;
    }
    return {};
  };
  if (std::string why = over(batch.spans.size(), limits.maxSpans, "spans", "the batch");
      !why.empty()) {
    return why;
  }
  if (std::string why = tooLong(batch.process.serviceName.size(), "service name"); !why.empty()) {
    return why;
  }
  if (std::string why = tags(batch.process.tags, "tags", "the process"); !why.empty()) return why;
  for (const auto& span : batch.spans) {
    if (std::string why = tooLong(span.operationName.size(), "operation name"); !why.empty()) {
      return why;
    }
    if (std::string why = tags(span.tags, "tags", "one span"); !why.empty()) return why;
    if (std::string why = over(span.logs.size(), limits.maxEvents, "logs", "one span");
        !why.empty()) {
      return why;
    }
    for (const auto& log : span.logs) {
      if (std::string why = tags(log.fields, "fields", "one log"); !why.empty()) return why;
    }
    if (std::string why = over(span.references.size(), limits.maxLinks, "references", "one span");
        !why.empty()) {
      return why;
    }
  }
  return {};
}

}  // namespace

ThriftBatchBody::ThriftBatchBody(const Otlp::Limits& limits)
    : limits_(limits),
      input_(std::make_shared<DatagramTransport>(kMaxBody)),
      protocol_(std::make_shared<BatchBodyProtocol>(input_, limits_.maxElements)) {}

ThriftBatchBody::~ThriftBatchBody() = default;

bool ThriftBatchBody::Read(std::string_view body, jaegertracing::thrift::Batch& batch,
                           std::string& error) {
  if (body.size() > kMaxBody) {
    error = "the body is longer than " + std::to_string(kMaxBody) + " bytes";
    return false;
  }
  input_->Observe(body.data(), body.size());
  protocol_->Start(body.size());
  try {
    // The generated reader fills what it reads and leaves the rest (an
    // optional field absent now keeps its last value): a recycled batch is
    // emptied first, its spans made anew.
    batch.spans.clear();
    batch.process = {};
    batch.read(protocol_.get());
  } catch (const std::exception& e) {
    error = protocol_->OverError().empty() ? std::string("Thrift binary protocol: ") + e.what()
                                           : protocol_->OverError();
    // A struct that failed half-way leaves the protocol's nesting state
    // behind; the next body starts from a clean one.
    protocol_ = std::make_shared<BatchBodyProtocol>(input_, limits_.maxElements);
    return false;
  }
  // What a client wrote after its batch is no part of it, and taking the
  // batch would forward a body its sender did not mean: damage or two
  // bodies run together.
  if (const std::uint32_t left = input_->available_read(); left != 0) {
    error = std::to_string(left) + " bytes follow the batch";
    return false;
  }
  error = OverLimits(batch, limits_);
  return error.empty();
}

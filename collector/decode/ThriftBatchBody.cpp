#include "collector/decode/ThriftBatchBody.h"

#include <cstdint>
#include <exception>
#include <string>

#include "collector/decode/ThriftDatagram.h"

ThriftBatchBody::ThriftBatchBody()
    : input_(std::make_shared<DatagramTransport>(kMaxBody)),
      protocol_(std::make_shared<BinaryDatagramProtocol>(input_)) {}

ThriftBatchBody::~ThriftBatchBody() = default;

bool ThriftBatchBody::Read(std::string_view body, jaegertracing::thrift::Batch& batch,
                           std::string& error) {
  if (body.size() > kMaxBody) {
    error = "the body is longer than " + std::to_string(kMaxBody) + " bytes";
    return false;
  }
  input_->Observe(body.data(), body.size());
  protocol_->SetSizeLimits(body.size());
  try {
    // The generated reader fills what it reads and leaves the rest (an
    // optional field absent now keeps its last value): a recycled batch is
    // emptied first, its spans made anew.
    batch.spans.clear();
    batch.process = {};
    batch.read(protocol_.get());
  } catch (const std::exception& e) {
    error = std::string("Thrift binary protocol: ") + e.what();
    // A struct that failed half-way leaves the protocol's nesting state
    // behind; the next body starts from a clean one.
    protocol_ = std::make_shared<BinaryDatagramProtocol>(input_);
    return false;
  }
  // What a client wrote after its batch is no part of it, and taking the
  // batch would forward a body its sender did not mean: damage or two
  // bodies run together.
  if (const std::uint32_t left = input_->available_read(); left != 0) {
    error = std::to_string(left) + " bytes follow the batch";
    return false;
  }
  return true;
}

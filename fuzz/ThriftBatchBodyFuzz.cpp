// Jaeger Thrift/HTTP bodies (after gzip), through the reader the span
// processor and the forwarder read them with. Nothing may crash, hang or
// leak, and a reused reader (whose batch and protocol a body before may
// have left half-filled) gives what a fresh one gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/decode/ThriftBatchBody.h"

namespace {

std::string Bytes(const jaegertracing::thrift::Batch& batch) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  batch.write(&protocol);
  return buffer->getBufferAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static ThriftBatchBody reused;
  static jaegertracing::thrift::Batch reusedBatch;
  std::string reusedError;
  const bool reusedOk = reused.Read(body, reusedBatch, reusedError);
  ThriftBatchBody fresh;
  jaegertracing::thrift::Batch freshBatch;
  std::string freshError;
  const bool freshOk = fresh.Read(body, freshBatch, freshError);
  if (reusedOk != freshOk || reusedError != freshError) std::abort();
  if (freshOk && Bytes(reusedBatch) != Bytes(freshBatch)) std::abort();
  return 0;
}

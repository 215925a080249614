// What the OTLP/gRPC door reads itself: the input as a grpc-timeout value
// (otlp_grpc/GrpcWire.h; the length-prefixed message is fuzzed with its
// reader, fuzz/GrpcMessageFuzz.cpp); then a request message copied into
// receive pool buffers on the OTLP doors' road in, with the pool partly
// lent out, and decoded. The bytes captured must be the message's; a
// refusal captures nothing; no buffer stays taken; the decoder's bounds
// hold (OtlpFuzz.h).
//
// Input: a byte of repetitions (1 to 64, so that messages pass a record's
// 65,535 bytes), a byte of buffers lent out (0 to 8 of a pool of 8), then
// the message, repeated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/road/BodyIntake.h"
#include "fuzz/OtlpFuzz.h"
#include "otlp_grpc/GrpcWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    const auto timeout = OtlpGrpc::ParseTimeout(whole.substr(0, 10));
    if (timeout && timeout->count() < 0) std::abort();
    for (const char c : OtlpGrpc::PercentEncode(whole.substr(0, 64))) {
      if (c < 0x20 || c > 0x7e) std::abort();
    }
  }
  const std::size_t repeats = data[0] % 64 + 1;
  const std::size_t lent = data[1] % 9;
  const std::string_view unit(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string message;
  for (std::size_t i = 0; i < repeats; ++i) message.append(unit);

  auto pool = std::make_shared<BufferPool>(8);
  std::vector<BufferPool::MutableBuffer> held;
  for (std::size_t i = 0; i < lent; ++i) held.push_back(pool->GetBuffer());
  std::string captured;
  std::size_t pieces = 0;
  int done = 0;
  BodyIntake intake(
      pool,
      [&](Scap::Format, const std::vector<ReceivedDatagram>& received,
          const BodyIntake::Written& written) {
        pieces = received.size();
        for (const auto& piece : received) captured.append(piece.buffer->data(), piece.length);
        written();
      },
      nullptr);
  const auto refusal = intake.Hand(Scap::Format::kOtlpProtobuf, message,
                                   [&done](SpanProcessorService::BodyOutcome& outcome) {
                                     if (!outcome.ok) std::abort();
                                     ++done;
                                   });
  const std::size_t records = std::max<std::size_t>(1, (message.size() + 65534) / 65535);
  switch (refusal) {
    case BodyIntake::Refusal::kNone:
      if (captured != message || pieces != records || done != 1) std::abort();
      break;
    case BodyIntake::Refusal::kTooLarge:
      if (records <= 4 || done != 0 || !captured.empty()) std::abort();
      break;
    case BodyIntake::Refusal::kFull:
      // With nothing lent, a message within the share always fits.
      if (lent == 0 || done != 0 || !captured.empty()) std::abort();
      break;
  }
  // Every buffer the intake took is back once the lent ones are (the pool
  // is a ring: GetStats moves its tail past what was given back).
  held.clear();
  pool->GetStats();
  if (intake.InFlight() != 0 || pool->GetDatagramsInUse() != 0) std::abort();
  return OtlpFuzz::Feed(Otlp::Encoding::kProtobuf,
                        reinterpret_cast<const std::uint8_t*>(unit.data()), unit.size());
}

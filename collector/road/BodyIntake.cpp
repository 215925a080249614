#include "collector/road/BodyIntake.h"

#include <algorithm>
#include <cstring>
#include <utility>

BodyIntake::BodyIntake(std::shared_ptr<BufferPool> pool, Capture capture,
                       std::shared_ptr<SpanProcessorService> decoder)
    : pool_(std::move(pool)),
      capture_(std::move(capture)),
      decoder_(std::move(decoder)),
      share_(Share(pool_->GetStats().allocated)),
      inFlight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

BodyIntake::Refusal BodyIntake::Hand(Scap::Format format, std::string body, Done done) {
  // One pool buffer per record's worth; an empty body is one empty record.
  const std::size_t count = std::max<std::size_t>(
      1, (body.size() + Scap::kMaxRecordPayload - 1) / Scap::kMaxRecordPayload);
  if (count > share_) return Refusal::kTooLarge;
  std::vector<ReceivedDatagram> pieces;
  if (inFlight_->fetch_add(count) + count <= share_) {
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto buffer = pool_->GetBuffer();
      if (!buffer) break;
      const std::size_t offset = i * Scap::kMaxRecordPayload;
      const std::size_t length = std::min(Scap::kMaxRecordPayload, body.size() - offset);
      std::memcpy(buffer->data(), body.data() + offset, length);
      pieces.push_back({std::move(buffer), static_cast<std::uint16_t>(length)});
    }
  }
  if (pieces.size() != count) {
    pieces.clear();
    inFlight_->fetch_sub(count);
    return Refusal::kFull;
  }
  capture_(format, pieces);
  if (!decoder_) {
    pieces.clear();
    inFlight_->fetch_sub(count);
    SpanProcessorService::OtlpOutcome outcome;
    outcome.ok = true;
    outcome.body = std::move(body);
    done(outcome);
    return Refusal::kNone;
  }
  decoder_->ProcessOtlp(format, std::move(body), std::move(pieces),
                        [count, inFlight = inFlight_,
                         done = std::move(done)](SpanProcessorService::OtlpOutcome& outcome) {
                          inFlight->fetch_sub(count);
                          done(outcome);
                        });
  return Refusal::kNone;
}

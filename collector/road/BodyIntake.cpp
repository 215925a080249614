#include "collector/road/BodyIntake.h"

#include <algorithm>
#include <cstring>
#include <utility>

// A body between its hand-over and its answer: the second of its two ends
// (written, decoded) answers. The decoder's outcome is stored before its
// arrival is counted, so whichever thread comes last reads it whole.
struct BodyIntake::Pending {
  Pending(Done done, std::size_t count, std::shared_ptr<std::atomic<std::size_t>> inFlight)
      : done(std::move(done)), count(count), inFlight(std::move(inFlight)) {}

  void Arrive() {
    if (waiting.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    inFlight->fetch_sub(count);
    done(outcome);
  }

  Done done;
  std::size_t count;
  std::shared_ptr<std::atomic<std::size_t>> inFlight;
  SpanProcessorService::BodyOutcome outcome;
  std::atomic<int> waiting{2};
};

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
  // Until both ends the body's buffers stay counted: the writer holds them
  // until they are written, as the decoder until it read them.
  auto pending = std::make_shared<Pending>(std::move(done), count, inFlight_);
  capture_(format, pieces, [pending] { pending->Arrive(); });
  if (!decoder_) {
    pieces.clear();
    pending->outcome.ok = true;
    pending->outcome.body = std::move(body);
    pending->Arrive();
    return Refusal::kNone;
  }
  decoder_->ProcessBody(format, std::move(body), std::move(pieces),
                        [pending](SpanProcessorService::BodyOutcome& outcome) {
                          pending->outcome = std::move(outcome);
                          pending->Arrive();
                        });
  return Refusal::kNone;
}

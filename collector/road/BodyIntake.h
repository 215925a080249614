#pragma once

// The road every whole body takes in, whatever door it came through and in
// whatever format (OTLP/HTTP and OTLP/gRPC today): its bytes copied into
// buffers of the receive pool, captured as records of its format (continued
// records past 65,535 bytes) and handed to the span processor, which decodes
// it with the datagrams as its format says. Its door answers once both are
// done: the answer promises the body is in the capture file, and gives the
// decoder's counts. One per process (the road's),
// shared by the body doors, so that together they hold at most half the
// pool: the other half stays with the UDP intake. A new body protocol is a
// new format and its decoder, not a change here.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"

class BodyIntake {
 public:
  // Captures one body (its pieces as continued records) and calls written
  // once they are in the capture file, on any thread; any thread.
  using Written = std::function<void()>;
  using Capture =
      std::function<void(Scap::Format, const std::vector<ReceivedDatagram>&, Written written)>;
  using Done = SpanProcessorService::BodyDone;

  enum class Refusal {
    kNone,      // taken: done is called
    kTooLarge,  // more pieces than the bodies' share of the pool, ever
    kFull,      // the share is taken by bodies on their way: a retry may fit
  };

  // decoder null: bodies are captured and done is called at once with an
  // outcome of no spans, as datagrams are captured without the API.
  BodyIntake(std::shared_ptr<BufferPool> pool, Capture capture,
             std::shared_ptr<SpanProcessorService> decoder);

  // Any thread. When taken, done is called once, when the body is both
  // written and decoded, on the thread of whichever came last (the capture
  // writer's or the decoder's); its outcome gives the body back. A body the
  // capture never writes (the process ends first) is never answered. A
  // refused body is neither captured nor decoded, and done is not called.
  Refusal Hand(Scap::Format format, std::string body, Done done);

  // The pool's buffers bodies may hold at once: half the pool.
  static std::size_t Share(std::size_t poolSize) { return poolSize / 2; }
  // Pool buffers held now by bodies on their way through the capture and
  // the decoder.
  std::size_t InFlight() const { return inFlight_->load(std::memory_order_relaxed); }

 private:
  struct Pending;

  std::shared_ptr<BufferPool> pool_;
  Capture capture_;
  std::shared_ptr<SpanProcessorService> decoder_;
  std::size_t share_;
  // Shared with the decoder's callbacks, which may outlive the intake.
  std::shared_ptr<std::atomic<std::size_t>> inFlight_;
};

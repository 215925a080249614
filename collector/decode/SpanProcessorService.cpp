#include "collector/decode/SpanProcessorService.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include <thrift/TOutput.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/decode/BatchReader.h"
#include "collector/decode/FormatDecoding.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/ThriftDatagram.h"
#include "collector/runtime/Counter.h"
#include "collector/thrift/Agent.h"
#include "sorn/core/common/Mutex.h"

namespace {

using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Put before the lines about the datagram being decoded on this thread: set
// while a binary datagram is, empty otherwise (the compact lines are the
// bare texts).
thread_local const char* tProtocolPrefix = "";

}  // namespace

class SpanProcessorService::AgentHandler : virtual public jaegertracing::agent::thrift::AgentIf {
 public:
  explicit AgentHandler(SpanProcessorService* owner) : owner_(owner) {}

  void emitZipkinBatch(const std::vector<twitter::zipkin::thrift::Span>&) override {
    owner_->RejectZipkinBatch();
  }

  // The generated dispatch hands over its own, non-const argument record;
  // the batch is moved out of it rather than copied.
  void emitBatch(const jaegertracing::thrift::Batch& batch) noexcept override {
    owner_->Deliver(const_cast<jaegertracing::thrift::Batch&>(batch));
  }

 private:
  SpanProcessorService* owner_;
};

// Takes back batch objects once their last holder (a consumer on another
// thread) lets them go, so that the next datagrams are read into memory they
// already hold and their contents are destroyed on this service's thread,
// where they were allocated. Freeing on the consumer's thread instead made
// the allocator's arena lock a contention point between the two threads, and
// freed memory went back to a heap the decoder then had to grow again.
// Bounded: beyond kKeep waiting objects, a released one is simply deleted,
// and an object that holds more than kMaxHeldBytes (a batch of an unusually
// large or many-valued datagram) is emptied on this thread before reuse; so
// the waiting objects hold at most kKeep * kMaxHeldBytes (32 MiB), and the
// decoder's BatchSpares at most 4 * BatchSpares::kMaxHeldBytes beside them.
class SpanProcessorService::BatchRecycler {
 public:
  static constexpr std::size_t kKeep = 128;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{256} << 10;
  // An OTLP batch of an SDK's default export (512 spans of a dozen tags)
  // holds about 1 MiB; 8 of them bound the waiting ones to 32 MiB too.
  static constexpr std::size_t kOtlpKeep = 8;
  static constexpr std::size_t kOtlpMaxHeldBytes = std::size_t{4} << 20;

  // This service's thread.
  std::unique_ptr<jaegertracing::thrift::Batch> Take() {
    Kept kept;
    {
      Sorn::MutexLock lock(mutex_);
      if (free_.empty()) {
        return std::make_unique<jaegertracing::thrift::Batch>();
      }
      kept = std::move(free_.back());
      free_.pop_back();
    }
    if (kept.heldBytes > maxHeldBytes_) {
      kept.batch = std::make_unique<jaegertracing::thrift::Batch>();
    }
    return std::move(kept.batch);
  }

  // Any thread. `heldBytes`: HeldBytes of the batch, taken when it was made.
  void Give(jaegertracing::thrift::Batch* released, std::size_t heldBytes) noexcept {
    std::unique_ptr<jaegertracing::thrift::Batch> batch(released);
    Sorn::MutexLock lock(mutex_);
    if (free_.size() < keep_) {
      free_.push_back(Kept{std::move(batch), heldBytes});  // reserved: cannot throw
    }
  }

  explicit BatchRecycler(std::size_t keep = kKeep, std::size_t maxHeldBytes = kMaxHeldBytes)
      : keep_(keep), maxHeldBytes_(maxHeldBytes) {
    free_.reserve(keep_);
  }

 private:
  const std::size_t keep_;
  const std::size_t maxHeldBytes_;
  struct Kept {
    std::unique_ptr<jaegertracing::thrift::Batch> batch;
    std::size_t heldBytes = 0;
  };

  Sorn::Mutex mutex_;
  std::vector<Kept> free_ GUARDED_BY(mutex_);
};

// The decode chain, made once and reused for every datagram.
class SpanProcessorService::SpanProcessor {
 public:
  explicit SpanProcessor(SpanProcessorService* owner)
      : input_(std::make_shared<DatagramTransport>()),
        inputProtocol_(std::make_shared<DatagramProtocol>(input_)),
        binaryProtocol_(std::make_shared<BinaryDatagramProtocol>(input_)),
        output_(std::make_shared<TMemoryBuffer>(1024)),
        outputProtocol_(std::make_shared<TJSONProtocol>(output_)),
        handler_(std::make_shared<AgentHandler>(owner)),
        processor_(std::make_shared<jaegertracing::agent::thrift::AgentProcessor>(handler_)),
        owner_(owner) {}

  // This service's thread only.
  void Decode(Scap::Format format, const char* data, std::uint16_t length) {
    const FormatDecoding* row = kFormatDecodings.Find(format);
    if (!row || !row->datagram) {
      // Only a door's fault: its format is a body's, or none.
      AddOwned(owner_->counters_.malformed);
      owner_->LogBadDatagram(("a datagram of format " + std::string(Scap::FormatName(format)) +
                              ", which is no datagram format")
                                 .c_str());
      return;
    }
    switch (*row->datagram) {
      case ThriftProtocol::kBinary:
        DecodeBinary(data, length);
        return;
      case ThriftProtocol::kCompact:
        break;
    }
    // Agents send nothing but batches: they are read straight into their
    // tally while no handler wants whole batches (with the spans a selecting
    // handler selects copied beside it), else into a recycled object.
    // Whatever those readers refuse goes through the generated dispatch,
    // which gives every other call and every error its usual handling and
    // text (the fast readers refuse the same datagrams, so a refusal of the
    // tally reader goes to the dispatch at once).
    const auto& selection = owner_->selection_;
    if (!owner_->makeBatches_ &&
        !(owner_->selecting_ && (!selection || selection->SelectsEverything()))) {
      if (owner_->selecting_) {
        DecodeSelected(data, length);
        return;
      }
      std::uint32_t spans = 0;
      if (ReadEmitTally(data, length, owner_->tallyRun_, spans)) {
        owner_->DeliverTally(spans);
      } else {
        Dispatch(inputProtocol_, data, length);
      }
      return;
    }
    std::unique_ptr<jaegertracing::thrift::Batch> batch;
    try {
      batch = owner_->TakeBatch();
    } catch (const std::bad_alloc&) {
      // The generated dispatch meets the same shortage and reports it.
    }
    if (batch && ReadEmitBatch(data, length, *batch, spares_)) {
      owner_->Deliver(std::move(batch), owner_->recycler_);
      return;
    }
    if (batch) {
      owner_->KeepBatch(std::move(batch));
    }
    Dispatch(inputProtocol_, data, length);
  }

 private:
  // A compact datagram read into views, its selected spans into a recycled
  // object.
  void DecodeSelected(const char* data, std::uint16_t length) {
    std::unique_ptr<jaegertracing::thrift::Batch> batch;
    try {
      batch = owner_->TakeBatch();
    } catch (const std::bad_alloc&) {
      // The generated dispatch meets the same shortage and reports it.
    }
    if (batch) {
      std::uint32_t spans = 0;
      bool made = false;
      if (ReadEmitSelected(data, length, *owner_->selection_, owner_->everyService_,
                           owner_->tallyRun_, spans, *batch, made, spares_)) {
        if (made) {
          owner_->DeliverSelected(std::move(batch), spans);
        } else {
          owner_->KeepBatch(std::move(batch));
          owner_->DeliverTally(spans);
        }
        return;
      }
      owner_->KeepBatch(std::move(batch));
    }
    Dispatch(inputProtocol_, data, length);
  }

  // The generated dispatch over the binary protocol: the same calls, checks
  // and handler as for compact datagrams, each line naming the protocol.
  void DecodeBinary(const char* data, std::uint16_t length) {
    tProtocolPrefix = "Thrift binary protocol: ";
    Dispatch(binaryProtocol_, data, length);
    tProtocolPrefix = "";
  }

  // The generated dispatch of one datagram over `protocol`.
  template <typename Protocol>
  void Dispatch(std::shared_ptr<Protocol>& protocol, const char* data, std::uint16_t length) {
    input_->Observe(data, length);
    protocol->SetSizeLimits(length);
    auto& counters = owner_->counters_;
    const std::uint64_t batchesBefore = counters.batches.load(std::memory_order_relaxed);
    const std::uint64_t zipkinBefore = counters.zipkin.load(std::memory_order_relaxed);
    try {
      processor_->process(protocol, outputProtocol_, nullptr);
      if (counters.batches.load(std::memory_order_relaxed) == batchesBefore &&
          counters.zipkin.load(std::memory_order_relaxed) == zipkinBefore) {
        AddOwned(counters.otherCall);
      }
    } catch (const std::exception& e) {
      AddOwned(counters.malformed);
      owner_->LogBadDatagram(e.what());
      // A message that failed half-way leaves the protocol's nesting
      // state behind; start the next datagram from a clean one.
      protocol = std::make_shared<Protocol>(input_);
    }
    // Only exception replies to unknown method names land here, and
    // they are never sent.
    output_->resetBuffer();
  }

  std::shared_ptr<DatagramTransport> input_;
  std::shared_ptr<DatagramProtocol> inputProtocol_;
  std::shared_ptr<BinaryDatagramProtocol> binaryProtocol_;
  std::shared_ptr<TMemoryBuffer> output_;
  std::shared_ptr<TJSONProtocol> outputProtocol_;
  std::shared_ptr<AgentHandler> handler_;
  std::shared_ptr<jaegertracing::agent::thrift::AgentProcessor> processor_;
  SpanProcessorService* owner_;
  // Elements the recycled batches gave up, for the next datagrams.
  BatchSpares spares_;
};

void RouteThriftOutputToLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    apache::thrift::GlobalOutput.setOutputFunction([](const char* message) {
      static Logger logger("Thrift");
      static Sorn::Log::LineLimiter limiter(10, std::chrono::minutes(1));
      std::uint64_t suppressed = 0;
      if (!limiter.Admit(suppressed)) {
        return;
      }
      if (suppressed > 0) {
        PYLO_LOG(logger, kWarning) << suppressed << " more Thrift message(s) were not logged.";
      }
      PYLO_LOG(logger, kWarning) << tProtocolPrefix << message;
    });
  });
}

SpanProcessorService::SpanProcessorService()
    : processor_(std::make_shared<SpanProcessor>(this)),
      recycler_(std::make_shared<BatchRecycler>()),
      otlpRecycler_(std::make_shared<BatchRecycler>(BatchRecycler::kOtlpKeep,
                                                    BatchRecycler::kOtlpMaxHeldBytes)),
      bodyDecoders_() {
  for (std::size_t i = 0; i < Scap::kFormatCount; ++i) {
    if (const auto make = kFormatDecodings.Rows()[i].body) bodyDecoders_[i] = make();
  }
  decoded_.reserve(kFanOutBatch);
  selected_.reserve(kFanOutBatch);
  RouteThriftOutputToLog();
}

void SpanProcessorService::LogBadDatagram(const char* what) {
  std::uint64_t suppressed = 0;
  if (!badDatagramLines_.Admit(suppressed)) {
    return;
  }
  if (suppressed > 0) {
    PYLO_LOG(logger_, kError) << suppressed << " more bad datagram(s) were not logged.";
  }
  PYLO_LOG(logger_, kError) << tProtocolPrefix << what;
}

SpanProcessorService::~SpanProcessorService() = default;

void SpanProcessorService::Process(Scap::Format format, BufferPool::SharedBuffer buffer,
                                   std::uint16_t length) {
  if (IsStopped()) {
    return;
  }
  // Datagrams go over in batches, so a busy decoder is not woken per
  // datagram. No bound of its own: every queued datagram holds a pool
  // buffer, so the pool bounds it.
  datagrams_.Push(Datagram{std::move(buffer), length, format, nullptr});
}

void SpanProcessorService::ProcessAll(Scap::Format format,
                                      std::vector<ReceivedDatagram>& datagrams) {
  if (IsStopped()) {
    return;
  }
  received_.PushEach(datagrams, [format](ReceivedDatagram& datagram) {
    return Received{std::move(datagram.buffer), datagram.length, format};
  });
}

void SpanProcessorService::DecodeReceived(std::vector<Received>& received) {
  for (auto& datagram : received) {
    receivedBatch_.push_back(
        Datagram{std::move(datagram.buffer), datagram.length, datagram.format, nullptr});
  }
  DecodeAll(receivedBatch_);
  receivedBatch_.clear();
}

void SpanProcessorService::ProcessBody(Scap::Format format, std::string body,
                                       std::vector<ReceivedDatagram> pieces, BodyDone done) {
  if (IsStopped()) {
    BodyOutcome outcome;
    outcome.stopping = true;
    outcome.error = "the intake is stopping";
    outcome.body = std::move(body);
    done(outcome);
    return;
  }
  auto request = std::make_unique<BodyRequest>(
      BodyRequest{std::move(body), std::move(pieces), std::move(done)});
  datagrams_.Push(Datagram{nullptr, 0, format, std::move(request)});
}

void SpanProcessorService::DecodeBody(Scap::Format format, BodyRequest& request) {
  const FormatDecoding* row = kFormatDecodings.Find(format);
  BodyDecoder* decoder =
      row && row->body ? bodyDecoders_[static_cast<std::size_t>(format)].get() : nullptr;
  // Only a door's fault: its format is a datagram's, or none.
  Otlp::DecodeResult noDecoder;
  if (!decoder) {
    noDecoder.error =
        "its format, " + std::string(Scap::FormatName(format)) + ", is no body format";
  }
  auto& result = decoder ? decoder->Decode(request.body) : noDecoder;
  request.pieces.clear();  // back to the pool before anything is handed on
  AddOwned(counters_.otlpRequests);
  BodyOutcome outcome;
  outcome.ok = result.ok;
  outcome.error = result.error;
  outcome.spans = result.spans;
  outcome.rejected = result.rejected;
  outcome.rejectMessage = result.rejectMessage;
  outcome.body = std::move(request.body);
  if (!result.ok) {
    AddOwned(counters_.otlpRefused);
    LogBadDatagram(
        (std::string(decoder ? row->request : "Body") + " refused: " + outcome.error).c_str());
  } else if (result.rejected > 0) {
    AddOwned(counters_.otlpRejectedSpans, result.rejected);
  }
  for (auto& batch : result.batches) {
    // Handed on in a recycled object; the decoder keeps that object's old
    // contents (within the recycler's bound) to read the next request into.
    auto decoded = otlpRecycler_->Take();
    swap(*decoded, batch);
    Deliver(std::move(decoded), otlpRecycler_);
    FanOutIfFull();
  }
  // The answer goes once every handler has the spans.
  FanOut();
  request.done(outcome);
}

namespace {

// The receiver's core wrote the datagram; read here in order, its bytes
// would come over one cache line at a time, the hardware's prefetcher
// stopping at every page boundary. Asked for ahead, they arrive while the
// previous datagram is decoded.
void Prefetch(const char* data, std::uint16_t length) {
  constexpr std::size_t kLine = 64;
  for (std::size_t offset = 0; offset < length; offset += kLine) {
    __builtin_prefetch(data + offset);
  }
}

}  // namespace

void SpanProcessorService::DecodeAll(std::vector<Datagram>& datagrams) {
  NoteWants();
  if (!datagrams.empty() && datagrams.front().buffer) {
    Prefetch(datagrams.front().buffer->data(), datagrams.front().length);
  }
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    auto& datagram = datagrams[i];
    if (datagram.body) {
      DecodeBody(datagram.format, *datagram.body);
      datagram.body.reset();
      continue;
    }
    if (i + 1 < datagrams.size() && datagrams[i + 1].buffer) {
      Prefetch(datagrams[i + 1].buffer->data(), datagrams[i + 1].length);
    }
    const char* data = datagram.buffer->data();
    datagram_ = std::move(datagram.buffer);
    processor_->Decode(datagram.format, data, datagram.length);
    datagram_.reset();
    FanOutIfFull();
  }
  FanOut();
}

void SpanProcessorService::FanOutIfFull() noexcept {
  if (std::max({decoded_.size(), selected_.size(), tallyRun_.Batches().size()}) >= kFanOutBatch ||
      std::max({decodedBytes_, selectedBytes_, tallyRun_.Bytes().size()}) >= kFanOutBytes) {
    FanOut();
  }
}

void SpanProcessorService::FanOut() noexcept {
  if (decoded_.empty() && tallyRun_.Empty() && selected_.empty()) {
    return;
  }
  // One pass over the handlers per run of batches: each consumer's inbox
  // gets them back to back, so its thread is woken once for the run.
  {
    Sorn::MutexLock lock(handlerMutex_);
    for (const auto& [owner, handlers] : handlers_) {
      if (handlers.batches) {
        if (!decoded_.empty()) handlers.batches(decoded_);
      } else if (handlers.tallies) {
        if (!tallyRun_.Empty()) handlers.tallies(tallyRun_);
      } else if (handlers.selected) {
        if (!selected_.empty()) handlers.selected(selected_, selection_);
      } else {
        std::terminate();  // a broken registration is a programming error
      }
    }
  }
  decoded_.clear();
  decodedBytes_ = 0;
  selected_.clear();
  selectedBytes_ = 0;
  tallyRun_.Clear();
}

void SpanProcessorService::AddHandler(const void* owner, const BatchHandler& handler,
                                      Wanted wanted) {
  RunHandler run;
  if (handler) {
    run = [handler](const std::vector<BatchPtr>& batches) {
      for (const auto& batch : batches) {
        handler(batch);
      }
    };
  }
  AddRunHandler(owner, run, std::move(wanted));
}

void SpanProcessorService::AddRunHandler(const void* owner, const RunHandler& handler,
                                         Wanted wanted) {
  SetHandlers(owner, Handlers{handler, std::move(wanted), {}, {}, {}});
}

void SpanProcessorService::AddTallyHandler(const void* owner, const TallyHandler& handler) {
  SetHandlers(owner, Handlers{{}, {}, handler, {}, {}});
}

void SpanProcessorService::AddSelectingHandler(const void* owner, const SelectedRunHandler& handler,
                                               Selector select) {
  SetHandlers(owner, Handlers{{}, {}, {}, handler, std::move(select)});
}

void SpanProcessorService::RemoveHandler(const void* owner) {
  Sorn::MutexLock lock(handlerMutex_);
  handlers_.erase(owner);
}

void SpanProcessorService::SetHandlers(const void* owner, Handlers handlers) {
  Sorn::MutexLock lock(handlerMutex_);
  handlers_[owner] = std::move(handlers);
}

void SpanProcessorService::NoteWants() {
  bool batches = false, tallies = false;
  std::size_t selectors = 0;
  bool whole = false;
  SelectionPtr selection;
  {
    Sorn::MutexLock lock(handlerMutex_);
    for (const auto& [owner, handlers] : handlers_) {
      if (handlers.tallies) {
        tallies = true;
      } else if (handlers.selected) {
        // Without a selector, whole batches always.
        SelectionPtr wanted = handlers.select ? handlers.select() : nullptr;
        if (handlers.select && !wanted) continue;
        ++selectors;
        whole = whole || !wanted;
        selection = std::move(wanted);
      } else if (!handlers.batches || !handlers.wanted || handlers.wanted()) {
        // An empty registration takes the batches' road, to be refused there.
        batches = true;
      }
    }
  }
  makeBatches_ = batches;
  makeTallies_ = tallies;
  // Two selections are not merged: whole batches serve both.
  if (selectors != 1 || whole) selection.reset();
  everyService_ = selection && selection->AnyEnded();
  // A selection of no span, whose owners all still live, wants no batch.
  selecting_ = selectors > 0 && !(selection && selection->Empty() && !everyService_);
  // The last run's selection is let go here, outside the lock.
  selection_.swap(selection);
}

std::unique_ptr<jaegertracing::thrift::Batch> SpanProcessorService::TakeBatch() {
  if (spare_) {
    return std::move(spare_);
  }
  return recycler_->Take();
}

void SpanProcessorService::KeepBatch(std::unique_ptr<jaegertracing::thrift::Batch> batch) noexcept {
  // A refused datagram may have grown the object before the reader gave up.
  if (HeldBytes(*batch) <= BatchRecycler::kMaxHeldBytes) {
    spare_ = std::move(batch);
  }
}

void SpanProcessorService::Deliver(jaegertracing::thrift::Batch& batch) noexcept {
  // The decoded batch moves into a recycled object; that object's old
  // contents move into the argument record and die with it, here.
  auto decoded = TakeBatch();
  swap(*decoded, batch);
  Deliver(std::move(decoded), recycler_);
}

void SpanProcessorService::Deliver(std::unique_ptr<jaegertracing::thrift::Batch> decoded,
                                   const std::shared_ptr<BatchRecycler>& recycler) noexcept {
  // The pool buffer goes back before any handler runs: no consumer ever
  // holds one.
  datagram_.reset();
  AddOwned(counters_.batches);
  AddOwned(counters_.spans, decoded->spans.size());
  // Handed on with the others of this run of datagrams (DecodeAll).
  if (makeTallies_) {
    tallyRun_.Append(*decoded);
  }
  const std::size_t heldBytes = HeldBytes(*decoded);
  if (!makeBatches_ && !selecting_) {
    recycler->Give(decoded.release(), heldBytes);
    return;
  }
  const BatchPtr shared(decoded.release(), [recycler = recycler,
                                            heldBytes](const jaegertracing::thrift::Batch* done) {
    recycler->Give(const_cast<jaegertracing::thrift::Batch*>(done), heldBytes);
  });
  if (makeBatches_) {
    decoded_.push_back(shared);  // reserved: cannot throw
    decodedBytes_ += heldBytes;
  }
  Select(shared, heldBytes);
}

void SpanProcessorService::Select(const BatchPtr& batch, std::size_t heldBytes) noexcept {
  // A batch of a service the selection leaves out would be matched against
  // nothing.
  if (!selecting_ ||
      (selection_ && !everyService_ && !selection_->SelectsService(batch->process.serviceName))) {
    return;
  }
  selected_.push_back(batch);  // reserved: cannot throw
  selectedBytes_ += heldBytes;
}

void SpanProcessorService::DeliverTally(std::uint32_t spans) noexcept {
  datagram_.reset();
  AddOwned(counters_.batches);
  AddOwned(counters_.spans, spans);
}

void SpanProcessorService::DeliverSelected(std::unique_ptr<jaegertracing::thrift::Batch> selected,
                                           std::uint32_t spans) noexcept {
  DeliverTally(spans);
  const std::size_t heldBytes = HeldBytes(*selected);
  const BatchPtr shared(selected.release(), [recycler = recycler_,
                                             heldBytes](const jaegertracing::thrift::Batch* done) {
    recycler->Give(const_cast<jaegertracing::thrift::Batch*>(done), heldBytes);
  });
  selected_.push_back(shared);  // reserved: cannot throw
  selectedBytes_ += heldBytes;
}

void SpanProcessorService::RejectZipkinBatch() {
  AddOwned(counters_.zipkin);
  LogBadDatagram("Zipkin batches are not supported.");
}

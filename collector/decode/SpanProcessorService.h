#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/capture/ScapFormat.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Inbox.h"
#include "collector/runtime/Lane.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/SpanSelection.h"
#include "collector/stats/SpanTally.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/metrics/Family.h"

class BodyDecoder;

// Decodes every received datagram as one Jaeger agent message (in the
// Thrift protocol its capture format's row names, FormatDecoding.h), and
// every body with its format's decoder, on its own thread and hands each decoded batch, shared and
// immutable, to every registered batch handler, and its tally (what counting needs of it) to every
// tally handler. While no batch handler wants batches, compact datagrams are read into tallies
// alone, without making the batch: that is most of the decoding's cost; a selecting handler (the
// streams') then has only the spans it selects copied beside the tally. Handlers run on this
// service's thread with the handler mutex held: they must only hand the batch on (post to their own
// thread) and must not call AddHandler or RemoveHandler.
//
// Until its thread runs the service, datagrams are dropped unseen.
class SpanProcessorService : public Service {
 public:
  using BatchPtr = std::shared_ptr<const jaegertracing::thrift::Batch>;
  using BatchHandler = std::function<void(const BatchPtr&)>;
  // The batches of one run (what one wake-up decoded), in decoding order:
  // a consumer that takes them in one go is woken once for the run.
  using RunHandler = std::function<void(const std::vector<BatchPtr>&)>;
  // The tallies of one run, in decoding order.
  using TallyHandler = std::function<void(const SpanTally::Run&)>;
  // What a selecting handler selects of the spans, asked once per run of
  // datagrams with the handler mutex held; null: nothing, not even a batch.
  using SelectionPtr = std::shared_ptr<const SpanSelection>;
  using Selector = std::function<SelectionPtr()>;
  // The batches of one run for a selecting handler, in decoding order, with
  // the selection they were made under (null: whole batches, made while a
  // second selecting handler or a batch handler wanted them). Each holds at
  // least the spans the selection selects, in their order; a compact
  // datagram's holds only those (and its service name), and a batch of a
  // service the selection does not select comes only while an owner of the
  // selection AnyEnded.
  using SelectedRunHandler = std::function<void(const std::vector<BatchPtr>&, const SelectionPtr&)>;

  class SpanProcessor;
  class AgentHandler;
  class BatchRecycler;

  SpanProcessorService();
  ~SpanProcessorService();

  // Any thread (the UDP thread). Never copies the datagram; the buffer is
  // held until the batch is decoded.
  void Process(Scap::Format format, BufferPool::SharedBuffer buffer, std::uint16_t length);
  // One thread only, for the service's whole life (the UDP thread): Process
  // of each datagram in order, the buffers moved out, through a lane of its
  // own that takes no lock the decoder takes; the decoder is woken at most
  // once for all of them.
  void ProcessAll(Scap::Format format, std::vector<ReceivedDatagram>& datagrams);

  // What became of one body (an OTLP request, or another body format's).
  struct BodyOutcome {
    bool ok = false;  // false: refused whole (or the decoder is stopping), error says why
    bool stopping = false;
    std::string error;
    std::uint64_t spans = 0;     // accepted and handed on
    std::uint64_t rejected = 0;  // refused one by one
    std::string rejectMessage;
    // The body, given back (its contents unspecified) to read another into.
    std::string body;
  };
  // Called once, on this service's thread, after the request's batches were
  // handed on (or at once on the caller's thread when stopped).
  using BodyDone = std::function<void(BodyOutcome&)>;
  // Any thread (a body door's). One whole body of a body format (an OTLP
  // export: kOtlpProtobuf or kOtlpJson), decoded by its format's decoder in
  // turn with the datagrams where it lies, each batch it reads handed on
  // (an OTLP body's: one a resource's spans). pieces: the
  // pool buffers that hold its copy for the capture, held until it is
  // decoded, so that the bodies on their way count against the pool.
  void ProcessBody(Scap::Format format, std::string body, std::vector<ReceivedDatagram> pieces,
                   BodyDone done);

  // Whether a batch handler has a use for batches now, asked with the
  // handler mutex held once per run of datagrams: while no handler wants
  // them, no batch is made (a stream service without a stream drops them).
  using Wanted = std::function<bool()>;

  // Any thread. A second registration under the same owner replaces the first.
  // Without `wanted`, batches are always made for the handler.
  void AddHandler(const void* owner, const BatchHandler& handler, Wanted wanted = {});
  // The same, given whole runs of batches.
  void AddRunHandler(const void* owner, const RunHandler& handler, Wanted wanted = {});
  // The same, given the tallies of whole runs.
  void AddTallyHandler(const void* owner, const TallyHandler& handler);
  // The same, given the batches of whole runs as `select` selects them: a
  // compact datagram is then read into views, and only the selected spans
  // are copied.
  void AddSelectingHandler(const void* owner, const SelectedRunHandler& handler, Selector select);
  // Any thread. Once it returns, the owner's handler is not called again.
  void RemoveHandler(const void* owner);

  // Written by this service's thread alone, read by any thread.
  // Datagrams refused: not a message of the agent interface or cut short
  // (malformed), a Zipkin batch (zipkin), a call other than the two batch
  // calls (otherCall). OTLP requests decoded (the HTTP door's bodies and
  // the gRPC door's messages alike), those refused whole, and spans refused
  // one by one.
#define PYLO_DECODE_METRICS(FAMILY, SAMPLE)                                                   \
  FAMILY("pylo_decode_refused_datagrams_total", kCounter, "reason",                           \
         "Datagrams refused by decoding, by reason.")                                         \
  SAMPLE(malformed, kCount, "malformed")                                                      \
  SAMPLE(zipkin, kCount, "zipkin")                                                            \
  SAMPLE(otherCall, kCount, "other_call")                                                     \
  FAMILY("pylo_decoded_batches_total", kCounter, "", "Jaeger batches decoded.")               \
  SAMPLE(batches, kCount, "")                                                                 \
  FAMILY("pylo_decoded_spans_total", kCounter, "", "Spans of the batches decoded.")           \
  SAMPLE(spans, kCount, "")                                                                   \
  FAMILY("pylo_otlp_decoded_requests_total", kCounter, "",                                    \
         "OTLP trace requests decoded (HTTP and gRPC), refused ones included.")               \
  SAMPLE(otlpRequests, kCount, "")                                                            \
  FAMILY("pylo_otlp_refused_requests_total", kCounter, "",                                    \
         "OTLP trace requests (HTTP and gRPC) refused whole by decoding (unreadable, over a " \
         "bound of the whole request).")                                                      \
  SAMPLE(otlpRefused, kCount, "")                                                             \
  FAMILY("pylo_otlp_rejected_spans_total", kCounter, "",                                      \
         "Spans of OTLP trace requests (HTTP and gRPC) refused one by one (invalid ids, or "  \
         "past a bound of one span).")                                                        \
  SAMPLE(otlpRejectedSpans, kCount, "")
  struct DecodeCounters {
    PYLO_METRIC_MEMBERS(PYLO_DECODE_METRICS)
  };
  const DecodeCounters& GetDecodeCounters() const { return counters_; }

  // A run is handed on once its batches hold this many bytes (strings and
  // lists), even short of kFanOutBatch batches. Every batch of a run stays
  // alive until the run is handed on, and the next datagrams are read into
  // the objects the last run let go (and the tallies packed from a run's
  // batches): a run of 32 batches of 20 spans holds about half a megabyte,
  // as much as a core's own cache, and in the daemon, beside the compression
  // threads, that memory had left it by the time it was written again. A
  // few batches of that size per run cost the decoder about an eighth less
  // per datagram; runs of small batches stay as long as before.
  static constexpr std::size_t kFanOutBytes = std::size_t{64} << 10;

 private:
  // This service's thread, from the agent handler.
  void Deliver(jaegertracing::thrift::Batch& batch) noexcept;
  // This service's thread: hands on a batch read into a recycled object,
  // which goes back to `recycler` when its last holder lets it go.
  void Deliver(std::unique_ptr<jaegertracing::thrift::Batch> decoded,
               const std::shared_ptr<BatchRecycler>& recycler) noexcept;
  // This service's thread: a batch of `spans` spans was read into tallyRun_.
  void DeliverTally(std::uint32_t spans) noexcept;
  // This service's thread: the same, and `selected` holds what the run's
  // selection selects of it, for the selecting handlers.
  void DeliverSelected(std::unique_ptr<jaegertracing::thrift::Batch> selected,
                       std::uint32_t spans) noexcept;
  // This service's thread: a decoded batch into the selecting handlers' run,
  // when they want it.
  void Select(const BatchPtr& batch, std::size_t heldBytes) noexcept;
  // This service's thread: an object to read the next batch into, and the
  // way back for one the fast reader did not fill.
  std::unique_ptr<jaegertracing::thrift::Batch> TakeBatch();
  void KeepBatch(std::unique_ptr<jaegertracing::thrift::Batch> batch) noexcept;
  // This service's thread: gives the batches decoded so far to every
  // handler, batch after batch, in decoding order.
  void FanOut() noexcept;
  void RejectZipkinBatch();
  // This service's thread: one bad datagram's line, rate-limited; a binary
  // datagram's names its protocol.
  void LogBadDatagram(const char* what);

  // This service's thread: the datagram being decoded, released as soon as
  // its batch is decoded.
  BufferPool::SharedBuffer datagram_;
  std::shared_ptr<SpanProcessor> processor_;
  // Batch objects whose last holder let them go, taken for the next batches;
  // shared with the deleters of the batches handed out.
  std::shared_ptr<BatchRecycler> recycler_;
  // The same for the batches of OTLP requests, each a resource's spans of a
  // whole export (hundreds of spans): fewer and larger ones.
  std::shared_ptr<BatchRecycler> otlpRecycler_;
  // This service's thread: each body format's decoder (null for the
  // datagram formats), by format; each reads its requests into the batches
  // the last one swapped out of recycled objects.
  std::array<std::unique_ptr<BodyDecoder>, Scap::kFormatCount> bodyDecoders_;
  // This service's thread: the object of the last refused datagram, reused
  // for the next.
  std::unique_ptr<jaegertracing::thrift::Batch> spare_;
  // This service's thread: decoded batches not yet handed on; at most
  // kFanOutBatch, so handlers get them with little delay, and at most about
  // kFanOutBytes of held bytes (see there).
  static constexpr std::size_t kFanOutBatch = 32;
  std::vector<BatchPtr> decoded_;
  std::size_t decodedBytes_ = 0;  // HeldBytes of the batches in decoded_
  // The same for the selecting handlers, bound alike.
  std::vector<BatchPtr> selected_;
  std::size_t selectedBytes_ = 0;
  // This service's thread: the tallies of the run, every batch's in order.
  SpanTally::Run tallyRun_;
  // This service's thread: FanOut once decoded_ is full by either bound.
  void FanOutIfFull() noexcept;

  struct Handlers {
    RunHandler batches;
    Wanted wanted;
    TallyHandler tallies;
    SelectedRunHandler selected;
    Selector select;
  };
  Sorn::Mutex handlerMutex_;
  std::map<const void*, Handlers, std::less<const void*>> handlers_ GUARDED_BY(handlerMutex_);
  // This service's thread: whether this run's datagrams are made into
  // batches and into tallies, as the handlers wanted at its start.
  bool makeBatches_ = true;
  bool makeTallies_ = false;
  // This service's thread: whether the selecting handlers want batches this
  // run, under which selection (null: whole ones), and whether of every
  // service (an owner of the selection ended).
  bool selecting_ = false;
  SelectionPtr selection_;
  bool everyService_ = false;
  void NoteWants() EXCLUDES(handlerMutex_);
  void SetHandlers(const void* owner, Handlers handlers);

  DecodeCounters counters_;
  Logger logger_{"SpanProcessorService"};
  // Bad datagrams come at the sender's rate: their lines are bounded.
  Sorn::Log::LineLimiter badDatagramLines_{10, std::chrono::minutes(1)};

  struct BodyRequest {
    std::string body;
    std::vector<ReceivedDatagram> pieces;
    BodyDone done;
  };
  struct Datagram {
    BufferPool::SharedBuffer buffer;
    std::uint16_t length;
    Scap::Format format;
    std::unique_ptr<BodyRequest> body;  // set for a body (buffer empty)
  };
  void DecodeAll(std::vector<Datagram>& datagrams);
  // This service's thread.
  void DecodeBody(Scap::Format format, BodyRequest& request);
  // ProcessAll's datagrams as they wait in its lane (no body).
  struct Received {
    BufferPool::SharedBuffer buffer;
    std::uint16_t length = 0;
    Scap::Format format = Scap::Format::kJaegerAgent;
  };
  // This service's thread: the lane's datagrams, decoded as the others.
  void DecodeReceived(std::vector<Received>& received);
  std::vector<Datagram> receivedBatch_;
  // Datagrams on their way from the other threads (Process, ProcessBody)
  // and from the UDP thread (ProcessAll); declared last, so they go before
  // anything their consumer uses. Each keeps its own order.
  Inbox<Datagram> datagrams_{*this,
                             [this](std::vector<Datagram>& datagrams) { DecodeAll(datagrams); }};
  // While datagrams keep coming, the decoder looks for more every 4 ms on
  // its own instead of being woken by the UDP thread per drain (see Lane).
  // Longer than the UDP thread's pause, so that a look seldom finds nothing
  // (a millisecond, in step with the pause, left every other look empty and
  // the UDP thread waking the decoder as often as before); the statistics
  // gather for 10 ms after it anyway.
  static constexpr std::chrono::milliseconds kBusyPoll{4};
  Lane<Received> received_{*this,
                           [this](std::vector<Received>& received) { DecodeReceived(received); },
                           {},
                           Lane<Received>::kDefaultCapacity,
                           kBusyPoll};
};

// Sends the Thrift library's own error output (one line per bad message, by
// default on standard error) to the log, "Thrift" channel, rate-limited; a
// line about a binary datagram names its protocol.
// Idempotent; the SpanProcessorService constructor calls it.
void RouteThriftOutputToLog();

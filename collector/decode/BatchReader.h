#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "collector/stats/SpanSelection.h"
#include "collector/stats/SpanTally.h"
#include "collector/thrift/jaeger_types.h"

// Reads an agent's "emitBatch" datagram (Thrift compact protocol) straight
// into a batch object that is reused from datagram to datagram: no argument
// record, no virtual protocol call per field, and strings and lists refilled
// in the memory they already hold.
//
// It accepts exactly the datagrams the generated dispatch over
// DatagramTransport and DatagramProtocol (ThriftDatagram.h) delivers as an
// "emitBatch", and then leaves `batch` equal, field by field and flag by flag,
// to the batch that dispatch would deliver; that includes its quirks (fields
// skipped by type, repeated fields, the transport's message-size budget and
// the protocol's nesting limit). Everything else it refuses: any other call,
// any malformed message, an allocation failure. A refused datagram leaves
// `batch` in an unspecified but valid state, to be read by the generated code
// for the exact error.
//
// Elements that lists of recycled batches gave up when a datagram needed
// fewer of them, kept with the strings and lists they hold, so that a later
// datagram that needs more takes them instead of making and filling new ones:
// datagrams of varied shapes then cost no allocation once the elements are
// there. Bounded by element count and held bytes per kind; an element over
// either bound is simply destroyed. One thread at a time.
class BatchSpares {
 public:
  // Per kind of element; 0 keeps nothing.
  static constexpr std::size_t kMaxElements = 4096;
  static constexpr std::size_t kMaxHeldBytes = std::size_t{1} << 20;

  explicit BatchSpares(std::size_t maxElements = kMaxElements) : maxElements_(maxElements) {}

  template <typename T>
  struct Pool {
    std::vector<T> items;  // reserved to maxElements once first used: never copied
    std::size_t heldBytes = 0;
  };

  std::size_t MaxElements() const { return maxElements_; }
  Pool<jaegertracing::thrift::Span>& Spans() { return spans_; }
  Pool<jaegertracing::thrift::Tag>& Tags() { return tags_; }
  Pool<jaegertracing::thrift::Log>& Logs() { return logs_; }
  Pool<jaegertracing::thrift::SpanRef>& Refs() { return refs_; }

 private:
  std::size_t maxElements_;
  Pool<jaegertracing::thrift::Span> spans_;
  Pool<jaegertracing::thrift::Tag> tags_;
  Pool<jaegertracing::thrift::Log> logs_;
  Pool<jaegertracing::thrift::SpanRef> refs_;
};

// Any thread; the function keeps no state between calls but what it leaves
// in `spares` (which never changes what a call delivers).
bool ReadEmitBatch(const char* data, std::uint16_t length, jaegertracing::thrift::Batch& batch,
                   BatchSpares& spares);
// The same without spares to keep or take.
bool ReadEmitBatch(const char* data, std::uint16_t length, jaegertracing::thrift::Batch& batch);

// Reads the same datagrams as ReadEmitBatch and accepts exactly the same
// ones, but keeps only what counting needs: on acceptance it appends the
// batch's tally to `run` (what SpanTally::Run::Append writes of the batch
// ReadEmitBatch delivers) and sets `spans` to its span count. No string is
// copied and no element made, so it costs little more than walking the
// message. A refused datagram leaves `run` as it was. Any thread.
bool ReadEmitTally(const char* data, std::uint16_t length, SpanTally::Run& run,
                   std::uint32_t& spans);

// Reads the same datagrams as ReadEmitTally, accepts exactly the same ones
// and appends the same tally; besides, `made` tells whether the batch's
// service is one `selection` selects (or `everyService`), and then
// `selected` holds the batch's service name and, in order, those of its
// spans that `selection` selects, each equal to the span ReadEmitBatch
// delivers; nothing else of the batch (its process tags are empty). Only
// the selected spans' strings are copied. On refusal `run` is as it was and
// `selected` unspecified but valid. Any thread.
bool ReadEmitSelected(const char* data, std::uint16_t length, const SpanSelection& selection,
                      bool everyService, SpanTally::Run& run, std::uint32_t& spans,
                      jaegertracing::thrift::Batch& selected, bool& made, BatchSpares& spares);

// The heap bytes a decoded batch holds (string and list capacities), which a
// recycled batch keeps for the next datagram.
std::size_t HeldBytes(const jaegertracing::thrift::Batch& batch);

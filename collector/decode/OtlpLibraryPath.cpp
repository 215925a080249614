// The long way of an OTLP request: the bounds walk over the wire format,
// then the protobuf library's parse into its messages, then the mapping.
#include "collector/decode/detail/OtlpLibraryPath.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include "collector/decode/detail/OtlpBounds.h"
#include "collector/decode/detail/OtlpJson.h"
#include "collector/decode/detail/OtlpMapping.h"
#include "collector/otlp/trace.pb.h"
#include "collector/runtime/Logger.h"
#include "sorn/core/common/LineLimiter.h"

namespace Otlp {

namespace pb = google::protobuf;
using pylo::otlp::v1::ExportTraceServiceRequest;

namespace detail {

namespace {

using WireFormat = pb::internal::WireFormatLite;

// Field numbers of the schema stay below this: per-message counts are kept
// in a small array.
constexpr int kMaxFieldNumber = 17;

// A walk over the wire format, driven by the schema, that checks every
// bound before the library makes any message.
bool ScanMessage(pb::io::CodedInputStream& in, const pb::Descriptor& type, int nesting,
                 RequestBounds& bounds) {
  // One count per field number, fresh for each message entered, so the attributes of one span do
  // not add to those of the next.
  std::array<std::size_t, kMaxFieldNumber> counts{};
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // ReadTag gives 0 at the end of the pushed limit, but also for a malformed or zero tag; a 0
      // with bytes still left before the limit is a broken message.
      return in.BytesUntilLimit() == 0 || bounds.Fail("not a valid protobuf message");
    }
    const int number = WireFormat::GetTagFieldNumber(tag);
    const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
    // Only length-delimited fields known to the schema can hold strings or messages, so numbers
    // and unknown fields are stepped over without a bound.
    if (field == nullptr ||
        WireFormat::GetTagWireType(tag) != WireFormat::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormat::SkipField(&in, tag)) {
        return bounds.Fail("not a valid protobuf message");
      }
      continue;
    }
    std::uint32_t length = 0;
    // A length of 2^31 or more turns negative as an int, 0xFFFFFFFF into -1, and would pass the
    // comparison with the bytes left; hence the sign test first.
    if (!in.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
        static_cast<int>(length) > in.BytesUntilLimit()) {
      return bounds.Fail("a field longer than its message");
    }
    if (field->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
      if (!bounds.String(*field, length) || !in.Skip(static_cast<int>(length))) {
        return false;
      }
      continue;
    }
    // The count includes the element at hand, so the first one passes 1. The test on the number
    // keeps the index inside the array.
    if (field->is_repeated() && number < kMaxFieldNumber &&
        !bounds.Repeated(*field, ++counts[number])) {
      return false;
    }
    const pb::Descriptor& inner = *field->message_type();
    // Passed down by value, so nesting grows along one branch and siblings do not add to each
    // other.
    const int innerNesting = NestingOf(inner, nesting);
    if (!bounds.Element() || !bounds.Nesting(innerNesting)) {
      return false;
    }
    // The inner limit makes ReadTag stop where this message ends; PopLimit then gives the outer
    // one back. A failure returns without popping, as the whole walk is given up.
    const auto limit = in.PushLimit(static_cast<int>(length));
    const bool span = &inner == pylo::otlp::v1::Span::descriptor();
    if (span) bounds.EnterSpan();
    if (!ScanMessage(in, inner, innerNesting, bounds)) {
      return false;
    }
    if (span) bounds.LeaveSpan();
    in.PopLimit(limit);
  }
}

bool ReadProtobuf(std::string_view body, ExportTraceServiceRequest& request,
                  RequestBounds& bounds) {
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return bounds.Fail("the body is too large");
  }
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                              static_cast<int>(body.size()));
  // Without a limit BytesUntilLimit answers -1, and both the end test and the length test of
  // ScanMessage would fail on good input.
  in.PushLimit(static_cast<int>(body.size()));
  if (!ScanMessage(in, *request.GetDescriptor(), 0, bounds)) {
    return false;
  }
  if (!request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return bounds.Fail("not a valid ExportTraceServiceRequest (or a string is not UTF-8)");
  }
  return true;
}

}  // namespace

// The messages live in the arena and go with it on return, so ToBatches has to leave nothing in
// the result that points into them. The result is ok once the parse succeeds, even if ToBatches
// then refuses single spans.
void ReadWire(std::string_view wire, const Limits& limits, DecodeResult& result) {
  pb::Arena arena;
  auto* request = pb::Arena::CreateMessage<ExportTraceServiceRequest>(&arena);
  RequestBounds bounds(limits);
  if (!ReadProtobuf(wire, *request, bounds)) {
    result.error = bounds.Error().empty() ? "the request cannot be read" : bounds.Error();
    return;
  }
  result.ok = true;
  ToBatches(*request, bounds.Faults(), result);
}

}  // namespace detail

// JSON is first turned into wire form and then takes the same ReadWire as a protobuf body, so both
// encodings share one parse and one mapping. It meets bounds twice: the given limits in ReadJson,
// then those of WireFormLimits.
DecodeResult DecodeByLibrary(Encoding encoding, std::string_view body, const Limits& limits) {
  RouteProtobufOutputToLog();
  DecodeResult result;
  if (encoding == Encoding::kProtobuf) {
    detail::ReadWire(body, limits, result);
    return result;
  }
  detail::RequestBounds bounds(limits, true);
  std::string wire;
  if (!detail::ReadJson(body, wire, bounds)) {
    result.error = bounds.Error().empty() ? "the request cannot be read" : bounds.Error();
    return result;
  }
  detail::ReadWire(wire, detail::WireFormLimits(limits), result);
  return result;
}

// The log handler is global to the process, so it is set once however many threads decode. It is a
// plain function pointer, which is why the logger and limiter are statics inside it and not
// captures.
void RouteProtobufOutputToLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    pb::SetLogHandler([](pb::LogLevel level, const char*, int, const std::string& message) {
      static Logger logger("Protobuf");
      static Sorn::Log::LineLimiter limiter(10, std::chrono::minutes(1));
      std::uint64_t suppressed = 0;
      if (!limiter.Admit(suppressed)) {
        return;
      }
      if (suppressed > 0) {
        PYLO_LOG(logger, kWarning) << suppressed << " more protobuf message(s) were not logged.";
      }
      // Errors of the library are logged as warnings, its own warnings and below as info.
      if (level >= pb::LOGLEVEL_ERROR) {
        PYLO_LOG(logger, kWarning) << message;
      } else {
        PYLO_LOG(logger, kInfo) << message;
      }
    });
  });
}

}  // namespace Otlp

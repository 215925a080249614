#pragma once

// How the span processor decodes each capture format, one row per format
// of the list (collector/capture/ScapFormat.h): a datagram is one call of
// the Jaeger agent interface in one of Thrift's protocols; a body is a whole
// request, read into batches by a decoder of its own. A format of the list
// without its row here fails the build, naming it; the forwarder keeps its
// own rows (forward/Translate.cpp). Constant: any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/ThriftBatchBody.h"
#include "collector/decode/ZipkinDecoder.h"

// The Thrift protocol of a Jaeger agent datagram.
enum class ThriftProtocol : std::uint8_t { kCompact, kBinary };

// Reads whole bodies of one format into batches, one after another, reusing
// what the last one held. The span processor makes one of each body
// format's, used on its thread alone.
class BodyDecoder {
 public:
  virtual ~BodyDecoder() = default;
  // The decoder's own result, valid until the next call: refused whole (ok
  // false, and why), or the batches of its spans and those refused one by one.
  virtual Otlp::DecodeResult& Decode(std::string_view body) = 0;
};

struct FormatDecoding {
  // A datagram format: the protocol of its agent call.
  std::optional<ThriftProtocol> datagram = std::nullopt;
  // A body format: its decoder, made once by each span processor.
  std::unique_ptr<BodyDecoder> (*body)() = nullptr;
  // What a body is called in the decoder's lines ("OTLP request refused: ...").
  std::string_view request = {};

  static constexpr FormatDecoding Datagram(ThriftProtocol protocol) {
    FormatDecoding row;
    row.datagram = protocol;
    return row;
  }
  static constexpr FormatDecoding Body(std::unique_ptr<BodyDecoder> (*make)(),
                                       std::string_view request) {
    FormatDecoding row;
    row.body = make;
    row.request = request;
    return row;
  }
};

namespace Decoding {

template <Otlp::Encoding kEncoding>
class OtlpBody final : public BodyDecoder {
 public:
  static std::unique_ptr<BodyDecoder> Make() { return std::make_unique<OtlpBody>(); }
  Otlp::DecodeResult& Decode(std::string_view body) override {
    return decoder_.Decode(kEncoding, body);
  }

 private:
  Otlp::Decoder decoder_;
};

// A Jaeger Thrift/HTTP body: one batch, its spans taken as the agent's
// datagrams' are (none refused one by one).
class JaegerBatchBody final : public BodyDecoder {
 public:
  static std::unique_ptr<BodyDecoder> Make() { return std::make_unique<JaegerBatchBody>(); }
  Otlp::DecodeResult& Decode(std::string_view body) override {
    result_.batches.resize(1);
    result_.error.clear();
    result_.ok = reader_.Read(body, result_.batches.front(), result_.error);
    result_.spans = result_.ok ? result_.batches.front().spans.size() : 0;
    // A batch without spans has nothing to hand on.
    if (result_.spans == 0) result_.batches.clear();
    return result_;
  }

 private:
  ThriftBatchBody reader_;
  Otlp::DecodeResult result_;
};

// A Zipkin v2 span list: read whole each time (its spans are few per body,
// as the Zipkin clients batch them).
template <Zipkin::Encoding kEncoding>
class ZipkinBody final : public BodyDecoder {
 public:
  static std::unique_ptr<BodyDecoder> Make() { return std::make_unique<ZipkinBody>(); }
  Otlp::DecodeResult& Decode(std::string_view body) override {
    result_ = Zipkin::Decode(kEncoding, body);
    return result_;
  }

 private:
  Otlp::DecodeResult result_;
};

// Each format's row: defined for every format of the list, and only there.
template <Scap::Format>
struct Of;
template <>
struct Of<Scap::Format::kJaegerAgent> {
  static constexpr FormatDecoding kRow = FormatDecoding::Datagram(ThriftProtocol::kCompact);
};
template <>
struct Of<Scap::Format::kJaegerAgentBinary> {
  static constexpr FormatDecoding kRow = FormatDecoding::Datagram(ThriftProtocol::kBinary);
};
template <>
struct Of<Scap::Format::kOtlpProtobuf> {
  static constexpr FormatDecoding kRow =
      FormatDecoding::Body(&OtlpBody<Otlp::Encoding::kProtobuf>::Make, "OTLP request");
};
template <>
struct Of<Scap::Format::kOtlpJson> {
  static constexpr FormatDecoding kRow =
      FormatDecoding::Body(&OtlpBody<Otlp::Encoding::kJson>::Make, "OTLP request");
};

template <>
struct Of<Scap::Format::kJaegerBatchBinary> {
  static constexpr FormatDecoding kRow =
      FormatDecoding::Body(&JaegerBatchBody::Make, "Jaeger batch");
};

template <>
struct Of<Scap::Format::kZipkinJson> {
  static constexpr FormatDecoding kRow =
      FormatDecoding::Body(&ZipkinBody<Zipkin::Encoding::kJson>::Make, "Zipkin request");
};
template <>
struct Of<Scap::Format::kZipkinProtobuf> {
  static constexpr FormatDecoding kRow =
      FormatDecoding::Body(&ZipkinBody<Zipkin::Encoding::kProtobuf>::Make, "Zipkin request");
};

}  // namespace Decoding

inline constexpr Scap::FormatTable<FormatDecoding> kFormatDecodings =
    Scap::MakeFormatTable<FormatDecoding, Decoding::Of>();

// Each row is a datagram's or a body's, never both nor neither.
static_assert(
    [] {
      for (const FormatDecoding& row : kFormatDecodings.Rows()) {
        if (row.datagram.has_value() == (row.body != nullptr)) return false;
      }
      return true;
    }(),
    "a capture format is decoded as a datagram or as a body");

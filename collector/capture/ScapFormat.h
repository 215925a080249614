#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Layout of span-capture (".scap") files. All integers are little-endian.
//   file:   16-byte signature, 32-bit version, then records up to the end
//   record: 16-bit payload length, 8-bit format, 8-bit flags, payload
// A payload longer than a record holds (an OTLP request body) is written as
// consecutive records of its format, each but the last flagged kContinued;
// readers join them. Datagram records never have a flag set.
namespace Scap {

// Every capture format, once: its enumerator, its code (the record
// header's format byte, fixed for good once files hold it: a new format
// takes the next code, at the end), its name (log lines, tests) and what a
// record's payload holds. Whatever acts on records by their format keeps
// one row per format in a table made from this list (FormatTable below):
// the span processor's decoding (collector/decode/FormatDecoding.h) and the
// forwarder's translation and span count (forward/Translate.cpp). A format
// added here without its row there fails the build, naming it.
#define PYLO_CAPTURE_FORMATS(X)                                                                  \
  X(kJaegerAgent, 0, "jaeger_compact",                                                           \
    "one Jaeger agent datagram (compact protocol), exactly as received")                         \
  X(kJaegerAgentBinary, 1, "jaeger_binary",                                                      \
    "one Jaeger agent datagram in the binary protocol, exactly as received")                     \
  X(kOtlpProtobuf, 2, "otlp_protobuf",                                                           \
    "one OTLP trace export body in protobuf, as received (after gzip): an OTLP/HTTP body or an " \
    "OTLP/gRPC message")                                                                         \
  X(kOtlpJson, 3, "otlp_json",                                                                   \
    "one OTLP/HTTP trace export body in JSON, as received (after gzip)")                         \
  X(kJaegerBatchBinary, 4, "jaeger_batch_binary",                                                \
    "one Jaeger Thrift/HTTP body (a Batch in the binary protocol), as received (after gzip)")    \
  X(kZipkinJson, 5, "zipkin_json", "one Zipkin v2 span list in JSON, as received (after gzip)")  \
  X(kZipkinProtobuf, 6, "zipkin_protobuf",                                                       \
    "one Zipkin v2 span list in protobuf (zipkin.proto3 ListOfSpans), as received (after gzip)")

enum class Format : std::uint8_t {
#define PYLO_SCAP_FORMAT_ENUM(id, code, name, what) id = code,
  PYLO_CAPTURE_FORMATS(PYLO_SCAP_FORMAT_ENUM)
#undef PYLO_SCAP_FORMAT_ENUM
};

// The list's formats in its order, and their names.
inline constexpr std::array kFormats = {
#define PYLO_SCAP_FORMAT_VALUE(id, code, name, what) Format::id,
    PYLO_CAPTURE_FORMATS(PYLO_SCAP_FORMAT_VALUE)
#undef PYLO_SCAP_FORMAT_VALUE
};
inline constexpr std::size_t kFormatCount = kFormats.size();
inline constexpr std::array<std::string_view, kFormatCount> kFormatNames = {
#define PYLO_SCAP_FORMAT_NAME(id, code, name, what) std::string_view(name),
    PYLO_CAPTURE_FORMATS(PYLO_SCAP_FORMAT_NAME)
#undef PYLO_SCAP_FORMAT_NAME
};

// Codes are the formats' places in the list, so that a table indexed by
// code has no hole and a code past the list is no format.
static_assert(
    [] {
      for (std::size_t i = 0; i < kFormatCount; ++i) {
        if (static_cast<std::size_t>(kFormats[i]) != i) return false;
      }
      return true;
    }(),
    "capture format codes are 0, 1, 2, ... in the list's order");

// Whether a format byte read from a file is one of the list's: one a newer
// writer or damage left is not, and whoever reads it refuses it by that.
constexpr bool IsKnown(Format format) { return static_cast<std::size_t>(format) < kFormatCount; }

// The format's name ("otlp_json"), or "unknown" for a byte of none.
constexpr std::string_view FormatName(Format format) {
  return IsKnown(format) ? kFormatNames[static_cast<std::size_t>(format)] : "unknown";
}

// One row of type Row for each format, indexed by format: Of<F>::kRow for
// each F of the list. A consumer declares the template, leaves it
// undefined, and defines it for every format:
//
//   template <Scap::Format> struct Translation;
//   template <> struct Translation<Scap::Format::kOtlpJson> {
//     static constexpr TranslationRow kRow{...};
//   };
//   inline constexpr Scap::FormatTable<TranslationRow> kTranslations =
//       Scap::MakeFormatTable<TranslationRow, Translation>();
//
// so that a format without its row fails the build with "implicit
// instantiation of undefined template 'Translation<Scap::Format::kNew>'".
template <typename Row>
class FormatTable {
 public:
  constexpr explicit FormatTable(const std::array<Row, kFormatCount>& rows) : rows_(rows) {}
  // The row of a format of the list, or null for a byte of none.
  constexpr const Row* Find(Format format) const {
    return IsKnown(format) ? &rows_[static_cast<std::size_t>(format)] : nullptr;
  }
  constexpr const std::array<Row, kFormatCount>& Rows() const { return rows_; }

 private:
  std::array<Row, kFormatCount> rows_;
};

template <typename Row, template <Format> class Of>
consteval FormatTable<Row> MakeFormatTable() {
#define PYLO_SCAP_FORMAT_ROW(id, code, name, what) Row(Of<Format::id>::kRow),
  return FormatTable<Row>(
      std::array<Row, kFormatCount>{PYLO_CAPTURE_FORMATS(PYLO_SCAP_FORMAT_ROW)});
#undef PYLO_SCAP_FORMAT_ROW
}

// The record header's flags byte (4th byte; 0 in every record but these).
inline constexpr std::uint8_t kContinued = 1;  // the next record continues this payload

// The most payload bytes one record holds.
inline constexpr std::size_t kMaxRecordPayload = 65535;

inline constexpr std::array<unsigned char, 16> kSignature = {
    0x6E, 0x3C, 0xB9, 0x83, 0x5B, 0xDD, 0x4F, 0x3B, 0x91, 0x80, 0x55, 0x89, 0xE3, 0xD4, 0xF5, 0xDA};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 20;
inline constexpr std::size_t kRecordHeaderSize = 4;

// A record's header as read: its payload's length, its format and whether
// the next record continues the payload. The one reading of that layout.
struct RecordHeader {
  std::size_t length = 0;
  Format format = Format::kJaegerAgent;
  bool continued = false;
};
inline RecordHeader ReadRecordHeader(const unsigned char* header) {
  return {.length = static_cast<std::size_t>(header[0] | header[1] << 8),
          .format = static_cast<Format>(header[2]),
          .continued = (header[3] & kContinued) != 0};
}

}  // namespace Scap

#pragma once

// The parsed request head of one HTTP/1.1 request and the read-only views
// over it. Everything points into the record's own 4096-byte buffer; no name
// or value is copied. A record is made per request head on the API thread and
// shared by the head reader, the body framing and the request object.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sorn/http/detail/Header.h"
#include "sorn/http/parser/PicoHttpParser.h"

namespace Sorn::Transport::PicoHttp {

inline constexpr std::size_t kHeadBufferSize = 4096;
inline constexpr std::size_t kMaxHeaders = 64;

namespace ServerDetail {

struct Request {
  std::string_view method;  // lower-cased in place once the head is complete
  std::string_view path;
  int minorVersion = 0;
  std::array<phr_header, kMaxHeaders> headers{};
  std::size_t numHeaders = kMaxHeaders;
  std::array<char, kHeadBufferSize> buffer{};
  uint64_t contentLength = 0;
  bool chunked = false;
  bool hasContentLength = false;
  bool keepAlive = true;
  bool hasExpect = false;
  bool expectContinue = false;
};

}  // namespace ServerDetail

using RequestPtr = std::shared_ptr<ServerDetail::Request>;

// Parses the first length bytes of buffer into request (method, path, minor
// version, headers, numHeaders); lastLength is what the previous call on the
// same bytes examined. Returns the head length, -1 (malformed, or more than
// 64 header lines) or -2 (incomplete).
int ParseRequestHead(const char* buffer, std::size_t length, ServerDetail::Request& request,
                     std::size_t lastLength);

// Decodes chunked data in place; length becomes the decoded length. Returns
// the library's result: bytes left after the last chunk, -2 (more needed) or -1.
ssize_t DecodeChunked(phr_chunked_decoder& decoder, char* buffer, std::size_t& length);

// True when a continuation line (obs-fold) continues one of the headers that
// decide where a message ends or how it is handled: content-length,
// transfer-encoding, connection, expect (any case). Run before NormalizeHeaders,
// which gives continuation lines their header's name.
bool HasFoldedFramingHeader(const phr_header* headers, std::size_t count);

// Lower-cases the names in place, gives every continuation line the name of
// the header before it, and sorts the records stably by name (byte order).
void NormalizeHeaders(phr_header* headers, std::size_t count);

class Header final : public Sorn::Transport::Header {
 public:
  std::string_view Name() const override { return name; }
  std::string_view Value() const override { return value; }
  std::string_view name;
  std::string_view value;
};

// ":method", ":path", then the (normalised) header records. Holds the record,
// so the views it hands out stay valid as long as the range lives. The header
// returned by Front is overwritten by the next Front.
class HeaderRequestRange final : public HeaderRange {
 public:
  explicit HeaderRequestRange(std::shared_ptr<const ServerDetail::Request> request);
  const Sorn::Transport::Header& Front() override;
  void Next() override;
  bool AtEnd() const override;
  void Reset() override;

 private:
  std::shared_ptr<const ServerDetail::Request> request_;
  int position_ = 0;
  const phr_header* current_;
  const phr_header* end_;
  Header header_;
  std::string_view rememberedName_;
};

}  // namespace Sorn::Transport::PicoHttp

namespace Sorn::Transport {

class TransportMessage {
 public:
  virtual ~TransportMessage() = default;
};

}  // namespace Sorn::Transport

namespace Sorn::Transport::Http {

class HttpMessage : public TransportMessage {};

class HttpRequest : public HttpMessage {
 public:
  // The embedded range, reset; valid while the request object lives.
  virtual HeaderRange& CurrentHeaders() = 0;
  // A new range with its own position that keeps the request's data alive.
  virtual std::shared_ptr<HeaderRange> Headers() const = 0;
};

}  // namespace Sorn::Transport::Http

namespace Sorn::Transport::PicoHttp {

class HttpRequest final : public Sorn::Transport::Http::HttpRequest {
 public:
  static std::shared_ptr<HttpRequest> Create(RequestPtr request);
  explicit HttpRequest(RequestPtr request);

  HeaderRange& CurrentHeaders() override;
  std::shared_ptr<HeaderRange> Headers() const override;
  const ServerDetail::Request& Record() const { return *request_; }

 private:
  RequestPtr request_;
  HeaderRequestRange range_;
};

}  // namespace Sorn::Transport::PicoHttp

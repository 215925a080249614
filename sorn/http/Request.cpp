/*
 * Turns the raw bytes of a request head into views and serves them as an ordered list of headers.
 * ParseRequestHead fills the record. HasFoldedFramingHeader has to see the records before
 * NormalizeHeaders, which gives continuation lines a name and so hides them from it.
 * HeaderRequestRange then walks method, path and records, sharing ownership of the record its
 * views point into.
 */
#include "sorn/http/Request.h"

#include <algorithm>

#include "sorn/http/detail/Text.h"

namespace Sorn::Transport::PicoHttp {

int ParseRequestHead(const char* buffer, std::size_t length, ServerDetail::Request& request,
                     std::size_t lastLength) {
  // Capacity going in, number of headers found coming out: a retry after an incomplete head must
  // start from the full capacity again.
  request.numHeaders = kMaxHeaders;
  const char* method = nullptr;
  std::size_t methodLength = 0;
  const char* path = nullptr;
  std::size_t pathLength = 0;
  const int result = phr_parse_request(buffer, length, &method, &methodLength, &path, &pathLength,
                                       &request.minorVersion, request.headers.data(),
                                       &request.numHeaders, lastLength);
  // On -1 or -2 the method and path views keep what they held before.
  if (result > 0) {
    request.method = std::string_view(method, methodLength);
    request.path = std::string_view(path, pathLength);
  }
  return result;
}

// The decoder carries its place in the chunk framing from one call to the next, so one body needs
// the same decoder throughout.
ssize_t DecodeChunked(phr_chunked_decoder& decoder, char* buffer, std::size_t& length) {
  return phr_decode_chunked(&decoder, buffer, &length);
}

bool HasFoldedFramingHeader(const phr_header* headers, std::size_t count) {
  std::string_view name;
  for (std::size_t i = 0; i < count; ++i) {
    // An empty name marks a continuation line. The last real name is kept, so a second or third
    // continuation in a row is still checked against its header.
    if (headers[i].name_len != 0) {
      name = std::string_view(headers[i].name, headers[i].name_len);
      continue;
    }
    for (std::string_view framing :
         {"content-length", "transfer-encoding", "connection", "expect"}) {
      if (EqualsIgnoreCaseAscii(name, framing)) return true;
    }
  }
  return false;
}

void NormalizeHeaders(phr_header* headers, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    phr_header& h = headers[i];
    // Going forwards lets a run of continuations pass the name along, already in lower case.
    if (h.name_len == 0 && i > 0) {
      h.name = headers[i - 1].name;
      h.name_len = headers[i - 1].name_len;
      continue;
    }
    // The names point into the record's own writable buffer.
    ToLowerAscii(const_cast<char*>(h.name), h.name_len);
  }
  // Stability keeps repeated headers in arrival order and folded lines behind their header: B, its
  // continuation, A becomes a, b, b.
  std::stable_sort(headers, headers + count, [](const phr_header& a, const phr_header& b) {
    return std::string_view(a.name, a.name_len) < std::string_view(b.name, b.name_len);
  });
}

// The end is fixed here from numHeaders, so the head must be parsed before a range is made.
HeaderRequestRange::HeaderRequestRange(std::shared_ptr<const ServerDetail::Request> request)
    : request_(std::move(request)),
      current_(request_->headers.data()),
      end_(request_->headers.data() + request_->numHeaders) {}

const Sorn::Transport::Header& HeaderRequestRange::Front() {
  if (position_ == 0) {
    header_.name = kMethodKey;
    header_.value = request_->method;
  } else if (position_ == 1) {
    header_.name = kPathKey;
    header_.value = request_->path;
  } else {
    if (current_->name != nullptr) {
      rememberedName_ = std::string_view(current_->name, current_->name_len);
    }
    header_.name = rememberedName_;
    header_.value = std::string_view(current_->value, current_->value_len);
  }
  return header_;
}

void HeaderRequestRange::Next() {
  // The record pointer stays on the first record until both pseudo-headers are passed.
  if (position_ < 2) {
    ++position_;
  } else {
    ++current_;
  }
}

bool HeaderRequestRange::AtEnd() const { return position_ == 2 && current_ == end_; }

void HeaderRequestRange::Reset() {
  position_ = 0;
  current_ = request_->headers.data();
}

std::shared_ptr<HttpRequest> HttpRequest::Create(RequestPtr request) {
  return std::make_shared<HttpRequest>(std::move(request));
}

HttpRequest::HttpRequest(RequestPtr request) : request_(request), range_(std::move(request)) {}

// One embedded range serves all callers: a second call rewinds the range the first one returned.
HeaderRange& HttpRequest::CurrentHeaders() {
  range_.Reset();
  return range_;
}

std::shared_ptr<HeaderRange> HttpRequest::Headers() const {
  return std::make_shared<HeaderRequestRange>(request_);
}

}  // namespace Sorn::Transport::PicoHttp

#pragma once

// A request stream over bytes in memory, for the body layers without a
// socket: each read returns the next piece (at most the buffer's size; the
// rest stays for the next read), then end of file. Completions run inside
// the first read's call, one after another. Bytes given back are read first.

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "sorn/http/BodyStreams.h"
#include "sorn/http/detail/Errors.h"

namespace HttpTest {

class MemoryStream final : public Sorn::Transport::PicoHttp::PicoHttpDetail::RequestStream {
 public:
  explicit MemoryStream(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}

  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override {
    ++reads;
    queued_.emplace_back(buffer, std::move(handler));
    // A read that a completion asks for runs once that completion returned,
    // not inside it: a body layer that reads again from its completion (a
    // chunked body of framing only) would otherwise nest a frame per read,
    // as deep as the body is long.
    if (serving_) return;
    serving_ = true;
    while (!queued_.empty()) {
      auto [next, done] = std::move(queued_.front());
      queued_.pop_front();
      Serve(next, done);
    }
    serving_ = false;
  }
  std::error_code Unread(const char* data, std::size_t size) override {
    pieces_.emplace_front(data, size);
    return {};
  }
  // What is still unread, in order.
  std::string Rest() const {
    std::string rest;
    for (const auto& p : pieces_) rest += p;
    return rest;
  }

  int reads = 0;

 private:
  void Serve(boost::asio::mutable_buffer buffer, ReadHandler& handler) {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    if (pieces_.empty()) {
      handler(static_cast<std::error_code>(boost::system::error_code(
                  boost::asio::error::eof, boost::asio::error::get_misc_category())),
              0);
      return;
    }
    std::string& front = pieces_.front();
    const std::size_t n = std::min(front.size(), buffer.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(0, n);
    handler({}, n);
  }

  std::deque<std::string> pieces_;
  std::deque<std::pair<boost::asio::mutable_buffer, ReadHandler>> queued_;
  bool serving_ = false;
};

struct BodyRead {
  std::string body;
  std::error_code error;  // the failure, or none after the end of the body
};

// Reads stream to its end as the transaction does: reads of at most size
// bytes, the end of body or end of file as the normal end, more than limit
// bytes as "message too long".
inline BodyRead ReadWholeBody(Sorn::Transport::PicoHttp::PicoHttpDetail::RequestStream& stream,
                              uint64_t limit, std::size_t size = 512) {
  namespace Http = Sorn::Transport::Http;
  BodyRead out;
  std::vector<char> buffer(size);
  for (;;) {
    std::error_code ec;
    std::size_t n = 0;
    bool called = false;
    stream.AsyncReadSome(boost::asio::buffer(buffer), [&](std::error_code e, std::size_t got) {
      ec = e;
      n = got;
      called = true;
    });
    if (!called) {
      out.error = std::make_error_code(std::errc::operation_in_progress);
      return out;
    }
    out.body.append(buffer.data(), n);
    if (out.body.size() > limit) {
      out.error = Http::Error::MakeErrorCode(Http::Error::kMessageTooLong);
      return out;
    }
    if (ec == Http::Error::MakeErrorCode(Http::Error::kEndOfBody) ||
        Sorn::Transport::PicoHttp::PicoHttpDetail::IsEndOfFile(ec)) {
      return out;
    }
    if (ec) {
      out.error = ec;
      return out;
    }
    if (n == 0) return out;
  }
}

}  // namespace HttpTest

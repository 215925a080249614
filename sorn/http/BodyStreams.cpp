/*
 * Reads a request body through stacked streams, each of which asks an inner stream for bytes and
 * passes the result to a handler. The lowest one reads the connection; the others send the
 * continue response first, count down a fixed length, or decode chunks. The normal end of a body
 * is reported as an error code of its own, while a connection that closes too early becomes an
 * incomplete-body error. Bytes taken beyond what a reader needed go back through Unread and are
 * served again first. Callbacks keep a plain pointer to their stream, so it must outlive a pending
 * read.
 */
#include "sorn/http/BodyStreams.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "sorn/http/Request.h"
#include "sorn/http/detail/Errors.h"

namespace Sorn::Transport::PicoHttp::PicoHttpDetail {

namespace {

std::error_code EndOfBody() { return Http::Error::MakeErrorCode(Http::Error::kEndOfBody); }

// Serves bytes given back to a layer; true when there were any.
bool ServeUnread(std::string& unread, boost::asio::mutable_buffer buffer,
                 RequestStream::ReadHandler& handler) {
  if (unread.empty()) return false;
  const std::size_t n = std::min(unread.size(), buffer.size());
  std::memcpy(buffer.data(), unread.data(), n);
  // Removed before the handler runs, because the handler may start the next read on this layer.
  // With 10 bytes held and room for 4, 4 are served and 6 stay.
  unread.erase(0, n);
  handler({}, n);
  return true;
}

}  // namespace

bool IsEndOfFile(const std::error_code& ec) {
  // Converted to the standard type once, in the same way as the codes the connection stream passes
  // up, so value and category both compare equal.
  static const std::error_code eof =
      boost::system::error_code(boost::asio::error::eof, boost::asio::error::get_misc_category());
  return ec == eof;
}

void ConnectionRequestStream::AsyncReadSome(boost::asio::mutable_buffer buffer,
                                            ReadHandler handler) {
  // Body bytes that came with the head are served at once: a body reader
  // takes at least 4 KiB a read, so this recurses at most a few times.
  if (const std::size_t n = connection_->TakePutback(buffer)) {
    handler({}, n);
    return;
  }
  connection_->async_read_some(
      buffer, [h = std::move(handler)](boost::system::error_code ec, std::size_t n) {
        h(static_cast<std::error_code>(ec), n);
      });
}

std::error_code ConnectionRequestStream::Unread(const char* data, std::size_t size) {
  return connection_->Unread(data, size);
}

void AsyncExpectContinueStream::AsyncReadSome(boost::asio::mutable_buffer buffer,
                                              ReadHandler handler) {
  if (!continuePending_) {
    inner_->AsyncReadSome(buffer, std::move(handler));
    return;
  }
  // The inner read starts only when the write is done, since a client may hold its body back until
  // it sees this response.
  boost::asio::async_write(*connection_, boost::asio::buffer(kContinue.data(), kContinue.size()),
                           [this, inner = inner_, buffer, h = std::move(handler)](
                               boost::system::error_code ec, std::size_t) mutable {
                             // Cleared before the error check, so the response is not sent a
                             // second time even after a failed write.
                             continuePending_ = false;
                             if (ec) {
                               h(static_cast<std::error_code>(ec), 0);
                               return;
                             }
                             inner->AsyncReadSome(buffer, std::move(h));
                           });
}

void AsyncHttpBodyStream::AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  // Ends without touching the inner stream, where a read could wait for bytes that never come or
  // take those of the next request.
  if (remaining_ == 0) {
    handler(EndOfBody(), 0);
    return;
  }
  // With 100 bytes remaining and a 4096-byte buffer only 100 are asked for, so nothing behind the
  // body is consumed.
  const std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), remaining_));
  inner_->AsyncReadSome(boost::asio::buffer(buffer.data(), size),
                        [this, h = std::move(handler)](std::error_code ec, std::size_t n) {
                          // Some bytes are still due at this point, as a remaining count of zero
                          // returned earlier, so a closed connection means a truncated body.
                          if (ec && IsEndOfFile(ec)) {
                            h(PicoHttp::Error::MakeErrorCode(PicoHttp::Error::kIncompleteBody), 0);
                            return;
                          }
                          // The cap keeps the unsigned count from wrapping below zero.
                          remaining_ -= std::min<uint64_t>(n, remaining_);
                          h(ec, n);
                        });
}

std::error_code AsyncHttpBodyStream::Unread(const char* data, std::size_t size) {
  // Only the body's own bytes can come back here.
  remaining_ += size;
  return inner_->Unread(data, size);
}

AsyncHttpChunkedBodyStream::AsyncHttpChunkedBodyStream(RequestStreamPtr inner, uint64_t limit)
    : inner_(std::move(inner)), limit_(limit) {
  // Makes the decoder swallow the trailer lines and the final blank line; otherwise they would
  // count as bytes behind the body and be handed back to the inner stream.
  decoder_.consume_trailer = 1;
}

void AsyncHttpChunkedBodyStream::AsyncReadSome(boost::asio::mutable_buffer buffer,
                                               ReadHandler handler) {
  // Checked before finished_, so bytes given back after the last chunk are still delivered ahead
  // of the end.
  if (ServeUnread(unread_, buffer, handler)) return;
  if (finished_) {
    handler(EndOfBody(), 0);
    return;
  }
  ReadRaw(buffer, std::move(handler));
}

std::error_code AsyncHttpChunkedBodyStream::Unread(const char* data, std::size_t size) {
  // These are decoded bytes, so they stay in this layer and not in the inner one, which carries
  // chunk framing. They go in front because they precede what is still waiting, and decoded_ stays
  // as it is since they were counted once.
  unread_.insert(0, data, size);
  return {};
}

void AsyncHttpChunkedBodyStream::ReadRaw(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  inner_->AsyncReadSome(
      buffer, [this, buffer, h = std::move(handler)](std::error_code ec, std::size_t n) mutable {
        OnRaw(buffer, std::move(h), ec, n);
      });
}

void AsyncHttpChunkedBodyStream::OnRaw(boost::asio::mutable_buffer buffer, ReadHandler handler,
                                       std::error_code ec, std::size_t n) {
  if (ec) {
    if (IsEndOfFile(ec)) ec = PicoHttp::Error::MakeErrorCode(PicoHttp::Error::kIncompleteBody);
    handler(ec, 0);
    return;
  }
  char* data = static_cast<char*>(buffer.data());
  // Goes in as the raw size and comes out as the payload size; decoding happens in place in the
  // caller's buffer.
  std::size_t decoded = n;
  const ssize_t result = DecodeChunked(decoder_, data, decoded);
  if (result == -1) {
    handler(PicoHttp::Error::MakeErrorCode(PicoHttp::Error::kChunkParse), 0);
    return;
  }
  decoded_ += decoded;
  if (result >= 0) {
    // Bytes behind the body lie right after the payload. If 20 raw bytes hold a 15-byte chunked
    // body with the payload "hello", decoded is 5, result is 5, and the 5 bytes from offset 5 go
    // back to the inner stream.
    const std::size_t left = std::min<std::size_t>(static_cast<std::size_t>(result), n - decoded);
    if (left > 0 && inner_->Unread(data + decoded, left)) {
      handler(Http::Error::MakeErrorCode(Http::Error::kMessageTooLong), 0);
      return;
    }
    finished_ = true;
    // Payload that came with the last chunk is delivered now, and the next read reports the end.
    if (decoded == 0) {
      handler(EndOfBody(), 0);
    } else {
      handler({}, decoded);
    }
    return;
  }
  // The size of the chunk being read (or its digits so far, never more than
  // the final size) against what the limit still allows: no sum can wrap.
  if (decoded_ > limit_ || decoder_.bytes_left_in_chunk > limit_ - decoded_) {
    // With a limit of 100 and 60 bytes decoded, a chunk with 50 bytes to come is refused at once,
    // as only 40 are left.
    handler(Http::Error::MakeErrorCode(Http::Error::kMessageTooLong), 0);
    return;
  }
  // A read may bring just the size digits "1a"; the decoder remembers them, so the whole buffer
  // can be filled anew.
  if (decoded == 0) {
    // Only chunk framing so far: a read without error carries data.
    ReadRaw(buffer, std::move(handler));
    return;
  }
  handler({}, decoded);
}

}  // namespace Sorn::Transport::PicoHttp::PicoHttpDetail

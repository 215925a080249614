#pragma once

// The connection stream of one accepted API connection: a stream socket (TCP
// or a local one) whose
// every read and write has its own inactivity deadline (TimeoutBaseStream),
// under a put-back buffer that later readers are served from first
// (AsyncPutbackStream). Operations start and complete on the connection's
// event loop (the API thread). The stream's mutex still guards the socket,
// its two timers and its open state: the loop's completions hold that state
// past the stream, and the stream's last owner may let it go on another
// thread (a call's result callback, which carries its connection, is let go
// where the call completed: the stream thread, a verifier's), whose
// destructor then closes the socket and cancels the timers while the loop
// may be in one of those completions.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/http/detail/ConnectionLimiter.h"

namespace Sorn::Asio {

struct IOTimeouts {
  std::chrono::nanoseconds read;
  std::chrono::nanoseconds write;
};

// "20 minutes", "1 minutes and 30 seconds", "1 milliseconds", ...
std::string DurationToString(std::chrono::nanoseconds duration);

class TimeoutBaseStream {
 public:
  // Accepts from a TCP acceptor and from a local one alike.
  using Socket = boost::asio::generic::stream_protocol::socket;
  using executor_type = boost::asio::io_context::executor_type;

  TimeoutBaseStream(boost::asio::io_context& io, IOTimeouts timeouts);
  ~TimeoutBaseStream();
  TimeoutBaseStream(const TimeoutBaseStream&) = delete;
  TimeoutBaseStream& operator=(const TimeoutBaseStream&) = delete;

  // For the accept and the options set right after it, before the
  // connection is served; every other use goes through the operations below
  // (not checked: nothing else can reach the stream yet).
  Socket& GetSocket() NO_THREAD_SAFETY_ANALYSIS { return data_->socket; }
  executor_type get_executor() { return data_->io.get_executor(); }
  const IOTimeouts& GetTimeouts() const { return timeouts_; }

  // The caller as the kernel reported it when a local listener accepted the
  // connection (SO_PEERCRED); unset on every other connection. Set once by
  // the accept loop before the first read, read by each request after.
  void SetPeerCredentials(const Core::PeerCredentials& peer) { peer_ = peer; }
  const std::optional<Core::PeerCredentials>& GetPeerCredentials() const { return peer_; }

  // handler(boost::system::error_code, std::size_t). After a close the read
  // reports end of file and the write EPIPE, both with 0 bytes.
  template <typename MutableBuffers, typename Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    Sorn::MutexLock lock(data_->mutex);
    Arm(&Data::readDeadline, timeouts_.read);
    data_->socket.async_read_some(
        buffers, [data = data_, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                    std::size_t n) mutable {
          Finish(*data, &Data::readDeadline, ec, n, boost::asio::error::eof);
          h(ec, n);
        });
  }

  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    Sorn::MutexLock lock(data_->mutex);
    Arm(&Data::writeDeadline, timeouts_.write);
    data_->socket.async_write_some(
        buffers, [data = data_, h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                                    std::size_t n) mutable {
          Finish(*data, &Data::writeDeadline, ec, n, boost::asio::error::broken_pipe);
          h(ec, n);
        });
  }

  // A write that never waits: what the socket takes at once (the error
  // would_block when it takes nothing). The socket is non-blocking.
  template <typename ConstBuffers>
  std::size_t TryWriteSome(const ConstBuffers& buffers, boost::system::error_code& ec) {
    Sorn::MutexLock lock(data_->mutex);
    if (data_->closed) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    return data_->socket.write_some(buffers, ec);
  }

  // Closes the socket (pending operations complete) and frees the
  // connection's place in the limiter.
  boost::system::error_code Close();
  void CloseIgnoringError() { Close(); }
  boost::system::error_code Shutdown(Socket::shutdown_type what);
  bool IsOpen() const;

  // The connection's place among the open connections (may stay unset).
  void AttachSlot(std::unique_ptr<ConnectionLimiter::Slot> slot);
  // Between requests or not (for the limiter's choice of whom to close).
  void SetIdle(bool idle);
  // The connection's place, for its deadlines and queued answer bytes; null
  // when none was attached. Lives as long as this stream.
  ConnectionLimiter::Slot* GetSlot() const;

 private:
  // The deadline of the operation pending in one direction (the largest
  // time point when none is), and the timer that checks it.
  struct Deadline {
    explicit Deadline(boost::asio::io_context& context) : timer(context) {}
    boost::asio::steady_timer timer;
    boost::asio::steady_timer::time_point at = boost::asio::steady_timer::time_point::max();
    bool waiting = false;
  };
  struct Data {
    explicit Data(boost::asio::io_context& context)
        : io(context), socket(context), readDeadline(context), writeDeadline(context) {}
    boost::asio::io_context& io;
    Sorn::Mutex mutex;
    Socket socket GUARDED_BY(mutex);
    Deadline readDeadline GUARDED_BY(mutex);
    Deadline writeDeadline GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
    std::unique_ptr<ConnectionLimiter::Slot> slot GUARDED_BY(mutex);
  };
  using TimerMember = Deadline Data::*;

  void Arm(TimerMember timer, std::chrono::nanoseconds timeout) REQUIRES(data_->mutex);
  static void Wait(const std::shared_ptr<Data>& data, TimerMember timer) REQUIRES(data->mutex);
  static void Finish(Data& data, TimerMember timer, boost::system::error_code& ec, std::size_t& n,
                     boost::system::error_code afterClose) EXCLUDES(data.mutex);
  static boost::system::error_code CloseLocked(Data& data) REQUIRES(data.mutex);

  IOTimeouts timeouts_;
  std::shared_ptr<Data> data_;
  std::optional<Core::PeerCredentials> peer_;
  // The attached slot, read without the lock: a request asks for it some
  // ten times, and it never changes once attached (before the first read).
  std::atomic<ConnectionLimiter::Slot*> slotSeen_{nullptr};
};

class AsyncPutbackStream {
 public:
  using executor_type = TimeoutBaseStream::executor_type;

  AsyncPutbackStream(boost::asio::io_context& io, IOTimeouts timeouts) : next_(io, timeouts) {}

  TimeoutBaseStream& Next() { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Put-back bytes first (the handler is posted, never run inside the call),
  // else a timed socket read. One read at a time.
  template <typename MutableBuffer, typename Handler>
  void async_read_some(const MutableBuffer& buffer, Handler&& handler) {
    const std::size_t waiting = putback_.size();
    if (waiting == 0) {
      next_.async_read_some(buffer, std::forward<Handler>(handler));
      return;
    }
    const std::size_t n = boost::asio::buffer_copy(buffer, putback_.data());
    putback_.consume(n);
    boost::asio::post(get_executor(), [h = std::forward<Handler>(handler), n]() mutable {
      h(boost::system::error_code(), n);
    });
  }

  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Copies put-back bytes into buffer at once (none when there are none).
  std::size_t TakePutback(const boost::asio::mutable_buffer& buffer) {
    const std::size_t n = boost::asio::buffer_copy(buffer, putback_.data());
    putback_.consume(n);
    return n;
  }
  // Appends bytes that the next read returns first.
  std::error_code Putback(const char* data, std::size_t size);
  // Puts bytes back ahead of those already waiting (bytes a reader took but
  // did not use).
  std::error_code Unread(const char* data, std::size_t size);
  std::size_t PutbackSize() const { return putback_.size(); }

  boost::system::error_code Close() { return next_.Close(); }
  void CloseIgnoringError() { next_.Close(); }
  boost::system::error_code Shutdown(TimeoutBaseStream::Socket::shutdown_type what) {
    return next_.Shutdown(what);
  }

 private:
  TimeoutBaseStream next_;
  boost::asio::streambuf putback_;
};

using ConnectionStream = AsyncPutbackStream;
using ConnectionPtr = std::shared_ptr<ConnectionStream>;

}  // namespace Sorn::Asio

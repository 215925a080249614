/*
 * Sends buffers over a TCP connection opened on demand and discarded on failure. Send checks the
 * kept Connection, replaces it if needed, then writes. Connect and Write each start one
 * asynchronous operation, and RunFor drives the private event loop until it ends or the deadline
 * passes, so the caller blocks meanwhile. Outcomes travel in an error_code, and failure lines go
 * through the owner's limiter.
 */
#include "farwind/detail/TcpClient.h"

#include <poll.h>

#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "collector/runtime/Service.h"

// One connection with its own event loop, run only inside an operation on
// the calling thread until the operation completes or the deadline passes.
class TcpClient::Connection {
 public:
  Connection(TcpClient& owner, std::chrono::milliseconds deadline)
      : owner_(owner), socket_(io_), deadline_(deadline) {}
  ~Connection() {
    // The overload with an error code does not throw, as a destructor must not.
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void Connect(const std::string& host, std::uint16_t port, boost::system::error_code& ec) {
    boost::asio::ip::tcp::resolver resolver(io_);
    const auto addresses = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      LogFailure("Cannot resolve hostname " + EscapeControlBytes(host) + ": " + ec.message());
      return;
    }
    bool done = false;
    // Tries the resolved addresses in turn; one deadline covers them all together, not each.
    boost::asio::async_connect(
        socket_, addresses,
        [&](const boost::system::error_code& result, const boost::asio::ip::tcp::endpoint&) {
          ec = result;
          done = true;
        });
    RunFor(done, ec);
    if (ec) {
      LogFailure("Cannot connect to " + EscapeControlBytes(host) + ":" + std::to_string(port) +
                 ": " + ec.message());
    }
  }

  void Write(std::string_view data, boost::system::error_code& ec) {
    bool done = false;
    // Completes only when the whole buffer is written or an error occurs, so a short write is not
    // taken for success.
    boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                             [&](const boost::system::error_code& result, std::size_t) {
                               ec = result;
                               done = true;
                             });
    RunFor(done, ec);
    if (ec) LogFailure("Cannot write to socket: " + ec.message());
  }

  // Ready for reading (data, end of stream, reset) or in error.
  bool IsReadable() {
    // A zero timeout only looks and does not wait. A failed poll returns -1, which also counts as
    // readable and gets the connection replaced.
    pollfd entry{socket_.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
  }

  std::string Describe() const {
    boost::system::error_code ec;
    // A peer that has gone may leave no endpoint to read; an empty one is printed then.
    auto local = socket_.local_endpoint(ec);
    if (ec) local = {};
    auto remote = socket_.remote_endpoint(ec);
    if (ec) remote = {};
    std::ostringstream text;
    text << "TCP<" << local << ", " << remote << ">";
    return text.str();
  }

 private:
  void RunFor(const bool& done, boost::system::error_code& ec) {
    // A loop that ran out of work stays stopped, and without this the next run would return at
    // once.
    io_.restart();
    io_.run_for(deadline_);
    if (done) return;
    LogFailure("Operation timed out after " + std::to_string(deadline_.count()) + " ms");
    // Closing aborts the operation; its handler must run before the
    // caller's locals go away.
    boost::system::error_code ignored;
    socket_.close(ignored);
    io_.restart();
    io_.run();
    // Set last, over the abort error the handler has just stored.
    ec = boost::asio::error::timed_out;
  }

  void LogFailure(const std::string& line) { owner_.LogFailure(line); }

  TcpClient& owner_;
  // Declared before socket_, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds deadline_;
};

TcpClient::TcpClient(std::string host, std::uint16_t port, std::chrono::milliseconds deadline)
    : host_(std::move(host)), port_(port), deadline_(deadline) {}

TcpClient::~TcpClient() = default;

void TcpClient::LogFailure(const std::string& line) {
  std::uint64_t suppressed = 0;
  if (!failureLines_.Admit(suppressed)) return;
  if (suppressed == 0) {
    PYLO_LOG(GetDefaultLogger(), kError) << line;
  } else {
    PYLO_LOG(GetDefaultLogger(), kError)
        << line << " (" << suppressed << " similar lines left out)";
  }
}

SendResult TcpClient::Send(std::string_view data) {
  if (data.empty()) return SendResult::kNothing;
  // Checked before writing because a write to a connection the peer has closed can still succeed
  // locally, and the buffer would be lost unnoticed.
  if (socket_ && socket_->IsReadable()) {
    PYLO_LOG(logger_, kWarning) << "Closing readable socket: " << socket_->Describe();
    socket_.reset();
  }
  boost::system::error_code ec;
  if (!socket_) {
    socket_ = std::make_unique<Connection>(*this, deadline_);
    socket_->Connect(host_, port_, ec);
    if (ec) {
      socket_.reset();
      return SendResult::kConnectFailed;
    }
  }
  socket_->Write(data, ec);
  if (ec) {
    // Part of the buffer may be out; on a new connection the next buffer cannot run on from a
    // half-sent line.
    socket_.reset();
    return SendResult::kWriteFailed;
  }
  return SendResult::kSent;
}

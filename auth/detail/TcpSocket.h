#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "sorn/core/common/Mutex.h"

class TcpSocket;
class SocketBudget;

// The severity of a failed operation's line in an exchange with this budget
// (none: error).
int FailureSeverity(const std::shared_ptr<SocketBudget>& budget);

// What bounds a whole exchange over one or more sockets, however the peer
// paces its bytes: one expiry for all their operations together, and a stop
// that another thread may call to end the operation in progress at once.
// Shared between the exchange's sockets and its owner; any thread.
class SocketBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // The exchange may take total from now. quiet: a background exchange
  // whose owner reports its failure in words of its own; the sockets' and
  // the client's lines about it are written at debug level, not error.
  explicit SocketBudget(std::chrono::seconds total, bool quiet = false)
      : total_(total), expiry_(Clock::now() + total), quiet_(quiet) {}
  SocketBudget(const SocketBudget&) = delete;
  SocketBudget& operator=(const SocketBudget&) = delete;

  std::chrono::seconds Total() const { return total_; }
  bool Quiet() const { return quiet_; }
  Clock::time_point Expiry() const { return expiry_; }
  // Ends the operation in progress on every socket of the exchange; later
  // operations fail at once.
  void Stop();
  bool Stopped() const;

 private:
  friend class TcpSocket;
  void Attach(TcpSocket* socket);
  void Detach(TcpSocket* socket);

  const std::chrono::seconds total_;
  const Clock::time_point expiry_;
  const bool quiet_;
  mutable Sorn::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<TcpSocket*> sockets_ GUARDED_BY(mutex_);
};

// A blocking TCP client connection whose every operation ends within a
// deadline, and within the budget of its exchange when it has one. It owns a private event loop
// that runs only inside an operation, on the calling thread: Connect, Write and Read start the
// asynchronous call and run the loop until it completes or the deadline passes, when the connection
// is closed and the operation reports operation_aborted. Failures are written to the default logger
// at severity error. One thread at a time; the owner does not reuse a socket after a failure.
class TcpSocket {
 public:
  static constexpr std::chrono::seconds kDefaultDeadline{30};

  TcpSocket() : TcpSocket(kDefaultDeadline) {}
  explicit TcpSocket(std::chrono::seconds deadline, std::shared_ptr<SocketBudget> budget = nullptr);
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves the host (synchronously, not bounded by the deadline) and
  // connects to the first address that accepts. ec is cleared on success.
  void Connect(const std::string& host, uint16_t port, boost::system::error_code& ec);
  // Sends every byte; returns the count sent.
  std::size_t Write(std::string_view data, boost::system::error_code& ec);
  // One receive of at most size bytes: returns as soon as any byte arrived.
  // A peer that closed the connection gives 0 and the end-of-file error.
  std::size_t Read(void* buffer, std::size_t size, boost::system::error_code& ec);

  int NativeHandle() { return socket_.native_handle(); }
  boost::asio::ip::tcp::endpoint LocalEndpoint(boost::system::error_code& ec) const {
    return socket_.local_endpoint(ec);
  }
  boost::asio::ip::tcp::endpoint RemoteEndpoint(boost::system::error_code& ec) const {
    return socket_.remote_endpoint(ec);
  }
  std::chrono::seconds GetDeadline() const { return deadline_; }

 private:
  friend class SocketBudget;
  // Runs the loop until the operation's handler set done or the deadline
  // (or the budget's expiry or stop) came first.
  void RunFor(const bool& done);
  // Any thread: closes the socket on its own loop, which ends the operation
  // in progress, or the next one before it waits.
  void PostClose();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::seconds deadline_;
  std::shared_ptr<SocketBudget> budget_;
};

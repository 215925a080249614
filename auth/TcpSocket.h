#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// A blocking TCP client connection whose every operation ends within a
// deadline. It owns a private event loop that runs only inside an operation,
// on the calling thread: Connect, Write and Read start the asynchronous call
// and run the loop until it completes or the deadline passes, when the
// connection is closed and the operation reports operation_aborted.
// Failures are written to the default logger at severity error.
// One thread at a time; the owner does not reuse a socket after a failure.
class TcpSocket {
 public:
  static constexpr std::chrono::seconds kDefaultDeadline{30};

  TcpSocket() : TcpSocket(kDefaultDeadline) {}
  explicit TcpSocket(std::chrono::seconds deadline);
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
  // Runs the loop until the operation's handler set done or the deadline passed.
  void RunFor(const bool& done);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::seconds deadline_;
};

#include "auth/TcpSocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

TcpSocket::TcpSocket(std::chrono::seconds deadline) : socket_(io_), deadline_(deadline) {}

TcpSocket::~TcpSocket() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TcpSocket::Connect(const std::string& host, uint16_t port, boost::system::error_code& ec) {
  const std::string service = std::to_string(port);
  boost::asio::ip::tcp::resolver resolver(io_);
  const auto addresses = resolver.resolve(host, service, ec);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Cannot resolve hostname " << host << ": " << ec.message();
    return;
  }
  bool done = false;
  boost::asio::async_connect(
      socket_, addresses,
      [&ec, &done](const boost::system::error_code& result, const boost::asio::ip::tcp::endpoint&) {
        ec = result;
        done = true;
      });
  RunFor(done);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Cannot connect to " << host << ":" << service << ": " << ec.message();
  }
}

std::size_t TcpSocket::Write(std::string_view data, boost::system::error_code& ec) {
  bool done = false;
  std::size_t written = 0;
  boost::asio::async_write(
      socket_, boost::asio::buffer(data.data(), data.size()),
      [&ec, &done, &written](const boost::system::error_code& result, std::size_t n) {
        ec = result;
        written = n;
        done = true;
      });
  RunFor(done);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Cannot write to socket: " << ec.message();
  }
  return written;
}

std::size_t TcpSocket::Read(void* buffer, std::size_t size, boost::system::error_code& ec) {
  bool done = false;
  std::size_t received = 0;
  socket_.async_read_some(
      boost::asio::buffer(buffer, size),
      [&ec, &done, &received](const boost::system::error_code& result, std::size_t n) {
        ec = result;
        received = n;
        done = true;
      });
  RunFor(done);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Cannot read from socket: " << ec.message();
  }
  return received;
}

void TcpSocket::RunFor(const bool& done) {
  io_.restart();
  io_.run_for(deadline_);
  if (done) {
    return;
  }
  PYLO_LOG(GetDefaultLogger(), kError)
      << "Operation timed out after " << deadline_.count() << " seconds";
  // Closing aborts the pending operation (a connect over several addresses
  // stops too); its handler must run before the caller's locals go away.
  boost::system::error_code ignored;
  socket_.close(ignored);
  io_.restart();
  io_.run();
}

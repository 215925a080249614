#include "auth/detail/TcpSocket.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/Mutex.h"

int FailureSeverity(const std::shared_ptr<SocketBudget>& budget) {
  return budget && budget->Quiet() ? kDebug : kError;
}

void SocketBudget::Stop() {
  Sorn::MutexLock lock(mutex_);
  stopped_ = true;
  for (TcpSocket* socket : sockets_) socket->PostClose();
}

bool SocketBudget::Stopped() const {
  Sorn::MutexLock lock(mutex_);
  return stopped_;
}

void SocketBudget::Attach(TcpSocket* socket) {
  Sorn::MutexLock lock(mutex_);
  sockets_.push_back(socket);
  if (stopped_) socket->PostClose();
}

void SocketBudget::Detach(TcpSocket* socket) {
  Sorn::MutexLock lock(mutex_);
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
}

TcpSocket::TcpSocket(std::chrono::seconds deadline, std::shared_ptr<SocketBudget> budget)
    : socket_(io_), deadline_(deadline), budget_(std::move(budget)) {
  if (budget_) budget_->Attach(this);
}

TcpSocket::~TcpSocket() {
  // Detached first: no close is posted to a loop that is going away.
  if (budget_) budget_->Detach(this);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TcpSocket::PostClose() {
  boost::asio::post(io_, [this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
}

void TcpSocket::Connect(const std::string& host, uint16_t port, boost::system::error_code& ec) {
  const std::string service = std::to_string(port);
  boost::asio::ip::tcp::resolver resolver(io_);
  const auto addresses = resolver.resolve(host, service, ec);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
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
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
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
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
        << "Cannot write to socket: " << ec.message();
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
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
        << "Cannot read from socket: " << ec.message();
  }
  return received;
}

void TcpSocket::RunFor(const bool& done) {
  const auto ownExpiry = std::chrono::steady_clock::now() + deadline_;
  const bool budgeted = budget_ && budget_->Expiry() < ownExpiry;
  io_.restart();
  // A close posted by the budget's stop runs in here and ends the operation.
  io_.run_until(budgeted ? budget_->Expiry() : ownExpiry);
  if (done) {
    return;
  }
  if (budget_ && budget_->Stopped()) {
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Operation stopped";
  } else if (budgeted) {
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
        << "Exchange timed out after " << budget_->Total().count() << " seconds";
  } else {
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
        << "Operation timed out after " << deadline_.count() << " seconds";
  }
  // Closing aborts the pending operation (a connect over several addresses
  // stops too); its handler must run before the caller's locals go away.
  boost::system::error_code ignored;
  socket_.close(ignored);
  io_.restart();
  io_.run();
}

#pragma once

// Delivers buffers of lines to one collector endpoint over plain TCP. It
// connects on the first non-empty send, keeps the connection between sends,
// replaces a connection the collector has closed (or written to) before the
// next write, and drops the connection on any error. No retry, no queue: a
// buffer that cannot be delivered is lost. Every socket operation ends
// within the deadline (name resolution is the system resolver's).
// One thread at a time: the sender that owns it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/runtime/Logger.h"
#include "farwind/ExportCounters.h"
#include "sorn/core/common/LineLimiter.h"

class TcpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{std::chrono::seconds(30)};

  TcpClient(std::string host, std::uint16_t port,
            std::chrono::milliseconds deadline = kDefaultDeadline);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // The whole buffer or nothing (a failed write may have sent a part).
  SendResult Send(std::string_view data);

  bool IsConnected() const { return socket_ != nullptr; }

 private:
  class Connection;

  // Connect and write failures: the collector's being away must not flood
  // the log, whatever the batch rate.
  void LogFailure(const std::string& line);

  std::unique_ptr<Connection> socket_;
  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds deadline_;
  Logger logger_{"FarwindTcpClient"};
  Sorn::Log::LineLimiter failureLines_{10, std::chrono::minutes(1)};
};

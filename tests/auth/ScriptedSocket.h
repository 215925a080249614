#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "auth/detail/TcpSocket.h"

// A stand-in for TcpSocket that hands out scripted pieces, one per Read (cut
// to the reader's buffer), so a test decides exactly where reads split a
// response; after the script, reads give end of file. The script is shared
// by every socket the client makes (the client makes them itself).
class ScriptedSocket {
 public:
  static inline std::deque<std::string> script;
  static inline std::string written;
  static inline int connects = 0;

  static void Reset() {
    script.clear();
    written.clear();
    connects = 0;
  }

  ScriptedSocket(std::chrono::seconds, const std::shared_ptr<SocketBudget>&) {}

  void Connect(const std::string&, uint16_t, boost::system::error_code& ec) {
    ++connects;
    ec = {};
  }
  std::size_t Write(std::string_view data, boost::system::error_code& ec) {
    written += data;
    ec = {};
    return data.size();
  }
  std::size_t Read(void* buffer, std::size_t size, boost::system::error_code& ec) {
    if (script.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::string& piece = script.front();
    const std::size_t n = std::min(size, piece.size());
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) {
      script.pop_front();
    }
    ec = {};
    return n;
  }
};

#pragma once

// The admin listener: GET /health (also /) and GET /metrics over the same
// HTTP server code, bounds and deadlines as the API, on a thread and loop of
// its own ("pylo-admin"), so that however busy the API thread is, a scrape
// or a health check is answered. Few connections, short deadlines, no
// request bodies; no token (it listens on loopback by default).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "admin/detail/Sources.h"
#include "collector/runtime/Logger.h"
#include "door/HttpDoor.h"
#include "sorn/http/ResourceHandler.h"

namespace Admin {

struct Health {
  bool ok = false;
  std::string document;  // the JSON answer
};

class AdminServer {
 public:
  // Connections open at most; the oldest idle one makes room for a new one.
  static constexpr std::size_t kMaxConnections = 16;
  // A whole request head, and a whole answer.
  static constexpr std::chrono::seconds kHeadDeadline{5};
  static constexpr std::chrono::seconds kAnswerDeadline{30};
  // The statistics thread counts as stalled when its loop has not turned for this long
  // (the default of stallAfter: well above StatsService::kBeatInterval).
  static constexpr std::chrono::seconds kStallAfter{10};
  // How often the capture directory is checked, and how old a check /health may use.
  static constexpr std::chrono::seconds kProbeInterval{5};
  static constexpr std::chrono::seconds kProbeMaxAge{1};

  // Main thread: makes the server; nothing listens yet.
  AdminServer(std::string address, std::uint16_t port, Sources sources,
              std::chrono::steady_clock::duration stallAfter = kStallAfter);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Main thread: binds the address and port (logged); false when it cannot.
  bool Listen();
  // Main thread, after Listen: starts the admin thread.
  void Start();
  // The bound port (for a configured 0 in tests), after Listen.
  std::uint16_t GetPort() const;

  // Admin thread (or before Start): the health of every part.
  Health CheckHealth();

 private:
  Sorn::Transport::PicoHttp::Resource Route(std::string_view path, bool head);
  // Checks that a capture file can be made, unless the last check is younger than maxAge.
  void ProbeCapture(std::chrono::steady_clock::duration maxAge);
  void ProbeLoop();

  Logger logger_{"AdminServer"};
  std::shared_ptr<const Sources> sources_;
  const std::chrono::steady_clock::duration stallAfter_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Admin thread: the last check of the capture directory.
  std::chrono::steady_clock::time_point lastProbe_{};
  bool probed_ = false;
  bool captureWritable_ = true;
  std::string captureError_;
  // Last: it goes first.
  std::unique_ptr<HttpDoor> door_;
};

// Tries to make (and at once forget) a file of one byte in the directory:
// empty when it can, else why not.
std::string ProbeDirectory(const std::string& directory);

}  // namespace Admin

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/detail/ApiSettings.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace Sorn::Transport::PicoHttp {
class TcpServer;
class UnixServer;
class UnixSocketFile;
class ServerCounters;
}  // namespace Sorn::Transport::PicoHttp

namespace Sorn {
class DoorState;
}

class StatsService;
class SpanProcessorService;

// Where the API tells the admin listener how its doors stand (each may be
// null): its TCP listener per family, the local socket, and the identity
// provider its certificate cache fetches from.
struct ApiDoors {
  std::shared_ptr<Sorn::DoorState> ipv4;
  std::shared_ptr<Sorn::DoorState> ipv6;
  std::shared_ptr<Sorn::DoorState> local;
  std::shared_ptr<Sorn::DoorState> identityProvider;
};

// The local administration socket ("/localApi/socketPath", "/localApi/group").
struct LocalApiSettings {
  // Empty: no local socket.
  std::string socketPath{DeclaredText(DeclaredKey<kApiKeys, "/localApi/socketPath">().defaultJson)};
  // The group that may connect besides root (mode 0660); empty: 0600.
  std::string group;
  // Told about the bound socket file, so that a clean stop removes it.
  std::shared_ptr<Sorn::Transport::PicoHttp::UnixSocketFile> file;
};

// The API service: its own event loop, run by the API thread, which builds it
// on its stack. It holds its loop, its "SornService" logger and the HTTP
// server on port 6832 (listening once constructed) with the local socket
// beside it; the statistics, export
// and metadata services are assembled here as they are built.
// Construction and Run on the API thread; Stop from any thread.
class SornService : public Service {
 public:
  static constexpr uint16_t kApiPort = ::kApiPort;

  SornService(std::shared_ptr<StatsService> stats,
              std::shared_ptr<SpanProcessorService> spanProcessor, int32_t reverseProxyPort,
              Service& mainLoop, LocalApiSettings local = {},
              std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters = {},
              ApiDoors doors = {});
  ~SornService();

  Logger& GetLogger() { return logger_; }

 private:
  Logger logger_{"SornService"};
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<SpanProcessorService> spanProcessor_;
  std::shared_ptr<Sorn::Transport::PicoHttp::TcpServer> server_;
  std::shared_ptr<Sorn::Transport::PicoHttp::UnixServer> localServer_;
};

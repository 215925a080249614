#pragma once

// The shell every HTTP door on TCP shares (the admin port, OTLP/HTTP, and
// the doors to come): a loop of its own, the house's HTTP server on it with
// the door's bounds, the thread that runs the loop, and the door's state
// for /health. The door itself brings its bounds, its request handling and
// its log lines. Main thread for everything but Loop's work.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/runtime/ListenSettings.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/Server.h"

class JsonConfig;
struct ConfigKey;

// The two keys of a listener: the port (an integer key declared 0 to 65535)
// and the address, checked as the listener itself will resolve it
// (ListenAddress.h), so that a name the start accepts is one it listens on;
// a name that does not resolve is a fault. The address is not looked at
// when the port is 0.
ListenSettings ReadListenSettings(const JsonConfig& config, const ConfigKey& addressKey,
                                  const ConfigKey& portKey);

// A door's connection keys (ConnectionKeys): a share of 0 read as a
// quarter of the cap, at least 1.
ConnectionLimits ReadConnectionLimits(const JsonConfig& config, const ConfigKey& capKey,
                                      const ConfigKey& perPeerKey, const ConfigKey& idleKey);

// The port of a listener for the start's check that no two share one
// (none when its port is 0), on the addresses it will listen on.
void AddListenPort(ComponentPorts& ports, const ConfigKey& portKey, const ListenSettings& settings);

// A door that takes spans from whoever connects (no TLS, no token) warns,
// at the start and in `--check-config`, when its address reaches beyond
// the loopback: anyone on that network may then write spans into the
// capture files and on to the backend. `name` is the door's ("OTLP/gRPC").
void WarnWhenBeyondLoopback(const JsonConfig& config, const ConfigKey& portKey,
                            std::string_view name, const ListenSettings& settings);

class HttpDoor {
 public:
  // Makes the server on the door's loop; nothing listens yet. logger: the
  // server's lines (the door's channel, through LoggerEx). config's
  // address is set from settings (a port of 0 listens on one the kernel
  // picks: whether 0 means no door is the door's own affair). state: the
  // door's, if it has one on /health, set by Listen.
  HttpDoor(ThreadName thread, ListenSettings settings, std::shared_ptr<Sorn::Log::Logger> logger,
           Sorn::Transport::PicoHttp::ServerConfig config,
           const Sorn::Transport::PicoHttp::HeadHandlerFactory& handler,
           std::shared_ptr<Sorn::DoorState> state = nullptr);
  // Stops the loop and waits for the thread; then the listener goes before
  // the loop it was made on, whatever the order of the owner's members,
  // and its connections still queued go with the loop.
  ~HttpDoor();
  HttpDoor(const HttpDoor&) = delete;
  HttpDoor& operator=(const HttpDoor&) = delete;

  // Binds the address and port; false when it cannot (the state is then
  // down with ListenFailureText as its reason). Where the address stands
  // for one listener per family and only one of them binds, the door
  // serves on it (true) and its state is down with the other's reason.
  bool Listen();
  // The door's lines around Listen, the same for every door: an error
  // naming what is not served, the line saying where it listens, and a
  // warning when it listens on one address of two.
  struct ListenLines {
    std::string_view failing;    // "The admin listener"
    std::string_view listening;  // "Admin listener"
    std::string_view lost;       // "/health and /metrics are not served"
    std::string_view serves;     // "/health, /metrics"
  };
  bool Listen(Logger& logger, const ListenLines& lines);
  // After Listen: starts the thread.
  void Start();
  // Stops the loop and waits for the thread (also when it had not reached
  // its loop yet); nothing the server took is handled after it.
  void Stop();

  // The bound port (for a configured 0 in tests), after Listen.
  std::uint16_t GetPort() const;
  // After a failed Listen: why ("IPv4 127.0.0.1:4318: Address already in use").
  std::string ListenFailureText() const;
  const ListenSettings& Settings() const { return settings_; }
  Service& Loop() { return service_; }
  const Sorn::Transport::PicoHttp::TcpServer& Server() const { return *server_; }
  const std::shared_ptr<Sorn::DoorState>& State() const { return state_; }

 private:
  ThreadName thread_;
  ListenSettings settings_;
  std::shared_ptr<Sorn::DoorState> state_;
  Service service_;
  // The state its listen gave, on /health (after Listen, or once accepting
  // works again).
  void SetListenState();

  std::shared_ptr<Sorn::Transport::PicoHttp::TcpServer> server_;
  LoopEnd end_;
  // Which family's listener cannot accept now; on the door's loop.
  bool acceptFailing4_ = false;
  bool acceptFailing6_ = false;
};

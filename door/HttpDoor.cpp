/*
 * Reads a door's listen address, port and connection limits from the configuration, and runs an
 * HTTP server on an io_context and thread of the door's own. The free functions work on settings
 * alone, before any door exists, and treat port 0 as a door that is switched off. The door itself
 * is built, then bound by Listen, then run by Start; Stop ends the loop and the destructor calls
 * it too. What binding gave and whether accepting works both end up in the shared DoorState, when
 * there is one.
 */
#include "door/HttpDoor.h"

#include <algorithm>
#include <utility>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/JsonConfig.h"
#include "sorn/http/ListenAddress.h"

ListenSettings ReadListenSettings(const JsonConfig& config, const ConfigKey& addressKey,
                                  const ConfigKey& portKey) {
  ListenSettings settings;
  settings.port = static_cast<std::uint16_t>(ReadKey<std::uint64_t>(config, portKey));
  settings.address = ReadKey<std::string>(config, addressKey);
  // With port 0 the address is never resolved, so a bad address on a door that is off raises no
  // fault.
  if (settings.port == 0) return settings;
  const auto resolved = Sorn::Transport::PicoHttp::ResolveListenAddress(settings.address);
  if (resolved.addresses.empty()) {
    config.Fault(kError, "Key `" + std::string(addressKey.key) +
                             "` must be an IPv4 or IPv6 address or a host name that resolves, "
                             "not `" +
                             settings.address + "` (" + resolved.error + ")." +
                             (settings.address == "localhost"
                                  ? " /etc/hosts should name 127.0.0.1 and ::1 localhost."
                                  : ""));
  }
  return settings;
}

ConnectionLimits ReadConnectionLimits(const JsonConfig& config, const ConfigKey& capKey,
                                      const ConfigKey& perPeerKey, const ConfigKey& idleKey) {
  ConnectionLimits limits;
  limits.cap = static_cast<std::size_t>(ReadKey<std::uint64_t>(config, capKey));
  limits.perPeer = static_cast<std::size_t>(ReadKey<std::uint64_t>(config, perPeerKey));
  // 0 means a quarter of the cap, rounded up and at least 1: a cap of 10 gives 13 / 4 = 3, and a
  // cap of 0 gives 1.
  if (limits.perPeer == 0) limits.perPeer = std::max<std::size_t>(1, (limits.cap + 3) / 4);
  limits.idle = std::chrono::seconds(ReadKey<std::uint64_t>(config, idleKey));
  return limits;
}

void AddListenPort(ComponentPorts& ports, const ConfigKey& portKey,
                   const ListenSettings& settings) {
  if (settings.port == 0) return;
  ports.push_back({portKey.key, "", true, settings.port,
                   Sorn::Transport::PicoHttp::ResolveListenAddress(settings.address).addresses});
}

void WarnWhenBeyondLoopback(const JsonConfig& config, const ConfigKey& portKey,
                            std::string_view name, const ListenSettings& settings) {
  if (settings.port == 0) return;
  const auto resolved = Sorn::Transport::PicoHttp::ResolveListenAddress(settings.address);
  const auto open = std::find_if(resolved.addresses.begin(), resolved.addresses.end(),
                                 [](const auto& a) { return !a.is_loopback(); });
  if (open == resolved.addresses.end()) return;
  const std::string addressKey = AddressKeyOf(portKey.key);
  config.Warn("Key `" + addressKey + "` is `" + settings.address + "`: the " + std::string(name) +
              " door on port " + std::to_string(settings.port) + " listens on " +
              open->to_string() +
              ", beyond the loopback, with no TLS and no token check: anyone who can reach that "
              "address may send spans.");
}

HttpDoor::HttpDoor(ThreadName thread, ListenSettings settings,
                   std::shared_ptr<Sorn::Log::Logger> logger,
                   Sorn::Transport::PicoHttp::ServerConfig config,
                   const Sorn::Transport::PicoHttp::HeadHandlerFactory& handler,
                   std::shared_ptr<Sorn::DoorState> state)
    : thread_(thread), settings_(std::move(settings)), state_(std::move(state)) {
  // Read from settings_, because the parameter was moved from above. config is the door's own copy
  // and must be complete before the server is made from it.
  config.address = settings_.address;
  // While a listener cannot accept (descriptors run out) the door is down
  // on /health with the reason; once it accepts again it shows what its
  // listen gave. On the door's loop, which ends before the door.
  if (state_) {
    config.acceptWatch = [this](bool v6, bool failing, const std::string& why) {
      (v6 ? acceptFailing6_ : acceptFailing4_) = failing;
      if (failing) {
        // One family failing is enough to show the door down.
        state_->Set(Sorn::DoorState::Status::kDown,
                    "cannot accept connections (" + why + "); tried again every 0.5 s");
      } else if (!acceptFailing4_ && !acceptFailing6_) {
        // Only when neither family is failing any more: if IPv4 recovers while IPv6 still fails,
        // the state stays down.
        SetListenState();
      }
    };
  }
  server_ = std::make_shared<Sorn::Transport::PicoHttp::TcpServer>(
      service_.GetIoContext(), settings_.port, nullptr, Sorn::Asio::Enqueuer{}, std::move(logger),
      nullptr, config, handler);
}

HttpDoor::~HttpDoor() {
  Stop();
  // Released after the loop's thread has ended and while service_, whose io_context it was made
  // with, still exists.
  server_.reset();
}

bool HttpDoor::Listen(Logger& logger, const ListenLines& lines) {
  if (!Listen()) {
    PYLO_LOG(logger, kError) << lines.failing << " cannot listen on " << settings_.address
                             << " port " << settings_.port << " (" << ListenFailureText()
                             << "): " << lines.lost << ".";
    return false;
  }
  PYLO_LOG(logger, kInfo) << lines.listening << " on " << settings_.address << " port " << GetPort()
                          << " (" << lines.serves << ").";
  // Listening succeeded, yet a failure text remains when part of the address could not be bound;
  // the door serves with the rest.
  if (const std::string failed = ListenFailureText(); !failed.empty()) {
    PYLO_LOG(logger, kWarning) << lines.failing << " listens on " << settings_.address
                               << " only in part (" << failed << ").";
  }
  return true;
}

bool HttpDoor::Listen() {
  using Status = Sorn::DoorState::Status;
  // A true result is the failure here, the reverse of what this method returns.
  if (server_->Listen()) {
    if (state_) state_->Set(Status::kDown, ListenFailureText());
    return false;
  }
  SetListenState();
  return true;
}

// Runs from Listen and again from the accept watch on recovery, so a family that failed to bind
// shows as down again rather than up.
void HttpDoor::SetListenState() {
  using Status = Sorn::DoorState::Status;
  if (!state_) return;
  // A name such as "localhost" stands for a listener of each family: one
  // that could not bind is named on /health while the other serves. An
  // address the host does not have (IPv6 switched off on the loopback) is
  // absent, as the UDP door's sockets are, and fails nothing.
  const auto failed = [](const boost::system::error_code& ec) {
    return ec && ec != boost::system::errc::address_not_available &&
           ec != boost::asio::error::address_family_not_supported;
  };
  if (failed(server_->ListenResult4()) || failed(server_->ListenResult6())) {
    state_->Set(Status::kDown, ListenFailureText());
  } else {
    state_->Set(Status::kUp);
  }
}

void HttpDoor::Start() {
  end_ = StartLoopThread(thread_, [this] { service_.Run(); });
}

void HttpDoor::Stop() {
  // A stop that comes before the thread reaches Run (a SIGTERM right after
  // the start) still ends it: the wait below always ends.
  service_.Stop();
  // A door that was never started has no thread to wait for, as when it is destroyed after a
  // failed Listen.
  if (end_.HasThread()) end_.Wait();
}

// ListenResult4 is true when IPv4 failed, and the IPv6 endpoint then gives the port. With both
// families bound, the IPv4 one is reported.
std::uint16_t HttpDoor::GetPort() const {
  return server_->ListenResult4() ? server_->Endpoint6().port() : server_->Endpoint4().port();
}

std::string HttpDoor::ListenFailureText() const { return server_->ListenFailureText(); }

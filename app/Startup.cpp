#include "app/detail/Startup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "api/ApiDoor.h"
#include "api/MetadataInterfaces.h"
#include "app/detail/ConfigKeys.h"
#include "app/detail/DescriptorBudget.h"
#include "app/detail/ServiceUser.h"
#include "collector/intake/UdpDoor.h"
#include "collector/logfiles/FileLog.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

void ExitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void InstallTerminateHandler() {
  // The channel of the default logger; made now, not while the process ends.
  static Logger* const terminateLogger = [] {
    auto* logger = new Logger("Default");
    ConsoleToo(*logger);
    return logger;
  }();
  std::set_terminate([] {
    PYLO_LOG(*terminateLogger, kInfo) << "Terminating application.";
    ExitProcess(1);
  });
}

void SetUpLogging(const LogSettings& settings) {
  // Every sink below filters by this level (the console, once another sink
  // takes over, by a stricter one).
  SetMostVerboseSinkLevel(settings.level);
  if (settings.syslog) {
    InitSyslog(settings.level);
  } else if (!settings.directory.empty()) {
    // Replaces the console sink, but for errors.
    InitFileLog(settings.directory, settings.level, settings.maxFileSize, settings.maxFileNum);
  } else {
    // No sink configured: the lines stay on standard error, filtered by the level.
    InitConsoleLog(settings.level);
  }
}

int CheckConfiguration(const std::string& path) {
  std::vector<std::string> faults;
  {
    const JsonConfig config(path, JsonConfig::OnFault::kCollect);
    if (config.Loaded()) {
      // The start's own readers and checks, in the start's order.
      const LogSettings log = ReadLogSettings(config);
      CheckLogSettings(config, log);
      const Settings settings = ReadSettings(config);
      CheckSettings(config, settings);
      // What the service's user must read and write in; as root, tried as
      // that user.
      std::vector<ServiceFolder> folders{
          {"/spanCapture/directory", settings.road.capture.directory, true}};
      if (!log.syslog && !log.directory.empty()) {
        folders.push_back({"/fileLog/directory", log.directory, false});
      }
      CheckAsServiceUser(config, StartFiles(settings), folders);
      // The start's descriptor plan, under this process's limit (the unit's
      // LimitNOFILE is the service's).
      if (rlimit limits{}; getrlimit(RLIMIT_NOFILE, &limits) == 0) {
        if (const std::string shortfall = PlanDescriptors(settings, limits.rlim_cur).Shortfall();
            !shortfall.empty()) {
          config.Warn(shortfall);
        }
      }
    }
    faults = config.Faults();
    // What the start warns of (a key it ignores, a value it changes) fails
    // no check either.
    for (const std::string& warning : config.Warnings()) {
      std::fprintf(stderr, "pylo: warning: %s\n", EscapeControlBytes(warning).c_str());
    }
  }
  for (std::string& fault : CheckMetadataFiles()) {
    faults.push_back(std::move(fault));
  }
  for (const std::string& fault : faults) {
    std::fprintf(stderr, "pylo: %s\n", EscapeControlBytes(fault).c_str());
  }
  if (!faults.empty()) {
    return 1;
  }
  std::printf("pylo: %s and the API metadata files are valid.\n", path.c_str());
  return 0;
}

void CheckLogSettings(const JsonConfig& config, const LogSettings& log) {
  if (log.syslog || log.directory.empty()) return;
  if (const std::string fault = LogDirectoryFault(log.directory); !fault.empty()) {
    config.Fault(kError, "Key `/fileLog/directory`: " + fault, GetDefaultLogger());
  }
}

namespace {

using boost::asio::ip::address;

// Two addresses a socket each could not both bind with one port: the same
// one, or one that is its family's every address (IPv6 sockets are v6-only).
bool Overlap(const address& a, const address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  return a == b || a.is_unspecified() || b.is_unspecified();
}

// Every component's ports, in the list's order; a clash names the later
// port's key with the earlier's.
void CheckPorts(const JsonConfig& config, const ComponentPorts& ports) {
  for (std::size_t i = 1; i < ports.size(); ++i) {
    const ComponentPort& port = ports[i];
    for (std::size_t j = 0; j < i; ++j) {
      const ComponentPort& other = ports[j];
      if (other.tcp != port.tcp || other.port != port.port) continue;
      const address* shared = nullptr;
      for (const address& a : port.addresses) {
        for (const address& b : other.addresses) {
          if (!shared && Overlap(a, b)) shared = a.is_unspecified() ? &b : &a;
        }
      }
      if (!shared) continue;
      const std::string whose = other.key.empty()
                                    ? std::string(other.named)
                                    : "the " + std::string(port.tcp ? "TCP" : "UDP") +
                                          " port of `" + std::string(other.key) + "` too";
      config.Fault(kError, "Key `" + std::string(port.key) + "` is " + std::to_string(port.port) +
                               ", " + whose + ", on " + shared->to_string() +
                               ": each door needs a port of its own.");
      break;
    }
  }
}

// A TCP door listens on what it can of its addresses, and is down only
// when it can listen on none (a UDP socket that cannot bind is absent, the
// others serve). So each TCP door's addresses are bound, on a port the
// kernel picks and released at once, as its own bind would meet them (the
// port itself may be taken or freed by then); one that binds none is a
// fault of its address key. Ended, the service manager starts it again.
void CheckAddresses(const JsonConfig& config, const ComponentPorts& ports) {
  for (const ComponentPort& port : ports) {
    // The API's fixed port has no address key: it listens on every address.
    const std::string key = AddressKeyOf(port.key);
    if (!port.tcp || key.empty() || port.addresses.empty()) continue;
    int error = 0;
    for (const address& a : port.addresses) {
      const boost::asio::ip::tcp::endpoint at(a, 0);
      const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int failed = fd < 0 ? errno : ::bind(fd, at.data(), at.size()) != 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      if (failed == 0) {
        error = 0;
        break;
      }
      if (error == 0) error = failed;
    }
    if (error == 0) continue;
    config.Fault(
        kError, "Key `" + key + "`: cannot listen on " + port.addresses.front().to_string() + ": " +
                    std::strerror(error) +
                    (error == EADDRNOTAVAIL ? " (no address of this host; one that comes up later "
                                              "needs the service started after it)."
                                            : "."));
  }
}

}  // namespace

ComponentPorts OwnPorts(const Settings& settings) {
  ComponentPorts ports;
  ForEachComponent([&](const auto& component, auto index) {
    if (component.ports) {
      component.ports(std::get<decltype(index)::value>(settings.components), settings.road, ports);
    }
  });
  return ports;
}

void CheckSettings(const JsonConfig& config, const Settings& settings) {
  Road::CheckSettings(config, settings.road);
  ForEachComponent([&](const auto& component, auto index) {
    if (component.check)
      component.check(config, std::get<decltype(index)::value>(settings.components));
  });
  const ComponentPorts ports = OwnPorts(settings);
  CheckPorts(config, ports);
  CheckAddresses(config, ports);
  ForEachComponent([&](const auto& component, auto index) {
    if (component.checkDoors) {
      component.checkDoors(config, std::get<decltype(index)::value>(settings.components), ports);
    }
  });
}

ComponentFiles StartFiles(const Settings& settings) {
  ComponentFiles files;
  ForEachComponent([&](const auto& component, auto index) {
    if (component.files)
      component.files(std::get<decltype(index)::value>(settings.components), files);
  });
  return files;
}

std::unique_ptr<boost::asio::signal_set> RegisterShutdownSignals(Service& service) {
  // A write to a closed pipe or socket (standard error on a closed pipe) must
  // fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto signals = std::make_unique<boost::asio::signal_set>(service.GetIoContext());
  // SIGHUP (a closed terminal) stops the service cleanly, as the other two do.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals->add(signal, ec);
    if (ec) {
      PYLO_LOG(GetDefaultLogger(), kError)
          << "Failed to register handler for signal " << signal << ".";
      std::terminate();
    }
    PYLO_LOG(GetDefaultLogger(), kInfo)
        << "Successfully registered handler for signal " << signal << ".";
  }
  signals->async_wait([&service](const boost::system::error_code& ec, int) {
    if (ec) {
      return;
    }
    PYLO_LOG(GetDefaultLogger(), kInfo) << "Received a shutdown request.";
    service.Stop();
  });
  return signals;
}

Settings ReadSettings(const JsonConfig& config) {
  CheckParts(config, kConfigKeys);
  WarnOfUnknownKeys(config, kConfigKeys);
  Settings settings;
  settings.road = Road::ReadSettings(config);
  ForEachComponent([&](const auto& component, auto index) {
    std::get<decltype(index)::value>(settings.components) = component.read(config);
  });
  return settings;
}

Road::Counting RoadCounting(const Settings& settings) {
  return Api::CountingOf(settings.Of<Api::kComponent>());
}

std::shared_ptr<CaptureHolder> RoadHolder(const Settings& settings) {
  std::shared_ptr<CaptureHolder> holder;
  ForEachComponent([&](const auto& component, auto index) {
    if (!component.hold) return;
    auto own = component.hold(std::get<decltype(index)::value>(settings.components), settings.road);
    if (own) holder = std::move(own);
  });
  return holder;
}

int ReadinessArrivals(const Settings& settings) {
  int arrivals = 1;
  ForEachComponent([&](const auto& component, auto index) {
    if (component.arrivals) {
      arrivals += component.arrivals(std::get<decltype(index)::value>(settings.components));
    }
  });
  return arrivals;
}

void MakeComponents(const Settings& settings, Assembly& assembly, DoorList& doors) {
  ForEachInOpenOrder(settings.components, [&](const auto& component, const auto& own) {
    doors.Add(component.make(own, assembly));
  });
}

Admin::Sources AdminSources(const Admin::Settings& settings, const DoorList& doors,
                            const Road& road) {
  Admin::Sources sources;
  sources.perOperation = settings.perOperationMetrics;
  sources.maxOperationSeries = settings.maxOperationSeries;
  sources.doors = doors.GetStates();
  sources.captureStore = road.Store();
  sources.stats = road.Stats();
  if (const auto* udp = doors.Find<UdpDoor>()) {
    sources.udpBound = udp->AnySocketBound();
  }
  if (const auto* api = doors.Find<ApiDoor>()) {
    sources.doors.push_back(api->IdentityProvider());
    sources.apiEnabled = api->Enabled();
    sources.api = api->Counters();
  }
  // The scrape's parts: the road's, then each component's, in the order
  // /metrics writes them.
  PlacedSources placed = road.GetSources();
  for (PlacedSource& source : doors.GetSources()) placed.push_back(std::move(source));
  sources.metrics = InScrapeOrder(std::move(placed));
  return sources;
}

std::unique_ptr<Door> MakeAdminDoor(const Admin::Settings& settings, Assembly& assembly) {
  return std::make_unique<Admin::AdminDoor>(
      settings, [settings, &road = assembly.road, &doors = assembly.made] {
        return AdminSources(settings, doors, road);
      });
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

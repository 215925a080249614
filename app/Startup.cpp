#include "app/detail/Startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "api/MetadataInterfaces.h"
#include "app/detail/ConfigKeys.h"
#include "app/detail/DescriptorBudget.h"
#include "collector/intake/UdpDoor.h"
#include "collector/logfiles/FileLog.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/http/ListenAddress.h"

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
    config.Fault(kError, fault, GetDefaultLogger());
  }
}

namespace {

using boost::asio::ip::address;

// One listening port of a door, for the check that no two doors share one.
struct Port {
  std::string_view key;    // empty for a fixed port
  std::string_view named;  // how a fixed port is named: "the API's TCP port"
  bool tcp = true;
  std::uint16_t port = 0;
  std::vector<address> addresses;
};

// Two addresses a socket each could not both bind with one port: the same
// one, or one that is its family's every address (IPv6 sockets are v6-only).
bool Overlap(const address& a, const address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  return a == b || a.is_unspecified() || b.is_unspecified();
}

void CheckPorts(const JsonConfig& config, const Settings& settings) {
  using Sorn::Transport::PicoHttp::ResolveListenAddress;
  std::vector<Port> ports;
  ports.push_back({"", "the compact protocol's UDP port", false, kAgentPort,
                   UdpListenAddresses(settings.intake.address)});
  if (settings.api.enabled) {
    ports.push_back(
        {"",
         "the API's TCP port",
         true,
         kApiPort,
         {boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("::")}});
  }
  if (settings.intake.binaryPort != 0) {
    ports.push_back({"/udp/binaryPort", "", false, settings.intake.binaryPort,
                     UdpListenAddresses(settings.intake.binaryAddress)});
  }
  const std::pair<std::string_view, const ListenSettings*> listeners[] = {
      {DeclaredKey<Admin::kKeys, "/admin/port">().key, &settings.admin.listen},
      {DeclaredKey<Otlp::kKeys, "/otlp/port">().key, &settings.otlp},
      {DeclaredKey<OtlpGrpc::kKeys, "/otlpGrpc/port">().key, &settings.otlpGrpc},
      {DeclaredKey<Sampling::kKeys, "/sampling/port">().key, &settings.sampling.listen}};
  for (const auto& [key, listen] : listeners) {
    if (listen->port == 0) continue;
    ports.push_back({key, "", true, listen->port, ResolveListenAddress(listen->address).addresses});
  }
  for (std::size_t i = 1; i < ports.size(); ++i) {
    const Port& port = ports[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Port& other = ports[j];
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

}  // namespace

void CheckSettings(const JsonConfig& config, const Settings& settings) {
  // The start counts the sockets it bound; one on each address of each UDP
  // port is what a free host gives.
  const std::size_t receivers =
      UdpListenAddresses(settings.intake.address).size() +
      (settings.intake.binaryPort != 0 ? UdpListenAddresses(settings.intake.binaryAddress).size()
                                       : 0);
  const std::string small = BufferPoolTooSmall(settings.intake.bufferPoolSize, receivers);
  // A size refused already (absent, of the wrong type) deserves no second
  // word on the default it left.
  const nlohmann::json& size = config.Value("/bufferPool/size");
  if (!small.empty() && (size.is_number() || size.is_boolean())) {
    config.Fault(kError, small, GetDefaultLogger());
  }
  if (const std::string fault = SpanFileStoreService::DirectoryFault(settings.capture.directory);
      !fault.empty()) {
    // The store's own channel, as when the store found it.
    Logger store("SpanFileStoreService");
    config.Fault(kError, fault, store);
  }
  const std::string& socket = settings.api.socketPath;
  if (settings.api.enabled && !socket.empty() && socket.front() != '/') {
    config.Fault(kError,
                 "Key `/localApi/socketPath` must be an absolute path, not `" + socket + "`.");
  }
  CheckPorts(config, settings);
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
  WarnOfUnknownKeys(config, kConfigKeys);
  Settings settings;
  settings.intake = ReadIntakeSettings(config);
  settings.capture = ReadCaptureSettings(config);
  settings.admin = Admin::ReadSettings(config);
  settings.otlp = Otlp::ReadSettings(config);
  settings.otlpGrpc = OtlpGrpc::ReadSettings(config);
  settings.api = ReadApiSettings(config);
  settings.sampling = Sampling::ReadSettings(config);
  return settings;
}

Road::Settings RoadSettings(const Settings& settings) {
  return {settings.intake, settings.capture, settings.api.enabled,
          settings.api.maxOperationsPerService};
}

Admin::Sources AdminSources(const Admin::Settings& settings, const DoorList& doors,
                            const Road& road, const UdpDoor& udp, const ApiDoor& api) {
  Admin::Sources sources;
  sources.perOperation = settings.perOperationMetrics;
  sources.maxOperationSeries = settings.maxOperationSeries;
  sources.doors = doors.GetStates();
  sources.doors.push_back(api.IdentityProvider());
  sources.udpBound = !udp.Server().GetSocketCounters().empty();
  sources.captureStore = road.Store();
  sources.apiEnabled = api.Enabled();
  sources.stats = road.Stats();
  sources.api = api.Counters();
  // The scrape's parts: the road's, then each door's, and the admin's own
  // check of the capture directory, in the order /metrics writes them.
  PlacedSources placed = road.GetSources();
  for (PlacedSource& source : doors.GetSources()) placed.push_back(std::move(source));
  placed.push_back({ScrapePlace::kProbe, Admin::MakeCaptureProbeMetrics(sources.captureProbe)});
  sources.metrics = InScrapeOrder(std::move(placed));
  return sources;
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

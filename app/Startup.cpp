#include "app/detail/Startup.h"

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "api/MetadataInterfaces.h"
#include "app/detail/ConfigKeys.h"
#include "collector/logfiles/FileLog.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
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

LogSettings ReadLogSettings(const JsonConfig& config) {
  LogSettings settings;
  settings.level = ParseSeverity(ReadConfig<"/fileLog/level">(config)).value_or(kInfo);
  settings.syslog = ReadConfig<"/syslogLog/enabled">(config);
  if (settings.syslog) {
    return settings;
  }
  settings.directory = ReadConfig<"/fileLog/directory">(config);
  if (!settings.directory.empty()) {
    settings.maxFileNum = ReadConfig<"/fileLog/maxFileNum">(config);
    settings.maxFileSize = ReadConfig<"/fileLog/maxFileSize">(config);
  }
  return settings;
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

CaptureSettings ReadCaptureSettings(const JsonConfig& config) {
  CaptureSettings settings;
  settings.maxFileNum = ReadConfig<"/spanCapture/maxFileNum">(config);
  settings.directory = ReadConfig<"/spanCapture/directory">(config);
  settings.maxFileSize = ReadConfig<"/spanCapture/maxFileSize">(config);
  return settings;
}

std::string BufferPoolTooSmall(uint16_t size, std::size_t receivers) {
  if (size >= receivers + 1) return {};
  return "Config key /bufferPool/size is too small: " + std::to_string(size) + " buffers for " +
         std::to_string(receivers) + " receivers, at least " + std::to_string(receivers + 1) +
         " are needed.";
}

int CheckConfiguration(const std::string& path) {
  std::vector<std::string> faults;
  {
    const JsonConfig config(path, JsonConfig::OnFault::kCollect);
    if (config.Loaded()) {
      // The start's own readers, in the start's order.
      const LogSettings log = ReadLogSettings(config);
      const Settings settings = ReadSettings(config);
      const CaptureSettings& capture = settings.capture;
      // The start counts the sockets it bound; one on each loopback address
      // "localhost" names, for each port, is what a free host gives.
      const std::size_t loopbacks =
          Sorn::Transport::PicoHttp::ResolveListenAddress("localhost").addresses.size();
      const std::string small = BufferPoolTooSmall(settings.bufferPoolSize,
                                                   loopbacks * (settings.binaryPort != 0 ? 2 : 1));
      if (!small.empty()) {
        config.Fault(kError, small);
      }
      // What start-up would find of the directories, without making any.
      namespace fs = std::filesystem;
      std::error_code ec;
      if (!log.directory.empty() && !fs::is_directory(log.directory, ec)) {
        config.Fault(kError, "Directory `" + log.directory +
                                 "` does not exist or is not a directory. Cannot store log "
                                 "files in it.");
      }
      if (!capture.directory.empty() && fs::exists(capture.directory, ec) &&
          !fs::is_directory(capture.directory, ec)) {
        config.Fault(kError, "`" + capture.directory +
                                 "` is not a directory. Cannot store span capture (.scap) files "
                                 "in it.");
      }
    }
    faults = config.Faults();
    // A key the start ignores (with a warning) fails no check either.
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

std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config) {
  static_assert(DeclaredKey<"/logStats/intervalInSeconds">().max ==
                static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()) /
                    1000000);
  const uint64_t seconds = ReadConfig<"/logStats/intervalInSeconds">(config);
  return std::chrono::seconds(static_cast<int64_t>(std::max<uint64_t>(seconds, 1)));
}

int32_t ReadReverseProxyPort(const JsonConfig& config) {
  constexpr int32_t kDefaultPort = 80;
  const std::string text = ReadConfig<"/edgerelay/httpPort">(config);
  if (text.empty()) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Config key /edgerelay/httpPort not set, using default port value: " << kDefaultPort;
    return kDefaultPort;
  }
  const auto port = ParseInt32(text);
  if (!port) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Could not convert `" << text << "` to int, using default port value: " << kDefaultPort;
    return kDefaultPort;
  }
  if (*port >= 1024) {
    // The signing certificates of API tokens come over plain HTTP from this
    // port; one that needs no privilege to bind can be taken by any local user.
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Config key /edgerelay/httpPort is " << *port
        << ": any local user may bind a port of 1024 or above and serve the certificates that "
           "API tokens are checked against";
  }
  return *port;
}

uint16_t ReadBinaryPort(const JsonConfig& config) {
  const uint16_t port = ReadConfig<"/udp/binaryPort">(config);
  if (port != 0 && port == kAgentPort) {
    config.Fault(kError, "Key `/udp/binaryPort` must not be " + std::to_string(kAgentPort) +
                             ", the port of the compact protocol.");
    return 0;
  }
  return port;
}

int ReadIntakeNice(const JsonConfig& config) {
  static_assert(DeclaredKey<"/intake/nice">().defaultJson == "-10" && kDefaultIntakeNice == -10);
  return static_cast<int>(ReadConfig<"/intake/nice">(config));
}

void RaiseIntakeThread(int nice) {
  static std::atomic<bool> told{false};
  if (SetCallingThreadNice(nice)) {
    if (!told.exchange(true)) {
      PYLO_LOG(GetDefaultLogger(), kInfo)
          << "Receiving, capturing, decoding and counting threads run at nice " << nice << ".";
    }
    return;
  }
  const int err = errno;
  if (!told.exchange(true)) {
    PYLO_LOG(GetDefaultLogger(), kWarning)
        << "Receiving, capturing, decoding and counting threads run at the process's priority: "
        << "nice " << nice << " was refused (" << std::strerror(err)
        << "). On a busy host datagrams may then be lost; see \"/intake/nice\" in the README.";
  }
}

namespace {

// A listener's address: what the listener itself will resolve it to
// (ListenAddress.h), so that a name the start accepts is one it listens on.
// Unchecked for a listener that is not wanted (port 0).
std::string ReadListenAddress(const JsonConfig& config, const ConfigKey& key, uint16_t port) {
  std::string address = ReadKey<std::string>(config, key);
  if (port == 0) return address;
  const auto resolved = Sorn::Transport::PicoHttp::ResolveListenAddress(address);
  if (resolved.addresses.empty()) {
    config.Fault(kError, "Key `" + std::string(key.key) +
                             "` must be an IPv4 or IPv6 address or a host name that resolves, "
                             "not `" +
                             address + "` (" + resolved.error + ").");
  }
  return address;
}

// Whether a group of the name, or else of the number, exists.
bool GroupExists(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return true;
  }
  const auto number = ParseInt32(group);
  if (!number || *number < 0 || group.front() == '+' || group.front() == '-') return false;
  found = nullptr;
  return ::getgrgid_r(static_cast<gid_t>(*number), &entry, buffer.data(), buffer.size(), &found) ==
             0 &&
         found != nullptr;
}

}  // namespace

AdminSettings ReadAdminSettings(const JsonConfig& config) {
  AdminSettings settings;
  settings.port = static_cast<uint16_t>(ReadConfig<"/admin/port">(config));
  settings.address = ReadListenAddress(config, DeclaredKey<"/admin/address">(), settings.port);
  settings.perOperationMetrics = ReadConfig<"/admin/perOperationMetrics">(config);
  settings.maxOperationSeries = ReadConfig<"/admin/maxOperationSeries">(config);
  return settings;
}

OtlpSettings ReadOtlpSettings(const JsonConfig& config) {
  OtlpSettings settings;
  settings.port = static_cast<uint16_t>(ReadConfig<"/otlp/port">(config));
  settings.address = ReadListenAddress(config, DeclaredKey<"/otlp/address">(), settings.port);
  return settings;
}

LocalSocketSettings ReadLocalSocketSettings(const JsonConfig& config) {
  LocalSocketSettings settings;
  settings.socketPath = ReadConfig<"/localApi/socketPath">(config);
  settings.group = ReadConfig<"/localApi/group">(config);
  if (!settings.socketPath.empty() && !settings.group.empty() && !GroupExists(settings.group)) {
    config.Fault(kError,
                 "Key `/localApi/group` names no group of this host: `" + settings.group + "`.");
  }
  return settings;
}

Settings ReadSettings(const JsonConfig& config) {
  WarnOfUnknownKeys(config, kConfigKeys);
  Settings settings;
  settings.bufferPoolSize = ReadConfig<"/bufferPool/size">(config);
  settings.logStatsInterval = ReadLogStatsInterval(config);
  settings.binaryPort = ReadBinaryPort(config);
  settings.intakeNice = ReadIntakeNice(config);
  settings.capture = ReadCaptureSettings(config);
  settings.admin = ReadAdminSettings(config);
  settings.otlp = ReadOtlpSettings(config);
  settings.apiEnabled = ReadConfig<"/sornServices/enabled">(config);
  settings.maxOperationsPerService = ReadConfig<"/stats/maxOperationsPerService">(config);
  if (settings.apiEnabled) {
    settings.reverseProxyPort = ReadReverseProxyPort(config);
    settings.local = ReadLocalSocketSettings(config);
  }
  return settings;
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

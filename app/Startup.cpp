#include "app/detail/Startup.h"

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
#include <boost/asio/ip/address.hpp>

#include "api/MetadataInterfaces.h"
#include "collector/logfiles/FileLog.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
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

LogSettings ReadLogSettings(const JsonConfig& config) {
  LogSettings settings;
  settings.level = ParseSeverity(config.Get("/fileLog/level", "")).value_or(kInfo);
  settings.syslog = config.Get("/syslogLog/enabled", false);
  if (settings.syslog) {
    return settings;
  }
  settings.directory = config.Get("/fileLog/directory", "");
  if (!settings.directory.empty()) {
    settings.maxFileNum = config.Get<int32_t>("/fileLog/maxFileNum");
    settings.maxFileSize = config.Get<int32_t>("/fileLog/maxFileSize");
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
  settings.maxFileNum = config.Get<int32_t>("/spanCapture/maxFileNum");
  settings.directory = config.Get<std::string>("/spanCapture/directory");
  settings.maxFileSize = config.Get<uint64_t>("/spanCapture/maxFileSize");
  return settings;
}

int CheckConfiguration(const std::string& path) {
  std::vector<std::string> faults;
  {
    const JsonConfig config(path, JsonConfig::OnFault::kCollect);
    if (config.Loaded()) {
      const LogSettings log = ReadLogSettings(config);
      config.Get<uint16_t>("/bufferPool/size");
      ReadLogStatsInterval(config);
      ReadIntakeNice(config);
      const CaptureSettings capture = ReadCaptureSettings(config);
      if (config.Get("/sornServices/enabled", true)) {
        ReadReverseProxyPort(config);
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
  static constexpr const char* kKey = "/logStats/intervalInSeconds";
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()) / 1000000;
  // A check that already found this key's fault names no second one.
  const std::size_t faultsBefore = config.Faults().size();
  const uint64_t seconds = config.Get<uint64_t>(kKey);
  if (config.Faults().size() == faultsBefore && (seconds == 0 || seconds > kMaxSeconds)) {
    config.Fault(kError, "Key `" + std::string(kKey) + "` must be between 1 and " +
                             std::to_string(kMaxSeconds) + " seconds, not " +
                             std::to_string(seconds) + ".");
    return std::chrono::seconds(1);
  }
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

int32_t ReadReverseProxyPort(const JsonConfig& config) {
  constexpr int32_t kDefaultPort = 80;
  const std::string text = config.Get("/edgerelay/httpPort", "");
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

uint16_t ReadBinaryPort(const JsonConfig& config, uint16_t compactPort, uint16_t defaultPort) {
  static constexpr const char* kKey = "/udp/binaryPort";
  const uint16_t port = config.Has(kKey) ? config.Get<uint16_t>(kKey) : defaultPort;
  if (port != 0 && port == compactPort) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Key `" << kKey << "` must not be " << compactPort
                                         << ", the port of the compact protocol.";
    std::terminate();
  }
  return port;
}

int ReadIntakeNice(const JsonConfig& config) {
  static constexpr const char* kKey = "/intake/nice";
  if (!config.Has(kKey)) return kDefaultIntakeNice;
  const int32_t nice = config.Get<int32_t>(kKey);
  if (nice < -20 || nice > 19) {
    config.Fault(kError, std::string("Key `") + kKey + "` must be between -20 and 19, not " +
                             std::to_string(nice) + ".");
    return kDefaultIntakeNice;
  }
  return static_cast<int>(nice);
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

// "<prefix>/address" (an IPv4 or IPv6 address) and "<prefix>/port" (0 to
// 65535); either fault is fatal.
void ReadListener(const JsonConfig& config, const std::string& prefix, uint16_t defaultPort,
                  std::string& address, uint16_t& port) {
  address = config.Get(prefix + "/address", "127.0.0.1");
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Key `" << prefix << "/address` must be an IPv4 or IPv6 address, not `" << address
        << "`.";
    std::terminate();
  }
  uint64_t value = defaultPort;
  if (config.Has(prefix + "/port")) {
    value = config.Get<uint64_t>(prefix + "/port");
    if (value > 65535) {
      PYLO_LOG(GetDefaultLogger(), kError)
          << "Key `" << prefix << "/port` must be between 0 and 65535, not " << value << ".";
      std::terminate();
    }
  }
  port = static_cast<uint16_t>(value);
}

}  // namespace

AdminSettings ReadAdminSettings(const JsonConfig& config) {
  AdminSettings settings;
  ReadListener(config, "/admin", 14271, settings.address, settings.port);
  settings.perOperationMetrics = config.Get("/admin/perOperationMetrics", true);
  return settings;
}

OtlpSettings ReadOtlpSettings(const JsonConfig& config) {
  OtlpSettings settings;
  ReadListener(config, "/otlp", 4318, settings.address, settings.port);
  return settings;
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

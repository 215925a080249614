#include "app/Startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include <openssl/evp.h>
#include <boost/asio/ip/address.hpp>

#include "collector/FileLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

void ExitProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

void InstallTerminateHandler() {
  std::set_terminate([] {
    PYLO_LOG(GetDefaultLogger(), kInfo) << "Terminating application.";
    ExitProcess(1);
  });
}

void SetUpLogging(const JsonConfig& config) {
  const int level = ParseSeverity(config.Get("/fileLog/level", "")).value_or(kInfo);
  if (config.Get("/syslogLog/enabled", false)) {
    InitSyslog(level);
    return;
  }
  const std::string directory = config.Get("/fileLog/directory", "");
  if (!directory.empty()) {
    const int32_t maxFileNum = config.Get<int32_t>("/fileLog/maxFileNum");
    const int32_t maxFileSize = config.Get<int32_t>("/fileLog/maxFileSize");
    // Replaces the console sink.
    InitFileLog(directory, level, maxFileSize, maxFileNum);
    return;
  }
  // No sink configured: the lines stay on standard error, filtered by the level.
  InitConsoleLog(level);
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
  const uint64_t seconds = config.Get<uint64_t>(kKey);
  if (seconds == 0 || seconds > kMaxSeconds) {
    PYLO_LOG(GetDefaultLogger(), kError) << "Key `" << kKey << "` must be between 1 and "
                                         << kMaxSeconds << " seconds, not " << seconds << ".";
    std::terminate();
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

AdminSettings ReadAdminSettings(const JsonConfig& config) {
  AdminSettings settings;
  settings.address = config.Get("/admin/address", "127.0.0.1");
  boost::system::error_code ec;
  boost::asio::ip::make_address(settings.address, ec);
  if (ec) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Key `/admin/address` must be an IPv4 or IPv6 address, not `" << settings.address
        << "`.";
    std::terminate();
  }
  uint64_t port = 14271;
  if (config.Has("/admin/port")) {
    port = config.Get<uint64_t>("/admin/port");
    if (port > 65535) {
      PYLO_LOG(GetDefaultLogger(), kError)
          << "Key `/admin/port` must be between 0 and 65535, not " << port << ".";
      std::terminate();
    }
  }
  settings.port = static_cast<uint16_t>(port);
  settings.perOperationMetrics = config.Get("/admin/perOperationMetrics", true);
  return settings;
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

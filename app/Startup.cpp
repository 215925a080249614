#include "app/detail/Startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "api/MetadataInterfaces.h"
#include "app/detail/ConfigKeys.h"
#include "app/detail/DescriptorBudget.h"
#include "auth/ProviderMetrics.h"
#include "collector/capture/StoreMetrics.h"
#include "collector/decode/DecodeMetrics.h"
#include "collector/intake/IntakeMetrics.h"
#include "collector/intake/UdpDoor.h"
#include "collector/logfiles/FileLog.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsMetrics.h"
#include "farwind/ExportCounters.h"
#include "otlp/OtlpMetrics.h"
#include "otlp_grpc/GrpcMetrics.h"
#include "sampling/SamplingMetrics.h"
#include "sorn/http/ListenAddress.h"
#include "sorn/http/ServerMetrics.h"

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
      // The start's own readers, in the start's order.
      const LogSettings log = ReadLogSettings(config);
      const Settings settings = ReadSettings(config);
      const CaptureSettings& capture = settings.capture;
      // The start counts the sockets it bound; one on each loopback address
      // "localhost" names, for each port, is what a free host gives.
      const std::size_t loopbacks =
          Sorn::Transport::PicoHttp::ResolveListenAddress("localhost").addresses.size();
      const std::string small = BufferPoolTooSmall(
          settings.intake.bufferPoolSize, loopbacks * (settings.intake.binaryPort != 0 ? 2 : 1));
      if (!small.empty()) {
        config.Fault(kError, small);
      }
      // The start's descriptor plan, under this process's limit (the unit's
      // LimitNOFILE is the service's).
      if (rlimit limits{}; getrlimit(RLIMIT_NOFILE, &limits) == 0) {
        if (const std::string shortfall = PlanDescriptors(settings, limits.rlim_cur).Shortfall();
            !shortfall.empty()) {
          config.Warn(shortfall);
        }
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

Admin::Sources AdminSources(const Admin::Settings& settings, const DoorList& doors,
                            const UdpDoor& udp, const ApiDoor& api, const Otlp::OtlpDoor& otlp,
                            const OtlpGrpc::GrpcDoor& otlpGrpc,
                            const Sampling::SamplingDoor& sampling,
                            std::shared_ptr<const BufferPool> pool,
                            std::shared_ptr<const SpanProcessorService> decoder,
                            std::shared_ptr<const SpanFileStoreService> store,
                            const SpanFileSinkService& writer) {
  Admin::Sources sources;
  sources.perOperation = settings.perOperationMetrics;
  sources.maxOperationSeries = settings.maxOperationSeries;
  sources.doors = doors.GetStates();
  sources.doors.push_back(api.IdentityProvider());
  sources.udpBound = !udp.Server().GetSocketCounters().empty();
  sources.captureStore = store;
  sources.apiEnabled = api.Enabled();
  sources.stats = api.Stats();
  sources.api = api.Counters();
  // The scrape's parts, in the order /metrics writes them.
  auto& metrics = sources.metrics;
  metrics = {MakeUdpSocketMetrics(udp.Server().GetSocketCounters()),
             MakeBufferPoolMetrics(std::move(pool)),
             MakeUdpDrainMetrics(udp.Server().GetDrainCounters()),
             MakeDecodeMetrics(std::move(decoder))};
  if (otlp.GetCounters()) metrics.push_back(Otlp::MakeMetrics(otlp.GetCounters()));
  if (otlpGrpc.GetCounters()) metrics.push_back(OtlpGrpc::MakeMetrics(otlpGrpc.GetCounters()));
  if (sampling.GetCounters()) metrics.push_back(Sampling::MakeMetrics(sampling.GetCounters()));
  metrics.push_back(MakeCaptureWriterMetrics(writer));
  metrics.push_back(MakeCaptureStoreMetrics(std::move(store)));
  metrics.push_back(Admin::MakeCaptureProbeMetrics(sources.captureProbe));
  if (api.Stats()) metrics.push_back(MakeStatsMetrics(api.Stats()));
  if (api.Counters()) {
    metrics.push_back(Sorn::Transport::PicoHttp::MakeServerMetrics(api.Counters()));
  }
  if (api.IdentityProvider())
    metrics.push_back(MakeIdentityProviderMetrics(api.IdentityProvider()));
  metrics.push_back(MakeExportMetrics());
  return sources;
}

void LogFipsMode() {
  const bool fips = EVP_default_properties_is_fips_enabled(nullptr) != 0;
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Pylo Service is running in " << (fips ? "FIPS" : "non-FIPS") << " mode.";
}

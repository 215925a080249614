#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>

class JsonConfig;
class Service;

// The compact protocol's UDP port, fixed.
inline constexpr uint16_t kAgentPort = 6831;

// The start-up and shutdown steps of main that take more than a line. All of
// them run on the main thread, before the main Service runs (except
// ExitProcess, which any thread may call to end the process).

// Flushes every C stream and ends the process without destructors or at-exit
// handlers.
[[noreturn]] void ExitProcess(int status);

// Every fatal path ends here: "Terminating application." (on standard error
// too) and status 1.
void InstallTerminateHandler();

// The logging keys, read in their order: "/fileLog/level",
// "/syslogLog/enabled", then "/fileLog/directory" and, when it is set, the
// two size keys.
struct LogSettings {
  int level = 6;
  bool syslog = false;
  std::string directory;
  int32_t maxFileNum = 0;
  int32_t maxFileSize = 0;
};
LogSettings ReadLogSettings(const JsonConfig& config);

// The syslog sink, the file sink or the console, as the settings say.
void SetUpLogging(const LogSettings& settings);

// The capture keys, read in their order.
struct CaptureSettings {
  int32_t maxFileNum = 0;
  std::string directory;
  uint64_t maxFileSize = 0;
};
CaptureSettings ReadCaptureSettings(const JsonConfig& config);

// The fault of a pool smaller than the receiving sockets plus one (room
// for a datagram of the largest size on each, and one more); empty when it
// is large enough.
std::string BufferPoolTooSmall(uint16_t size, std::size_t receivers);

// `pylo --check-config`: reads the configuration at path as start-up reads
// it and loads the API metadata files, starting nothing. Every fault goes
// to standard error; returns the exit status (0 when there is none, else 1).
int CheckConfiguration(const std::string& path);

// Registers SIGINT, SIGTERM and SIGHUP on the service's loop and starts the
// one wait: the first signal logs "Received a shutdown request." and stops
// the service. The set stays registered, so later signals are absorbed.
// SIGPIPE is ignored.
std::unique_ptr<boost::asio::signal_set> RegisterShutdownSignals(Service& service);

// "/logStats/intervalInSeconds" in microseconds. 0 (a statistics line on every
// turn of the loop) and intervals whose microseconds overflow are faults.
std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config);

// "/edgerelay/httpPort" as a number; 80 with a warning when absent or not a
// 32-bit decimal text. A port of 1024 or above gets a warning too: any local
// user could bind it.
int32_t ReadReverseProxyPort(const JsonConfig& config);

// "/udp/binaryPort", the UDP port of Jaeger agent datagrams in the binary
// protocol: 6832 when absent, 0 for none. The compact protocol's port is a
// fault (a second socket on it would take some of its datagrams and read
// them with the wrong protocol).
uint16_t ReadBinaryPort(const JsonConfig& config);

// "/intake/nice": the nice value of the threads datagrams pass through
// (receiving, capturing, decoding, counting), -20 to 19, default -10; out
// of range is a fault.
inline constexpr int kDefaultIntakeNice = -10;
int ReadIntakeNice(const JsonConfig& config);
// Called first by each of those threads. A refusal (no CAP_SYS_NICE nor a
// RLIMIT_NICE that allows it) leaves the thread at the process's priority
// with one warning for all of them; the first success is logged once.
void RaiseIntakeThread(int nice);

// The admin listener's keys: "/admin/address" (default "127.0.0.1"),
// "/admin/port" (default 14271; 0: no listener) and
// "/admin/perOperationMetrics" (default true). A port above 65535 or an
// address that does not resolve (ListenAddress.h) is fatal; the address is
// not looked at when the port is 0.
struct AdminSettings {
  std::string address;
  uint16_t port = 0;
  bool perOperationMetrics = true;
  std::uint64_t maxOperationSeries = 0;  // "/admin/maxOperationSeries"
};
AdminSettings ReadAdminSettings(const JsonConfig& config);

// The OTLP/HTTP listener's keys: "/otlp/address" (default "127.0.0.1") and
// "/otlp/port" (default 4318; 0: no listener), with the admin keys' checks.
struct OtlpSettings {
  std::string address;
  uint16_t port = 0;
};
OtlpSettings ReadOtlpSettings(const JsonConfig& config);

// The local socket's keys: "/localApi/socketPath" (empty: none) and
// "/localApi/group" (empty: root alone), a group name or number that must
// exist when there is a socket.
struct LocalSocketSettings {
  std::string socketPath;
  std::string group;
};
LocalSocketSettings ReadLocalSocketSettings(const JsonConfig& config);

// Every key after the logging keys, in the order the start reads them, by
// the readers above: what the start builds its components from and what
// `pylo --check-config` checks, so that the two cannot disagree. Keys that
// no reader knows are warned of first ("did you mean ..."). The API's keys
// are read only when the API is enabled, as only then are they used.
struct Settings {
  uint16_t bufferPoolSize = 0;
  std::chrono::microseconds logStatsInterval{0};
  uint16_t binaryPort = 0;
  int intakeNice = kDefaultIntakeNice;
  CaptureSettings capture;
  AdminSettings admin;
  OtlpSettings otlp;
  bool apiEnabled = true;
  std::uint64_t maxOperationsPerService = 0;  // "/stats/maxOperationsPerService"
  int32_t reverseProxyPort = 0;
  LocalSocketSettings local;
};
Settings ReadSettings(const JsonConfig& config);

// "Pylo Service is running in FIPS mode." or "... non-FIPS mode.".
void LogFipsMode();

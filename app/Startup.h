#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/signal_set.hpp>

class JsonConfig;
class Service;

// The start-up and shutdown steps of main that take more than a line. All of
// them run on the main thread, before the main Service runs (except
// ExitProcess, which any thread may call to end the process).

// Flushes every C stream and ends the process without destructors or at-exit
// handlers.
[[noreturn]] void ExitProcess(int status);

// Every fatal path ends here: "Terminating application." and status 1.
void InstallTerminateHandler();

// Level from "/fileLog/level", then the syslog sink, the file sink or the
// console, as "/syslogLog/enabled" and "/fileLog/directory" say.
void SetUpLogging(const JsonConfig& config);

// Registers SIGINT, SIGTERM and SIGHUP on the service's loop and starts the
// one wait: the first signal logs "Received a shutdown request." and stops
// the service. The set stays registered, so later signals are absorbed.
// SIGPIPE is ignored.
std::unique_ptr<boost::asio::signal_set> RegisterShutdownSignals(Service& service);

// "/logStats/intervalInSeconds" in microseconds. 0 (a statistics line on every
// turn of the loop) and intervals whose microseconds overflow are fatal.
std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config);

// "/edgerelay/httpPort" as a number; 80 with a warning when absent or not a
// 32-bit decimal text. A port of 1024 or above gets a warning too: any local
// user could bind it.
int32_t ReadReverseProxyPort(const JsonConfig& config);

// "/udp/binaryPort", the UDP port of Jaeger agent datagrams in the binary
// protocol: `defaultPort` when absent, 0 for none. The compact protocol's
// port is refused with a line (a second socket on it would take some of its
// datagrams and read them with the wrong protocol).
uint16_t ReadBinaryPort(const JsonConfig& config, uint16_t compactPort, uint16_t defaultPort);

// "Pylo Service is running in FIPS mode." or "... non-FIPS mode.".
void LogFipsMode();

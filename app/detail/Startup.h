#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "admin/AdminServer.h"
#include "app/detail/Components.h"
#include "collector/logfiles/LogSettings.h"
#include "collector/road/Component.h"
#include "collector/road/Road.h"
#include "collector/runtime/Door.h"

class JsonConfig;
class Service;

// The start-up and shutdown steps of main that take more than a line. All of
// them run on the main thread, before the main Service runs (except
// ExitProcess, which any thread may call to end the process).

// Flushes every C stream and ends the process without destructors or at-exit
// handlers.
[[noreturn]] void ExitProcess(int status);

// Every fatal path ends here: "Terminating application." (on standard error
// too) and status 1.
void InstallTerminateHandler();

// The syslog sink, the file sink or the console, as the settings say.
void SetUpLogging(const LogSettings& settings);

// `pylo --check-config`: reads the configuration at path as start-up reads
// it and loads the API metadata files, starting nothing; run as root, it
// opens the files the start reads and writes in the capture and log
// folders as the service's user too (ServiceUser.h). Every fault goes to standard error; returns
// the exit status (0 when there is none, else 1).
int CheckConfiguration(const std::string& path);

// Registers SIGINT, SIGTERM and SIGHUP on the service's loop and starts the
// one wait: the first signal logs "Received a shutdown request." and stops
// the service. The set stays registered, so later signals are absorbed.
// SIGPIPE is ignored.
std::unique_ptr<boost::asio::signal_set> RegisterShutdownSignals(Service& service);

// Every key after the logging keys, in the order the start reads them, by
// each part's own reader: the road's parts, then each component's in the
// component list's order (Components.h). What the start builds the road
// and the components from and what `pylo --check-config` checks, so that
// the two cannot disagree. Keys that no part declares are warned of first
// ("did you mean ...").
struct Settings {
  Road::Settings road;
  ComponentSettings components;

  // A component's settings, by its descriptor: Of<Api::kComponent>().
  template <const auto& kDescriptor>
  const auto& Of() const {
    return std::get<ComponentIndex<kDescriptor>()>(components);
  }
  template <const auto& kDescriptor>
  auto& Of() {
    return std::get<ComponentIndex<kDescriptor>()>(components);
  }
};
Settings ReadSettings(const JsonConfig& config);

// What the start would find wrong beyond each key's own value, found before
// anything is made, by the start and by `pylo --check-config` alike, with
// the same lines: CheckLogSettings right after the logging keys (the log
// directory), CheckSettings after ReadSettings (the road's: the receive
// pool against the sockets, the capture directory; then each component's
// own, as the local socket's path; then the ports of the components, each
// of which must differ from every other's on an overlapping address, the
// API's fixed TCP 6832 and the compact protocol's UDP 6831 included; then
// each TCP door's addresses, of which one at least must bind: a door that
// could bind none would stay down).
void CheckLogSettings(const JsonConfig& config, const LogSettings& log);
void CheckSettings(const JsonConfig& config, const Settings& settings);

// Every component's listening ports, in the list's order: what the start
// checks for clashes, and what a component that must not reach the
// service's own doors is given (Assembly::ports, Component::checkDoors).
ComponentPorts OwnPorts(const Settings& settings);

// Every file the components read at the start (Component::files).
ComponentFiles StartFiles(const Settings& settings);

// Whether the road decodes and counts: the API's settings say.
Road::Counting RoadCounting(const Settings& settings);
// What keeps capture files past their count: the one component's that
// holds some (Component::hold), or null.
std::shared_ptr<CaptureHolder> RoadHolder(const Settings& settings);

// How many arrivals the service manager's readiness waits for: one for the
// start itself, and one per listener that says when it listens (the API).
int ReadinessArrivals(const Settings& settings);

// Makes every component into doors, in that order.
void MakeComponents(const Settings& settings, Assembly& assembly, DoorList& doors);

// What the admin listener reads: every door's states in the list's order
// (the identity provider, a peer and no door, last) and the scrape's
// sources: the road's, then each component's, in the scrape's order
// (ScrapePlace).
Admin::Sources AdminSources(const Admin::Settings& settings, const DoorList& doors,
                            const Road& road);

// "Pylo Service is running in FIPS mode." or "... non-FIPS mode.".
void LogFipsMode();

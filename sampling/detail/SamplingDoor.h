#pragma once

// The sampling endpoint as a door: GET /sampling?service=NAME (and the
// older GET /?service=NAME) answered with the service's sampling strategy,
// on the house's HTTP server code with the admin port's kind of bounds
// (few connections, short deadlines, no request bodies) on a thread and
// loop of its own ("pylo-sampling"): "sampling" on /health
// (door/ListeningDoor.h). Main thread only, but for the route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "collector/runtime/Logger.h"
#include "door/HttpDoor.h"
#include "door/ListeningDoor.h"
#include "sampling/SamplingCounters.h"
#include "sampling/detail/SamplingSettings.h"
#include "sorn/http/ResourceHandler.h"

namespace Sampling {

// The answer to a request target (path and query); any thread.
Sorn::Transport::PicoHttp::Resource Answer(const Strategies& strategies, Counters& counters,
                                           std::string_view target);

// Connections open at most; the oldest idle one makes room for a new one.
// A client polls once a minute on one connection.
inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::seconds kHeadDeadline{5};
inline constexpr std::chrono::seconds kAnswerDeadline{10};

// The endpoint's listener with its bounds, not listening yet (a port of 0
// listens on one the kernel picks). logger: the server's lines.
std::unique_ptr<HttpDoor> MakeEndpoint(const Settings& settings, std::shared_ptr<Counters> counters,
                                       std::shared_ptr<Sorn::Log::Logger> logger,
                                       std::shared_ptr<Sorn::DoorState> state);

class SamplingDoor final
    : public ListeningDoor<HttpDoor, ByResultFamilies<Counters, kMetricRows, kMetricReader>> {
 public:
  explicit SamplingDoor(Settings settings);

  // The bound port (for a configured 0 in tests), after Open.
  std::uint16_t GetPort() const;

 private:
  Logger logger_{"Sampling"};
};

}  // namespace Sampling

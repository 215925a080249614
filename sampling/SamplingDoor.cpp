/*
 * Serves the sampling strategies over HTTP. SamplingDoor gives its ListeningDoor base two
 * callables: one builds an endpoint for a listener through MakeEndpoint, the other makes that
 * endpoint listen. The endpoint's route passes the request target to Answer, which parses it,
 * looks up the strategy, counts one result and returns the resource. The strategies are shared and
 * read-only; counters and state come from the listener.
 */
#include "sampling/detail/SamplingDoor.h"

#include <string>
#include <utility>

#include "api/adapters/LoggerEx.h"

namespace Sampling {

using Sorn::Transport::PicoHttp::Resource;

Resource Answer(const Strategies& strategies, Counters& counters, std::string_view target) {
  const Query query = ParseQuery(target);
  Resource resource;
  switch (query.kind) {
    case Query::Kind::kStrategy: {
      bool own = false;
      resource.contentType = "application/json";
      // AnswerFor sets `own`, which decides the result counted next, so the lookup has to come
      // first.
      resource.body = strategies.AnswerFor(query.service, own);
      counters.Count(own ? Result::kOwn : Result::kDefault);
      return resource;
    }
    case Query::Kind::kBadQuery:
      counters.Count(Result::kBadQuery);
      resource.status = 400;
      resource.reason = "Bad Request";
      resource.body = query.error + "\n";
      return resource;
    case Query::Kind::kNotFound:
      break;
  }
  // Only a target that is neither a strategy query nor a bad one gets here; the other cases have
  // returned.
  counters.Count(Result::kNotFound);
  resource.status = 404;
  resource.reason = "Not Found";
  resource.body = "Not found. Sampling strategies are at /sampling?service=NAME.\n";
  return resource;
}

std::unique_ptr<HttpDoor> MakeEndpoint(const Settings& settings, std::shared_ptr<Counters> counters,
                                       std::shared_ptr<Sorn::Log::Logger> logger,
                                       std::shared_ptr<Sorn::DoorState> state) {
  Sorn::Transport::PicoHttp::ServerConfig config;
  config.readTimeout = kAnswerDeadline;
  config.writeTimeout = kAnswerDeadline;
  config.httpBodySizeLimitInBytes = 0;
  config.maxConnections = kMaxConnections;
  config.bounds.headTimeout = kHeadDeadline;
  config.bounds.bodyGrace = kHeadDeadline;
  // The largest answer is a strategy rendered from a file of at most 1 MiB.
  config.bounds.queuedAnswerLimit = 2 * Strategies::kMaxFileBytes;
  // The route holds shared pointers, not the settings reference, so it stays valid after this
  // function returns, and copies of it count into the same counters.
  auto route = [strategies = settings.strategies, counters = std::move(counters)](
                   std::string_view target, bool) {
    return Answer(*strategies, *counters, target);
  };
  return std::make_unique<HttpDoor>(
      ThreadName("pylo-sampling"), settings.listen, std::move(logger), config,
      Sorn::Transport::PicoHttp::MakeResourceHandlerFactory(route, kAnswerDeadline),
      std::move(state));
}

// The first callable keeps its own copy of the settings, because the parameter ends with the
// constructor.
SamplingDoor::SamplingDoor(Settings settings)
    : ListeningDoor(
          "sampling", settings.listen,
          [this, settings](const Listener& listener) {
            return MakeEndpoint(settings, listener.counters, std::make_shared<LoggerEx>(logger_),
                                listener.state);
          },
          [this](HttpDoor& door) {
            return door.Listen(logger_, {.failing = "The sampling endpoint",
                                         .listening = "Sampling endpoint",
                                         .lost = "Jaeger clients keep their initial sampler",
                                         .serves = "/sampling?service=NAME"});
          }) {}

// 0 when there is no server.
std::uint16_t SamplingDoor::GetPort() const { return GetServer() ? GetServer()->GetPort() : 0; }

}  // namespace Sampling

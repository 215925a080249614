#pragma once

// The sampling strategies Jaeger clients poll for: a default strategy and
// per-service ones, read once from a file in the JSON shape Jaeger's own
// strategies files have, and each service's answer rendered once, as the
// clients read it (the IDL's SamplingStrategyResponse in JSON, its strategy
// type by name: "PROBABILISTIC", "RATE_LIMITING"). Immutable once made: any
// thread may read it.
//
//     {"default_strategy": {"type": "probabilistic", "param": 0.5},
//      "service_strategies": [
//        {"service": "shop", "type": "ratelimiting", "param": 10},
//        {"service": "cart", "type": "probabilistic", "param": 0.2,
//         "operation_strategies": [{"operation": "GET /", "type": "probabilistic",
//                                   "param": 0.01}]}]}

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Sampling {

class Strategies {
 public:
  // A strategies file is read whole; a larger one is refused.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;

  // Every span sampled: what a client gets when nothing is configured.
  Strategies();

  // The strategies a JSON text gives, or nullopt with why in error.
  static std::optional<Strategies> Parse(std::string_view json, std::string& error);
  // The strategies of a file (Parse), or nullopt with why in error.
  static std::optional<Strategies> Load(const std::string& path, std::string& error);

  // The answer for a service: its own strategy, else the default.
  // own: whether it was the service's own.
  const std::string& AnswerFor(std::string_view service, bool& own) const;
  const std::string& DefaultAnswer() const { return default_; }

 private:
  std::string default_;
  // Transparent lookup: the service name in a request is a view of the head.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> services_;
};

// What a request's target asks for.
struct Query {
  enum class Kind { kStrategy, kBadQuery, kNotFound };
  Kind kind = Kind::kNotFound;
  std::string service;  // kStrategy: decoded, not empty
  std::string error;    // kBadQuery: why, for the answer
};

// "/sampling?service=NAME" or "/?service=NAME" (the older path), the name
// percent-decoded with "+" as a space, as clients build query strings. A
// service given no value, twice, or with a broken escape is a bad query;
// other parameters are ignored; any other path is not found.
Query ParseQuery(std::string_view target);

}  // namespace Sampling
